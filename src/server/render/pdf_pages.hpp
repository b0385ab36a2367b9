#pragma once
// The pages of one PDF, their scenes built in parallel and written one after another into a file that
// replaces the output once the document is complete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "scene/scene.hpp"
#include "server/render/frame_source.hpp"
#include "support/error.hpp"

namespace server::render {

// Receives a file's bytes in order.
using ByteSink = std::function<support::Status(std::span<const std::uint8_t>)>;
// One PDF document being written: `add_page` for each scene tree in order, then `finish`. Its bytes go to
// the sink it was opened with as they are made.
struct PdfDocument {
    std::function<support::Status(const renderer_core::scene::Scene&)> add_page;
    std::function<support::Status()> finish;
};
using OpenPdf = std::function<PdfDocument(ByteSink sink)>;
// The program's PDF documents: renderer_pdf's writer.
OpenPdf pdf_writer();

// The pages of one frame source: its scene step and its frames in page order.
struct PageRun {
    BuildScene build;
    FrameList frames;
};
// The document's next run of pages, or none after the last; called on the writing thread once the pages
// before are written, so that a source (a loaded animation) needs to live only while its own pages are made.
using NextRun = std::function<support::Result<std::optional<PageRun>>()>;

// The PDF page job, on the calling thread, for each run in turn, as one job of the shared caches
// (shared_caches::RenderJobScope): builds the scenes of the run's frames on a pool of workers (grown
// while the writing waits for scenes, up to frame_workers with `threads` 0 and the variable), at most two
// pages per worker ahead of the writing; writes them in list order as the next pages of one document. The
// document goes into a new file beside `output`, which replaces `output` once the document is complete. The
// first failing frame in list order ends the job with its error (later frames are not built once it is
// known), and so do a failed run and a failed write ("failed to write {output}: {system message}");
// `output` is then left as it was and the new file removed. The directory is not created. An exception thrown
// by a step is rethrown here once every worker has ended. So memory stays that of a few pages (and of what
// the document shares between them) whatever the number of pages.
support::Status render_pages(const NextRun& next_run, const OpenPdf& open_pdf,
                             const std::filesystem::path& output);
// The same job writing the document into `fd` (a file the caller puts in place once this succeeds), its
// write errors naming `shown`.
support::Status render_pages_into(const NextRun& next_run, const OpenPdf& open_pdf, int fd,
                                  std::string_view shown);
// The same job with one run.
support::Status render_pages(const BuildScene& build, const OpenPdf& open_pdf, const FrameList& frames,
                             const std::filesystem::path& output);

} // namespace server::render
