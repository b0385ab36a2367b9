#pragma once
// The drawing of the exports (a video's frames, a PDF's pages) done in a helper process of its own
// (support::HelperPool), so that a document whose frame never ends or takes gigabytes inside a library
// costs its export one error, never a thread or a core of the service, nor its shutdown.
//
// The helper draws with the service's fonts and runs under the render commands' limits for each frame
// (render::command_limits: processor and wall-clock time, more for a larger picture), its resident memory
// held to its memory budget plus what libraries and its documents take; past them it ends itself naming
// the frame and the limit, and that line is the export's error. It reports each document read and each
// frame or page made; the service waits at most export_helper_deadline from one report to the next. A
// stopping scope (the export's client left, the service stops) kills the helper at once.
//
// What the helper writes goes where the service put it: frames into the export's temporary directory,
// a PDF into the temporary file beside its output; the service removes or commits them as before.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/export/package.hpp"
#include "server/export/pdf.hpp"
#include "server/jobs/job_scope.hpp"
#include "server/render/frame_limits.hpp"
#include "support/error.hpp"

namespace server::export_ {

inline constexpr std::string_view export_helper_kind = "export";
// How long the service waits for a report of its export's helper: longer than the helper's own
// wall-clock limit of one frame, which ends it with a clearer message first.
inline constexpr std::chrono::milliseconds export_helper_deadline =
    render::command_limits.wall_time + std::chrono::seconds(15);

// A video export's frames: every frame of each document file in turn, or `count` frames of the live
// document from `first_frame` on; written into `dir` as "frame{n}.png", n counting from 0 across documents.
struct FramesWork {
    std::vector<std::filesystem::path> documents{};
    std::shared_ptr<const std::string> text{}; // the live document, when `documents` is empty
    std::optional<std::uint32_t> scene{};      // the live document's frames are this scene's
    std::uint32_t first_frame = 0;
    std::uint64_t count = 0;
    std::filesystem::path dir{};
    // Frames are fitted to width × height when both are non-zero, else drawn at the scene's own size.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Draws the frames in a helper of `state.helper_program`; `progress(written, total)` is called as frames
// are written. Errors are those of the frames ("frame 3 takes more than the limit of 5 s of processor
// time", a document's parse error) or "the service is stopping" once `scope` stops. A failure the helper
// reports as an exception escaping its drawing is thrown here as one (std::runtime_error).
support::Status draw_frames(const package::ExportState& state, const FramesWork& work,
                            const std::function<void(std::uint64_t written, std::uint64_t total)>& progress,
                            jobs::JobScope* scope);

// Writes the PDF pages of `documents` (pdf_export::write_pages) into the existing file `temp` in a helper
// of `state.helper_program`, its write errors naming `shown`. Errors and exceptions as for draw_frames.
support::Status draw_pages(const package::ExportState& state,
                           const std::vector<std::filesystem::path>& documents,
                           pdf_export::FrameSelection selection, const std::filesystem::path& temp,
                           std::string_view shown, jobs::JobScope* scope);

// The helper's side, once the program's resources are set up: serves the process `parent` (the id the
// pool added last). Returns the exit status.
int serve_export_helper(std::string_view parent);

} // namespace server::export_
