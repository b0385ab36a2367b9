/*
 * Renders a list of frames on several threads, writing each as a PNG with an optional JSON scene
 * tree beside it, or builds them one after another for a single document. render_to_dir creates
 * the directory and has the runtime call render_frames, which runs a WorkerPool whose workers each
 * own a FrameWorker and take positions from the shared list. Failures collect in the pool and
 * become one result after every thread is joined. The image cache is cleared before the frames are
 * built, and the text cache is pruned after the work, whether it succeeded or not.
 */
#include "server/batch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_raster/render.hpp"
#include "server/png_encode.hpp"
#include "server/utf8.hpp"
#include "support/log.hpp"

namespace server::render {

namespace {

std::string system_message(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The buffers one worker keeps from frame to frame.
class FrameWorker {
public:
    FrameWorker(const FrameSteps& steps, const DirJob& job) : steps_(steps), job_(job) {
        // A separator is added only where one is needed: "out" and "out/" both lead to
        // "out/frame7.png" for frame 7, while an empty directory leaves a relative "frame7.png".
        base_ = job.out_dir.native();
        if (!base_.empty() && base_.back() != '/')
            base_ += '/';
        base_ += "frame";
    }

    support::Status render(std::uint32_t frame) {
        const renderer_core::scene::Scene scene = PW_TRY(steps_.build(frame));
        {
            // The inner block ends the pixmap's life before the scene tree is serialized, so a
            // worker does not hold both at once.
            const renderer_raster::Pixmap image = PW_TRY(steps_.draw(scene));
            const auto png = PW_TRY(png_.encode({reinterpret_cast<const std::uint8_t*>(image.words().data()),
                                                 image.width(), image.height(), image.stride_bytes()}));
            PW_CHECK(write(frame, ".png", png));
        }
        if (job_.write_tree) {
            tree_.clear();
            PW_CHECK(scene.serialize(tree_));
            PW_CHECK(
                write(frame, ".json", {reinterpret_cast<const std::uint8_t*>(tree_.data()), tree_.size()}));
        }
        return {};
    }

private:
    support::Status write(std::uint32_t frame, std::string_view extension,
                          std::span<const std::uint8_t> bytes) {
        path_.assign(base_);
        fmt::format_to(std::back_inserter(path_), "{}{}", frame, extension);
        PW_CHECK(write_file(path_.c_str(), bytes));
        PW_LOG_INFO("server::render", message(), ("frame", frame));
        return {};
    }

    // Reads path_, so it has to be called after write has set it. The view points into message_
    // and holds only until the next call.
    std::string_view message() {
        message_.assign("wrote ");
        message_ += to_display_text(path_);
        return message_;
    }

    // Both are borrowed: they must outlive the worker, which they do in render_frames because
    // WorkerPool::run joins its threads before returning.
    const FrameSteps& steps_;
    const DirJob& job_;
    std::string base_; // "{out_dir}/frame"
    std::string path_;
    std::string message_;
    std::string tree_;
    PngEncoder png_;
};

} // namespace

// Keeps the first error and drops later ones, as well as one that follows an exception. The
// relaxed store is enough because the flag carries no data with it; the error itself is guarded by
// the mutex.
void WorkerPool::fail(support::Error e) {
    {
        std::lock_guard lock(mutex_);
        if (!error_ && !exception_)
            error_ = std::move(e);
    }
    stop_.store(true, std::memory_order_relaxed);
}

// An exception outranks an error: it is recorded even when an error is already held, and only an
// earlier exception keeps its place.
void WorkerPool::fail(std::exception_ptr e) {
    {
        std::lock_guard lock(mutex_);
        if (!exception_)
            exception_ = std::move(e);
    }
    stop_.store(true, std::memory_order_relaxed);
}

WorkerPool::Outcome WorkerPool::run(std::size_t count, std::size_t workers,
                                    const std::function<void(WorkerPool&)>& worker) {
    WorkerPool shared(count);
    auto run_worker = [&] {
        try {
            worker(shared);
        } catch (...) {
            // An exception leaving a thread's function would end the process through
            // std::terminate, so it is stored here for the calling thread.
            shared.fail(std::current_exception());
        }
    };
    std::vector<std::jthread> pool;
    Outcome outcome;
    try {
        pool.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i)
            pool.emplace_back(run_worker);
    } catch (const std::system_error& e) {
        outcome.start_error = support::Error(e.code().message());
    } catch (const std::bad_alloc&) {
        outcome.start_error = support::Error(system_message(ENOMEM));
    }
    if (outcome.start_error)
        shared.stop_.store(true); // the workers already started end after their current position
    pool.clear();                 // joins every worker

