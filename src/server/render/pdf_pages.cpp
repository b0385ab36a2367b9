#include "server/render/pdf_pages.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "images/shared_caches.hpp"
#include "renderer_pdf/render.hpp"
#include "server/render/frame_limits.hpp"
#include "server/render/frame_png.hpp"
#include "server/render/output_file.hpp"
#include "server/render/page_queue.hpp"
#include "server/render/worker_pool.hpp"
#include "support/executor.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"
#include "support/memory_budget.hpp"
#include "support/stall.hpp"
#include "support/watchdog.hpp"
#include "support/workers.hpp"

namespace server::render {

OpenPdf pdf_writer() {
    return [](ByteSink sink) {
        auto writer = std::make_shared<renderer_pdf::PdfWriter>(std::move(sink));
        return PdfDocument{
            [writer](const renderer_core::scene::Scene& scene) { return writer->add_page(scene); },
            [writer] { return writer->finish(); }};
    };
}

namespace {

// Builds the scenes of one run on workers added while the writer waits for scenes, and hands them to
// `document` in list order.
support::Status write_run(const PageRun& run, PdfDocument& document) {
    const std::size_t most_workers = std::max<std::size_t>(
        1, frame_workers(0, std::getenv(support::render_threads_variable), run.frames.size()));
    PageQueue queue(run.build, run.frames, 2 * most_workers);
    support::Status result;
    {
        support::Executor executor(run.frames.size() == 0 ? 0 : most_workers);
        support::TaskGroup builders(executor);
        // Declared after the builders, so destroyed before them: the builders are told to stop before
        // they are waited for, however this block is left.
        struct StopWorkers {
            PageQueue& queue;
            ~StopWorkers() { queue.stop(); }
        } stop_workers{queue};
        // Builders are added while the writer finds its next scene unbuilt, up to the threads there are: a
        // document whose scenes are cheap next to drawing them keeps to one or two, and each builder costs
        // its own start on its thread (a thread's text layout engine, for one).
        std::size_t started = 0;
        const auto add_worker = [&]() -> support::Status {
            if (started >= executor.threads()) {
                if (started == 0 && executor.start_error())
                    return std::unexpected(*executor.start_error());
                return {};
            }
            builders.post([&queue] { queue.build_pages(); });
            ++started;
            return {};
        };
        result = add_worker();
        for (std::size_t i = 0; result && i < run.frames.size(); ++i) {
            auto page = queue.next_page([&] { (void)add_worker(); });
            if (!page)
                break; // a worker threw; its exception is rethrown below
            if (!page->scene) {
                result = std::unexpected(std::move(page->scene).error());
            } else {
                const std::uint32_t frame = run.frames[i];
                support::Deadline deadline("frame", frame, page->spent);
                const auto [width, height] = FramePicture{}.size(*page->scene);
                deadline.allow(support::picture_allowance(std::uint64_t{width} * height));
                support::stall_if_asked(frame);
                result = document.add_page(*page->scene);
            }
            // Pages drawn once the program is interrupted are cut short: the document is not kept.
            if (result)
                result = support::InterruptScope::check();
        }
    }
    if (const std::exception_ptr exception = queue.exception())
        std::rethrow_exception(exception);
    return result;
}

} // namespace

namespace {

// The document's pages run after run, each piece of the document handed to `write`.
support::Status write_document(const NextRun& next_run, const OpenPdf& open_pdf, const ByteSink& write) {
    // The document's scope holds what it keeps from page to page (image copies) to its end.
    support::MemoryScope scope("document");
    PdfDocument document = open_pdf(write);
    for (;;) {
        std::optional<PageRun> run = PW_TRY(next_run());
        if (!run)
            break;
        const renderer_core::shared_caches::RenderJobScope caches;
        PW_CHECK(write_run(*run, document));
    }
    PW_CHECK(document.finish());
    return scope.status();
}

} // namespace

support::Status render_pages(const NextRun& next_run, const OpenPdf& open_pdf,
                             const std::filesystem::path& output) {
    auto created = support::AtomicFile::create(output);
    if (!created)
        return write_failure(output.native(), created.error());
    BufferedFile file([&file = *created](std::string_view bytes) { return file.write(bytes); });
    PW_CHECK(write_document(next_run, open_pdf, [&](std::span<const std::uint8_t> bytes) -> support::Status {
        if (auto written = file.write(bytes); !written)
            return write_failure(output.native(), written.error());
        return {};
    }));
    auto committed = file.flush();
    if (committed)
        committed = created->commit();
    if (!committed)
        return write_failure(output.native(), committed.error());
    return {};
}

support::Status render_pages_into(const NextRun& next_run, const OpenPdf& open_pdf, int fd,
                                  std::string_view shown) {
    BufferedFile file([fd](std::string_view bytes) { return support::write_all(fd, bytes); });
    PW_CHECK(write_document(next_run, open_pdf, [&](std::span<const std::uint8_t> bytes) -> support::Status {
        if (auto written = file.write(bytes); !written)
            return write_failure(shown, written.error());
        return {};
    }));
    if (auto flushed = file.flush(); !flushed)
        return write_failure(shown, flushed.error());
    return {};
}

support::Status render_pages(const BuildScene& build, const OpenPdf& open_pdf, const FrameList& frames,
                             const std::filesystem::path& output) {
    bool given = false;
    return render_pages(
        [&]() -> support::Result<std::optional<PageRun>> {
            if (std::exchange(given, true))
                return std::nullopt;
            return PageRun{build, frames};
        },
        open_pdf, output);
}

} // namespace server::render
