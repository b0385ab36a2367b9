/*
 * Renders a run of animation frames to numbered PNG files on several threads. render_frame_batch
 * starts the workers; each claims positions from a shared counter, builds and rasterizes the
 * scene, encodes and writes the file, then sends a progress event. A failure raises a stop mark
 * that workers read before claiming another position. The outcome is read only after the workers
 * are joined, and files written before a failure stay in the directory.
 */
#include "server/export_frames.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "renderer_raster/render.hpp"
#include "server/batch.hpp"
#include "server/png_encode.hpp"

namespace server::export_ {

namespace {

std::string system_message(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// What the workers of one batch share: the next list position, the stop mark and the first failure.
struct SharedBatch {
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<support::Error> error;
    std::exception_ptr exception;

    // Keeps the first error and drops later ones. Relaxed order is enough for the mark, because
    // the error itself is read after the join.
    void fail(support::Error e) {
        {
            std::lock_guard lock(mutex);
            if (!error)
                error = std::move(e);
        }
        stop.store(true, std::memory_order_relaxed);
    }
    // Exceptions have their own slot, so one batch can end with both an error and an exception
    // set.
    void fail(std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            if (!exception)
                exception = std::move(e);
        }
        stop.store(true, std::memory_order_relaxed);
    }
};

// The encoder keeps its buffers from one of the worker's frames to the next.
support::Status render_one(const FrameBatch& batch, std::uint64_t index, render::PngEncoder& encoder) {
    // The position is an offset for both numbers: with first_frame 10 and first_file 1, position 3
    // renders frame 13 into frame4.png.
    const auto frame = static_cast<std::uint32_t>(batch.first_frame + index);
    auto scene = batch.animation->build_scene(frame, batch.selector);
    if (!scene)
        return support::fail(scene.error().message());
    // Fitting needs both dimensions; if either is 0, the scene is rendered at scale 1.0 instead.
    auto image = batch.width != 0 && batch.height != 0
                     ? renderer_raster::render_scene_fitted(*scene, batch.width, batch.height)
                     : renderer_raster::RasterRenderer::render_scene(*scene, 1.0f);
    if (!image)
        return support::fail(image.error().message());
    auto png = encoder.encode({reinterpret_cast<const std::uint8_t*>(image->words().data()), image->width(),
                               image->height(), image->stride_bytes()});
    if (!png)
        return support::fail(png.error().message());
    const std::filesystem::path file = batch.dir / fmt::format("frame{}.png", batch.first_file + index);
    return render::write_file(file.c_str(), *png);
}

void run_worker(const FrameBatch& batch, BatchProgress& progress, SharedBatch& shared) {
    try {
        render::PngEncoder encoder;
        while (!shared.stop.load(std::memory_order_relaxed)) {
            // Gives each position to one worker. The counter runs past the end: with 5 frames and
            // 2 workers, positions 5 and 6 are claimed too and end the loops.
            const std::uint64_t index = shared.next.fetch_add(1, std::memory_order_relaxed);
            if (index >= batch.count)
                break;
            if (auto status = render_one(batch, index, encoder); !status) {
                shared.fail(std::move(status).error());
                break;
            }
            // Counting and sending are separate steps, so events of different workers may arrive
            // out of order.
            const std::uint64_t done = progress.written.fetch_add(1, std::memory_order_relaxed) + 1;
            send(progress.sender, ProgressEvent{done, progress.total});
        }
    } catch (...) {
        // An exception leaving a thread's function would terminate the program, so it is carried
        // to the calling thread.
        shared.fail(std::current_exception());
    }
}

} // namespace

support::Status render_frame_batch(const FrameBatch& batch, BatchProgress& progress) {
    // Sized like the render commands' frame pools (their worker-count variable, else every processor).
    const std::uint64_t workers =
        render::frame_workers(0, std::getenv(render::render_threads_variable),
                              static_cast<std::size_t>(std::min<std::uint64_t>(
                                  batch.count, std::numeric_limits<std::size_t>::max())));
    SharedBatch shared;
    // Declared after shared, so during unwinding the threads are joined before the state they
    // refer to is destroyed.
    std::vector<std::jthread> pool;
    std::optional<support::Error> start_error;
    try {
        pool.reserve(workers);
        for (std::uint64_t i = 0; i < workers; ++i)
            pool.emplace_back([&] { run_worker(batch, progress, shared); });
    } catch (const std::system_error& e) {
        start_error = support::Error(e.code().message());
    } catch (const std::bad_alloc&) {
        start_error = support::Error(system_message(ENOMEM));
    }
    if (start_error)
        shared.stop.store(true); // the workers already started end after their current frame
    pool.clear();                // joins every worker

    // No lock is needed after the join. An exception goes first, then a failed thread start, then
    // a frame's error.
    if (shared.exception)
        std::rethrow_exception(shared.exception);
    if (start_error)
        return std::unexpected(std::move(*start_error));
    if (shared.error)
        return std::unexpected(std::move(*shared.error));
    return {};
}

// Rethrowing is the way to reach the stored object; the pointer must not be null.
std::string exception_text(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace server::export_
