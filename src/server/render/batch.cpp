/*
 * Renders a list of frames in parallel into numbered files. The outer call creates the directory,
 * describes the job and hands it to the blocking pool; there a worker pool is built whose workers
 * take positions in the frame list until none is handed out. For each frame a worker builds the
 * scene, encodes the picture, then writes the PNG and, if asked, the scene tree. Steps and job are
 * shared by reference and only read, while buffers belong to one worker.
 */
#include "server/render/batch.hpp"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "images/shared_caches.hpp"
#include "server/render/frame_limits.hpp"
#include "server/render/output_file.hpp"
#include "server/render/worker_pool.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/stall.hpp"
#include "support/utf8.hpp"
#include "support/watchdog.hpp"
#include "support/workers.hpp"

namespace server::render {

namespace {

// The buffers one worker keeps from frame to frame.
class FrameWorker {
public:
    // The common path prefix is built once: "out" and "out/" both give "out/frame", and an empty
    // directory gives "frame", relative to the current one.
    FrameWorker(const FrameSteps& steps, const DirJob& job) : steps_(steps), job_(job) {
        base_ = job.out_dir.native();
        if (!base_.empty() && base_.back() != '/')
            base_ += '/';
        base_ += "frame";
    }

    // The frame in a memory scope of its own, drawn again from the start when it gives way to an older
    // frame (unless the job is stopping); nothing is written unless it was drawn whole.
    support::Status render(std::uint32_t frame, const WorkerPool& pool) {
        return support::run_in_memory_scope(
            "frame", [&] { return render_once(frame, pool.stop_mark()); }, [&] { return !pool.stopping(); });
    }

private:
    support::Status render_once(std::uint32_t frame, const std::atomic<bool>& stop) {
        // Started before the scene is built, so that building counts too; the size-dependent
        // allowance can be added only once the scene gives the size.
        support::Deadline deadline("frame", frame);
        const renderer_core::scene::Scene scene = PW_TRY(steps_.build(frame, stop));
        const auto [width, height] = steps_.draw.size(scene);
        // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
        deadline.allow(support::picture_allowance(std::uint64_t{width} * height));
        support::stall_if_asked(frame);
        const std::span<const std::uint8_t> png = PW_TRY(frame_png(scene, steps_.draw, png_));
        PW_CHECK(write(frame, ".png", png));
        if (job_.write_tree) {
            tree_.clear();
            PW_CHECK(scene.serialize(tree_));
            PW_CHECK(
                write(frame, ".json", {reinterpret_cast<const std::uint8_t*>(tree_.data()), tree_.size()}));
        }
        return {};
    }

    support::Status write(std::uint32_t frame, std::string_view extension,
                          std::span<const std::uint8_t> bytes) {
        // Frame 7 gives "out/frame7.png", without zero padding, the form ffmpeg's "frame%d.png"
        // input expects.
        path_.assign(base_);
        fmt::format_to(std::back_inserter(path_), "{}{}", frame, extension);
        PW_CHECK(write_file(path_.c_str(), bytes));
        PW_LOG_INFO("server::render", message(), ("frame", frame));
        return {};
    }

    // Describes the path last put in `path_`; the view holds until the next call reuses the
    // buffer.
    std::string_view message() {
        message_.assign("wrote ");
        message_ += support::utf8::to_display_text(path_);
        return message_;
    }

    const FrameSteps& steps_;
    const DirJob& job_;
    std::string base_; // "{out_dir}/frame"
    std::string path_;
    std::string message_;
    std::string tree_;
    PngEncoder png_;
};

} // namespace

support::Status render_frames(const FrameSteps& steps, const DirJob& job) {
    // Declared first so that it is destroyed last, after the pool's run has ended, even by an
    // exception.
    const renderer_core::shared_caches::RenderJobScope caches;
    const std::size_t workers =
        frame_workers(job.threads, std::getenv(support::render_threads_variable), job.frames.size());

    WorkerPool::Outcome outcome = WorkerPool::run(job.frames.size(), workers, [&](WorkerPool& pool) {
        FrameWorker worker(steps, job);
        while (const auto index = pool.take()) {
            // The pool hands out positions, not frame numbers: with frames {5, 9}, position 1
            // renders frame 9.
            if (auto status = worker.render(job.frames[*index], pool); !status)
                pool.fail(std::move(status).error());
        }
    });

    return std::move(outcome).status();
}

support::Status render_to_dir(const FrameSteps& steps, std::uint32_t total_frames,
                              const std::filesystem::path& out_dir, std::optional<std::uint64_t> threads,
                              std::optional<std::vector<std::uint32_t>> frames, bool write_tree,
                              jobs::Runtime& runtime) {
    const std::string shown_dir = support::utf8::to_display_text(out_dir.native());
    std::error_code error;
    // A directory that already exists is no error.
    std::filesystem::create_directories(out_dir, error);
    if (error)
        return support::fail("failed to create output directory {}: {}", shown_dir, error.message());

    // No thread count becomes 0, the pool's default.
    DirJob job{out_dir, FrameList{std::move(frames), total_frames}, threads.value_or(0), write_tree};
    const std::size_t count = job.frames.size();
    PW_LOG_INFO("server::render", "rendering frames", ("count", count));

    support::Status result;
    try {
        // Capturing by reference is sound because the call returns only with the job's result,
        // while `job` and `steps` are still alive.
        result = runtime.run_blocking([&] { return render_frames(steps, job); });
    } catch (const std::bad_alloc&) {
        // This handler must come before the catch-all, which would otherwise take the exception
        // and need more memory to format its text.
        return support::fail("out of memory while rendering frames");
    } catch (...) {
        return support::fail("render task panicked: {}", exception_text(std::current_exception()));
    }
    // A failed job returns here, so the result line is printed only on success.
    PW_CHECK(result);
    fmt::print("rendered {} frame(s) to {}\n", count, shown_dir);
    // Standard output is fully buffered when it is a pipe or file; flushing makes the line visible
    // at once.
    std::fflush(stdout);
    return {};
}

} // namespace server::render