    // These reads take no lock, so they must stay after the joins above, when no other thread can
    // touch `shared`.
    outcome.exception = std::move(shared.exception_);
    outcome.error = std::move(shared.error_);
    return outcome;
}

// Rethrowing is the standard way to look inside an exception_ptr. The pointer must not be null,
// because rethrowing a null one is undefined.
std::string exception_text(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

DrawScene draw_step(std::optional<Resolution> target) {
    if (target) {
        // The size is copied into the lambda because the returned function outlives `target`.
        return [size = *target](const renderer_core::scene::Scene& scene) {
            return renderer_raster::render_scene_fitted(scene, size.width, size.height);
        };
    }
    return [](const renderer_core::scene::Scene& scene) {
        return renderer_raster::RasterRenderer::render_scene(scene, 1.0f);
    };
}

// The explicit request wins, then the text in `variable`, then the hardware's thread count; zero
// or unparsable text counts as not given. The result never exceeds the number of frames: 8
// requested for 3 frames gives 3, and no frames gives 0, so no thread is started.
std::size_t frame_workers(std::uint64_t requested, const char* variable, std::size_t frames) {
    std::uint64_t count = requested;
    if (count == 0 && variable) {
        if (auto value = parse_unsigned(variable, UINT64_MAX))
            count = *value;
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    if (count == 0)
        count = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, frames));
}

support::Status write_file(const char* path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return support::fail(system_message(errno));
    // One write may accept only part of the data: if 4096 of 10000 bytes go through, the loop
    // carries on with the remaining 5904. A call interrupted by a signal is simply repeated.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return support::fail(system_message(error));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    // A delayed write error (a full disk over NFS, for example) shows up only here.
    if (::close(fd) != 0 && errno != EINTR)
        return support::fail(system_message(errno));
    return {};
}

support::Status render_frames(const FrameSteps& steps, const DirJob& job) {
    // Done before this run has any workers, so none of them has the cache emptied while drawing.
    renderer_core::image_cache::clear_image_cache();
    const std::size_t workers =
        frame_workers(job.threads, std::getenv(render_threads_variable), job.frames.size());

    WorkerPool::Outcome outcome = WorkerPool::run(job.frames.size(), workers, [&](WorkerPool& pool) {
        // Built inside the worker's own thread, so its path, text and encoder buffers are shared
        // with no one and need no lock.
        FrameWorker worker(steps, job);
        // take yields a position in job.frames, not a frame number. A failed frame does not leave
        // the loop directly; fail sets the stop flag for the whole pool.
        while (const auto index = pool.take()) {
            if (auto status = worker.render(job.frames[*index]); !status)
                pool.fail(std::move(status).error());
        }
    });

    // Checked first because a pool that could not start fully was stopped early, so frames may be
    // missing even when no worker reported a failure.
    if (outcome.start_error)
        return std::unexpected(std::move(*outcome.start_error));
    if (outcome.exception)
        std::rethrow_exception(outcome.exception);
    if (outcome.error)
        return std::unexpected(std::move(*outcome.error));
    return {};
}

support::Status render_to_dir(const FrameSteps& steps, std::uint32_t total_frames,
                              const std::filesystem::path& out_dir, std::optional<std::uint64_t> threads,
                              std::optional<std::vector<std::uint32_t>> frames, bool write_tree,
                              Runtime& runtime) {
    const std::string shown_dir = to_display_text(out_dir.native());
    std::error_code error;
    std::filesystem::create_directories(out_dir, error);
    if (error)
        return support::fail("failed to create output directory {}: {}", shown_dir, error.message());

    // A missing thread count becomes 0, which frame_workers reads as no request.
    DirJob job{out_dir, FrameList{std::move(frames), total_frames}, threads.value_or(0), write_tree};
    const std::size_t count = job.frames.size();
    PW_LOG_INFO("server::render", "rendering frames", ("count", count));

    support::Status result;
    try {
        result = runtime.run_blocking([&] { return render_frames(steps, job); });
    } catch (const std::bad_alloc&) {
        // Each way out after rendering prunes the text cache, so a new one has to do the same.
        // That is also why `result` is checked only after the prune below.
        renderer_core::glyph_cache::prune_text_cache();
        return support::fail("out of memory while rendering frames");
    } catch (...) {
        renderer_core::glyph_cache::prune_text_cache();
        return support::fail("render task panicked: {}", exception_text(std::current_exception()));
    }
    renderer_core::glyph_cache::prune_text_cache();
    PW_CHECK(result);
    fmt::print("rendered {} frame(s) to {}\n", count, shown_dir);
    std::fflush(stdout);
    return {};
}

// Builds the scenes on the calling thread in list order and holds them all until the document is
// written. The output is opened last, so a failed build or write_pdf leaves an existing file
// untouched.
support::Status render_pages(const BuildScene& build, const WritePdf& write_pdf, const FrameList& frames,
                             const std::filesystem::path& output) {
    renderer_core::image_cache::clear_image_cache();
    std::vector<renderer_core::scene::Scene> scenes;
    for (std::size_t i = 0; i < frames.size(); ++i)
        scenes.push_back(PW_TRY(build(frames[i])));
    renderer_core::glyph_cache::prune_text_cache();
    const std::vector<std::uint8_t> bytes = PW_TRY(write_pdf(scenes));
    return write_file(output.c_str(), bytes);
}

} // namespace server::render
