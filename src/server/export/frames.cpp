#include "server/export/frames.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "renderer_raster/pixmap.hpp"
#include "renderer_raster/render.hpp"
#include "server/render/batch.hpp"
#include "server/render/picture_limit.hpp"
#include "server/render/png_encode.hpp"
#include "support/memory_budget.hpp"

namespace server::export_ {

namespace {

// The encoder keeps its buffers from one of the worker's frames to the next.
support::Status render_one(const FrameBatch& batch, std::uint64_t index, render::PngEncoder& encoder) {
    const auto frame = static_cast<std::uint32_t>(batch.first_frame + index);
    auto scene = batch.animation->build_scene(frame, batch.selector);
    if (!scene)
        return support::fail(scene.error().message());
    const bool fitted = batch.width != 0 && batch.height != 0;
    // Checked before anything of the picture is allocated.
    PW_CHECK(fitted ? render::check_picture_size(batch.width, batch.height)
                    : render::check_picture_size(renderer_raster::scaled_pixmap_side(scene->width, 1.0f),
                                                 renderer_raster::scaled_pixmap_side(scene->height, 1.0f)));
    auto image = fitted ? renderer_raster::render_scene_fitted(*scene, batch.width, batch.height)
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

} // namespace

support::Status render_frame_batch(const FrameBatch& batch, BatchProgress& progress) {
    // Sized like the render commands' frame pools (their worker-count variable, else every processor).
    const std::uint64_t workers =
        render::frame_workers(0, std::getenv(render::render_threads_variable),
                              static_cast<std::size_t>(std::min<std::uint64_t>(
                                  batch.count, std::numeric_limits<std::size_t>::max())));
    render::WorkerPool::Outcome outcome =
        render::WorkerPool::run(batch.count, workers, [&](render::WorkerPool& pool) {
            render::PngEncoder encoder;
            while (const auto index = pool.take()) {
                if (batch.scope && batch.scope->stopping()) {
                    pool.fail(support::Error("the service is stopping"));
                    break;
                }
                // One frame's memory counts together in the process's budget.
                auto status =
                    support::run_in_memory_scope("frame", [&] { return render_one(batch, *index, encoder); });
                if (!status) {
                    pool.fail(std::move(status).error());
                    break;
                }
                const std::uint64_t done = progress.written.fetch_add(1, std::memory_order_relaxed) + 1;
                send(progress.sender, ProgressEvent{done, progress.total});
            }
        });

    if (outcome.exception)
        std::rethrow_exception(outcome.exception);
    if (outcome.start_error)
        return std::unexpected(std::move(*outcome.start_error));
    if (outcome.error)
        return std::unexpected(std::move(*outcome.error));
    return {};
}

} // namespace server::export_
