#pragma once
// POST /export-pdf: builds every scene script of a sequence and writes the selected frames of all of them
// as the pages of one PDF under `exports`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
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

// The 400 answer with `text`.
using package::err;

// The global frames that become pages, ascending and each once. Cue and key frames are scene-local and
// move by their scene's start frame.
std::vector<std::uint32_t> page_frames(const engine::animdef::AnimationDef& animation,
                                       FrameSelection selection);

// The page job: loads each document in turn and writes the pages of its page frames as they are built (on
// all cores, the pages of the whole sequence making one PDF at `output`, which replaces an earlier file
// only once the new one is complete; the image cache is emptied before and the line cache pruned after
// each document), and gives the path as text. Errors are the outermost message of the failed step.
support::Result<std::string> write_pages(const std::vector<std::filesystem::path>& documents,
                                         FrameSelection selection, const std::filesystem::path& output);
// Reads a built document (package::load_built_document, or a reader that also keeps count).
using LoadDocument =
    std::function<support::Result<engine::animdef::AnimationDef>(const std::filesystem::path&)>;
// The same job reading the documents with `load` and writing into `fd`, its write errors naming `shown`;
// `page_written` is called after each page (the export's helper process reports it).
support::Status write_pages_into(const std::vector<std::filesystem::path>& documents,
                                 FrameSelection selection, const LoadDocument& load, int fd,
                                 std::string_view shown, const std::function<void()>& page_written);

// The export, once the request body has been read.
boost::asio::awaitable<package::ExportReply> export_pdf(jobs::TaskContext tasks, package::ExportState state,
                                                        ExportPdfParams params);

} // namespace server::pdf_export
