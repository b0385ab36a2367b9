#pragma once
// POST /export-pdf: builds every scene script of a sequence and writes the selected frames of all of them
// as the pages of one PDF under `exports`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/export/package.hpp"
#include "support/error.hpp"
#include "support/json_reader.hpp"

namespace engine::animdef {
struct AnimationDef;
}

namespace server::pdf_export {

// Which frames of a built document become pages.
enum class FrameSelection { cue_frames, cue_plus_key_frames, all_frames };

struct ExportPdfParams {
    std::string seq_path;
    std::string filename;
    std::uint32_t fps = 0;
    FrameSelection frame_selection = FrameSelection::cue_frames;
};
support::Result<ExportPdfParams> read_export_pdf_params(support::json::Reader& reader);

using ExportPdfResult = package::ExportResult;

// The global frames that become pages, ascending and each once. Cue and key frames are scene-local and
// move by their scene's start frame.
std::vector<std::uint32_t> page_frames(const engine::animdef::AnimationDef& animation,
                                       FrameSelection selection);

// The page job: loads each document in turn, builds the scene trees of its page frames (emptying the
// image cache before and pruning the line cache after each document), writes them all as one PDF to
// `output` (replacing an earlier file only once the new one is complete) and gives its path as text.
// Errors are the outermost message of the failed step; a stopping scope ends the job before its next page.
support::Result<std::string> write_pages(const std::vector<std::filesystem::path>& documents,
                                         FrameSelection selection, const std::filesystem::path& output,
                                         const JobScope* scope = nullptr);

// The export, once the request body has been read.
boost::asio::awaitable<package::ExportReply> export_pdf(TaskContext tasks, package::ExportState state,
                                                        ExportPdfParams params);

} // namespace server::pdf_export
