/*
 * Renders a batch of animation frames in parallel into numbered PNG files. Each worker repeatedly
 * takes a list position from the shared pool, builds that frame's scene, draws and encodes it,
 * writes the file and then counts it in the shared progress object. A failed frame is handed to
 * the pool, whose stop mark is also passed into every scene build, and the pool's outcome becomes
 * the result of the batch.
 */
#include "server/export/frames.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "images/shared_caches.hpp"
#include "server/render/batch.hpp"
#include "server/render/output_file.hpp"
#include "server/render/png_encode.hpp"
#include "server/render/worker_pool.hpp"
#include "support/memory_budget.hpp"
#include "support/stall.hpp"
#include "support/watchdog.hpp"
#include "support/workers.hpp"

namespace server::export_ {

namespace {

// The encoder keeps its buffers from one of the worker's frames to the next.
// The frame is given up once `stop` reads true.
support::Status render_one(const FrameBatch& batch, std::uint64_t index, render::PngEncoder& encoder,
                           const std::atomic<bool>& stop) {
    const auto frame = static_cast<std::uint32_t>(batch.first_frame + index);
    support::Deadline deadline("frame", frame);
    auto scene = batch.animation->build_scene(frame, batch.selector, &stop);
    if (!scene)
        return support::fail(scene.error().message());
    render::FramePicture picture{.limited = true};
    if (batch.width != 0 && batch.height != 0)
        picture.target = render::Resolution{batch.width, batch.height};
    const auto [width, height] = picture.size(*scene);
    // The picture's size is known only once the scene is built, so the extra time is granted here,
    // before the drawing. Widening one side to 64 bits first keeps the product from wrapping.
    deadline.allow(support::picture_allowance(std::uint64_t{width} * height));
    support::stall_if_asked(frame);
    auto png = render::frame_png(*scene, picture, encoder);
    if (!png)
        return support::fail(png.error().message());
    // Frame numbers and file numbers run separately: with first_frame 100 and first_file 0,
    // position 5 draws frame 105 into frame5.png.
    const std::filesystem::path file = batch.dir / fmt::format("frame{}.png", batch.first_file + index);
    return render::write_file(file.c_str(), *png);
}

} // namespace

support::Status render_frame_batch(const FrameBatch& batch, BatchProgress& progress) {
    // Declared before the pool runs, so it is destroyed only after the run has returned.
    const renderer_core::shared_caches::RenderJobScope caches;
    // Sized like the render commands' frame pools (their worker-count variable, else every processor).
    const std::uint64_t workers =
        render::frame_workers(0, std::getenv(support::render_threads_variable),
                              static_cast<std::size_t>(std::min<std::uint64_t>(
                                  batch.count, std::numeric_limits<std::size_t>::max())));
    render::WorkerPool::Outcome outcome =
        render::WorkerPool::run(batch.count, workers, [&](render::WorkerPool& pool) {
            render::PngEncoder encoder;
            while (const auto index = pool.take()) {
                // One frame's memory counts together in the process's budget.
                auto status = support::run_in_memory_scope(
                    "frame", [&] { return render_one(batch, *index, encoder, pool.stop_mark()); });
                if (!status) {
                    pool.fail(std::move(status).error());
                    break;
                }
                // Reached only after the write succeeded, so a failed frame is never counted.
                progress.frame_written();
            }
        });

    return std::move(outcome).status();
}

} // namespace server::export_
