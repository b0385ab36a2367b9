#pragma once
// The frame batches of the video exports: frames of one animation rendered in parallel into numbered PNG
// files, each written file reported. The exports run them in a helper process (export_helper.hpp).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "engine/animdef.hpp"
#include "server/render/batch.hpp"
#include "server/render/worker_pool.hpp"
#include "support/error.hpp"

namespace server::export_ {

struct FrameBatch {
    const engine::animdef::AnimationDef* animation = nullptr;
    engine::animdef::FrameSelector selector{};
    std::uint32_t first_frame = 0; // the frame at list position 0; the list runs on by one
    std::uint64_t count = 0;       // frames in the list
    std::uint64_t first_file = 0;  // list position i is written as "frame{first_file + i}.png"
    std::filesystem::path dir;
    // Frames are fitted to width × height when both are non-zero, else drawn at the scene's own size.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Shared by every batch of one job.
class BatchProgress {
public:
    // `report` is called on a worker's thread after each written file, with the number written so far:
    // one call at a time, the numbers rising by one.
    explicit BatchProgress(std::function<void(std::uint64_t written)> report) : report_(std::move(report)) {}

    void frame_written() {
        std::lock_guard lock(mutex_);
        ++written_;
        if (report_)
            report_(written_);
    }

private:
    std::mutex mutex_;
    std::uint64_t written_ = 0;
    std::function<void(std::uint64_t written)> report_;
};

// Renders the batch on a pool of threads built for it, the calling thread waiting, as one job of the shared
// caches (shared_caches::RenderJobScope: the image cache emptied first, the line cache pruned however it
// ends). Each frame is drawn and encoded by render::frame_png, limited to the picture limit. The first failed
// frame (its build, drawing, encoding or write) stops the workers from taking further frames and is the
// error; an exception thrown while rendering is rethrown here once every worker has ended. Each frame is a
// stretch of work under the watchdog's limits (support::Deadline), with more time for a larger picture.
support::Status render_frame_batch(const FrameBatch& batch, BatchProgress& progress);

using render::exception_text;

} // namespace server::export_
