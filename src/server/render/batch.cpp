#include "server/render/batch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "images/shared_caches.hpp"
#include "renderer_pdf/render.hpp"
#include "renderer_raster/render.hpp"
#include "server/render/picture_limit.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/process_fit.hpp"
#include "support/utf8.hpp"
#include "support/workers.hpp"

namespace server::render {

namespace {

// The buffers one worker keeps from frame to frame.
class FrameWorker {
public:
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
        support::Deadline deadline("frame", frame);
        const renderer_core::scene::Scene scene = PW_TRY(steps_.build(frame, stop));
        const auto [width, height] = steps_.draw.size(scene);
        deadline.allow(picture_allowance(std::uint64_t{width} * height));
        stall_if_asked(frame);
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
        path_.assign(base_);
        fmt::format_to(std::back_inserter(path_), "{}{}", frame, extension);
        PW_CHECK(write_file(path_.c_str(), bytes));
        PW_LOG_INFO("server::render", message(), ("frame", frame));
        return {};
    }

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

void WorkerPool::fail(support::Error e) {
    {
        std::lock_guard lock(mutex_);
        if (!error_ && !exception_)
            error_ = std::move(e);
    }
    stop_.store(true, std::memory_order_relaxed);
}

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
        outcome.start_error = support::Error(support::errno_text(ENOMEM));
    }
    if (outcome.start_error && !pool.empty()) {
        // The workers that started take every position between them.
        PW_LOG_WARN("server::render", fmt::format("started {} of {} workers: {}", pool.size(), workers,
                                                  outcome.start_error->message()));
        outcome.start_error.reset();
    }
    pool.clear(); // joins every worker

    outcome.exception = std::move(shared.exception_);
    outcome.error = std::move(shared.error_);
    return outcome;
}

std::string exception_text(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

support::Status WorkerPool::Outcome::status() && {
    PW_CHECK(support::InterruptScope::check());
    // A pool that started no worker did nothing.
    if (start_error)
        return std::unexpected(std::move(*start_error));
    if (exception)
        std::rethrow_exception(exception);
    if (error)
        return std::unexpected(std::move(*error));
    return {};
}

std::pair<std::uint32_t, std::uint32_t> FramePicture::size(const renderer_core::scene::Scene& scene) const {
    if (target)
        return {target->width, target->height};
    return {renderer_raster::scaled_pixmap_side(scene.width, scale),
            renderer_raster::scaled_pixmap_side(scene.height, scale)};
}

support::Status FramePicture::check(const renderer_core::scene::Scene& scene) const {
    if (!limited)
        return {};
    const auto [width, height] = size(scene);
    return check_picture_size(width, height);
}

support::Result<std::span<const std::uint8_t>> frame_png(const renderer_core::scene::Scene& scene,
                                                         const FramePicture& picture, PngEncoder& encoder) {
    PW_CHECK(picture.check(scene));
    // The encoder's buffers, whose output for a frame stays well below half its raw size, are charged to
    // the frame's scope before drawing, so that a frame too large for the budget fails first; the charge
    // stands until the scope ends, through the encoding.
    const auto [width, height] = picture.size(scene);
    PW_CHECK(renderer_raster::check_pixmap_size(width, height, picture.target.has_value()));
    PW_CHECK(support::charge_memory(std::uint64_t{width} * height * 2));
    const renderer_raster::Pixmap image =
        PW_TRY(picture.target ? renderer_raster::render_scene_fitted(scene, width, height)
                              : renderer_raster::RasterRenderer::render_scene(scene, picture.scale));
    // Drawing stops short once the program is interrupted: such a picture is not used.
    PW_CHECK(support::InterruptScope::check());
    PW_CHECK(support::memory_scope_status());
    return encoder.encode({reinterpret_cast<const std::uint8_t*>(image.words().data()), image.width(),
                           image.height(), image.stride_bytes()});
}

std::chrono::milliseconds picture_allowance(std::uint64_t pixels) {
    constexpr std::uint64_t pixels_per_second = 3'000'000;
    constexpr std::chrono::seconds most{15};
    return std::min(most, std::chrono::seconds(pixels / pixels_per_second));
}

void stall_if_asked(std::uint32_t frame) {
    static const std::optional<std::uint32_t> stalled = []() -> std::optional<std::uint32_t> {
        const char* text = std::getenv("PELLIWARP_TEST_STALL_FRAME");
        std::uint32_t number = 0;
        if (!text || std::from_chars(text, text + std::strlen(text), number).ec != std::errc())
            return std::nullopt;
        return number;
    }();
    if (stalled != frame)
        return;
    std::atomic<std::uint64_t> spins{0};
    for (;;)
        spins.fetch_add(1, std::memory_order_relaxed);
}

FramePicture draw_step(std::optional<Resolution> target) {
    return FramePicture{.target = target};
}

OpenPdf pdf_writer() {
    return [](ByteSink sink) {
        auto writer = std::make_shared<renderer_pdf::PdfWriter>(std::move(sink));
        return PdfDocument{
            [writer](const renderer_core::scene::Scene& scene) { return writer->add_page(scene); },
            [writer] { return writer->finish(); }};
    };
}

std::size_t frame_workers(std::uint64_t requested, const char* variable, std::size_t frames) {
    const std::uint64_t count = requested > 0 ? requested : support::worker_count_or_processors(variable);
    return static_cast<std::size_t>(std::min<std::uint64_t>({count, support::worker_limit(), frames}));
}

namespace {

std::unexpected<support::Error> write_failure(std::string_view path, const support::Error& error) {
    return support::fail("failed to write {}: {}", support::utf8::to_display_text(path), error.message());
}

} // namespace

support::Status write_file(const char* path, std::span<const std::uint8_t> bytes) {
    auto written =
        support::write_file_atomically(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                       std::nullopt, support::Durability::unsynced);
    if (!written)
        return write_failure(path, written.error());
    return {};
}

support::Status render_frames(const FrameSteps& steps, const DirJob& job) {
    const renderer_core::shared_caches::RenderJobScope caches;
    const std::size_t workers =
        frame_workers(job.threads, std::getenv(support::render_threads_variable), job.frames.size());

    WorkerPool::Outcome outcome = WorkerPool::run(job.frames.size(), workers, [&](WorkerPool& pool) {
        FrameWorker worker(steps, job);
        while (const auto index = pool.take()) {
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
    std::filesystem::create_directories(out_dir, error);
    if (error)
        return support::fail("failed to create output directory {}: {}", shown_dir, error.message());

    DirJob job{out_dir, FrameList{std::move(frames), total_frames}, threads.value_or(0), write_tree};
    const std::size_t count = job.frames.size();
    PW_LOG_INFO("server::render", "rendering frames", ("count", count));

    support::Status result;
    try {
        result = runtime.run_blocking([&] { return render_frames(steps, job); });
    } catch (const std::bad_alloc&) {
        return support::fail("out of memory while rendering frames");
    } catch (...) {
        return support::fail("render task panicked: {}", exception_text(std::current_exception()));
    }
    PW_CHECK(result);
    fmt::print("rendered {} frame(s) to {}\n", count, shown_dir);
    std::fflush(stdout);
    return {};
}

namespace {

// A file replaced atomically, written through a buffer: the PDF writer hands over many small pieces.
class BufferedAtomicFile {
public:
    explicit BufferedAtomicFile(support::AtomicFile file) : file_(std::move(file)) {}

    support::Status write(std::span<const std::uint8_t> bytes) {
        if (buffer_.size() + bytes.size() > buffer_limit)
            PW_CHECK(flush());
        if (bytes.size() >= buffer_limit)
            return file_.write({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    // Writes what is left and puts the file in its target's place.
    support::Status commit() {
        PW_CHECK(flush());
        return file_.commit();
    }

private:
    static constexpr std::size_t buffer_limit = std::size_t{1} << 20;

    support::Status flush() {
        PW_CHECK(file_.write({reinterpret_cast<const char*>(buffer_.data()), buffer_.size()}));
        buffer_.clear();
        return {};
    }

    support::AtomicFile file_;
    std::vector<std::uint8_t> buffer_;
};

// A page's scene, with the memory its data holds until it is written and the processor time it took.
struct BuiltPage {
    support::Result<renderer_core::scene::Scene> scene;
    support::MemoryReservation memory;
    std::chrono::nanoseconds spent{};
};

// The scenes of a page job between the workers that build them and the thread that writes them: built
// scenes wait here by list position until their turn, and no worker starts a position more than
// `window` ahead of the one being written, so the memory held stays that of a few pages.
class PageQueue {
public:
    PageQueue(const BuildScene& build, const FrameList& frames, std::size_t window)
        : build_(build), frames_(frames), window_(window) {}

    // A worker's loop: takes positions and builds their scenes until there are none left or the job stops.
    void build_pages() {
        for (;;) {
            std::size_t position;
            // Raised when the job ends or a frame before this one fails: its scene is then not needed.
            std::atomic<bool> unneeded{false};
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || next_ >= limit() || next_ < written_ + window_; });
                if (stop_ || next_ >= limit())
                    return;
                position = next_++;
                in_progress_.emplace(position, &unneeded);
            }
            std::optional<support::Result<renderer_core::scene::Scene>> scene;
            support::MemoryReservation memory;
            std::exception_ptr exception;
            std::chrono::nanoseconds spent{};
            try {
                const support::Deadline deadline("frame", frames_[position]);
                // Once interrupted, every position taken ends the job at once.
                if (auto interrupted = support::InterruptScope::check(); !interrupted)
                    scene = std::unexpected(std::move(interrupted).error());
                else
                    scene = build_in_scope(frames_[position], unneeded, memory);
                spent = deadline.spent();
            } catch (...) {
                exception = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            in_progress_.erase(position);
            if (exception) {
                if (!exception_)
                    exception_ = exception;
                stop_ = true;
                give_up_from(0);
            } else {
                if (!*scene && position < first_failure_) {
                    first_failure_ = position;
                    give_up_from(position + 1);
                }
                built_.emplace(position, BuiltPage{std::move(*scene), std::move(memory), spent});
            }
            changed_.notify_all();
        }
    }

    // The scene at the next list position, once built; none when a worker threw (the job then ends).
    // `waiting` is called first when the scene is not ready.
    std::optional<BuiltPage> next_page(const std::function<void()>& waiting) {
        std::unique_lock lock(mutex_);
        if (!exception_ && !built_.contains(written_)) {
            lock.unlock();
            waiting();
            lock.lock();
        }
        // The writer's scope waits for the builders' work: one that needs the memory the writer holds
        // fails instead of waiting for it.
        support::MemoryWait wait(support::MemoryWait::Kind::depends);
        changed_.wait(lock, [&] { return exception_ || built_.contains(written_); });
        if (exception_)
            return std::nullopt;
        auto node = built_.extract(written_);
        ++written_;
        changed_.notify_all();
        return std::move(node.mapped());
    }

    // Ends every worker's loop after its current scene.
    void stop() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        give_up_from(0);
        changed_.notify_all();
    }

    std::exception_ptr exception() {
        std::lock_guard lock(mutex_);
        return exception_;
    }

private:
    // The scene of a frame in a memory scope of its own, built again from the start when it gives way to
    // older work; `memory` takes the scene data's charges, which the scene keeps until it is written.
    support::Result<renderer_core::scene::Scene>
    build_in_scope(std::uint32_t frame, const std::atomic<bool>& stop, support::MemoryReservation& memory) {
        support::MemoryScope scope("page");
        for (;;) {
            auto scene = build_(frame, stop);
            if (scope.must_retry()) {
                scope.restart();
                continue;
            }
            PW_CHECK(scope.status());
            memory = scope.take_charges();
            return scene;
        }
    }

    // Gives up the scenes in progress from list position `first` on. Called with the mutex held.
    void give_up_from(std::size_t first) {
        for (auto it = in_progress_.lower_bound(first); it != in_progress_.end(); ++it)
            it->second->store(true, std::memory_order_relaxed);
    }

    // Positions past a failed frame are not built: the job ends there.
    std::size_t limit() const {
        return first_failure_ < frames_.size() ? first_failure_ + 1 : frames_.size();
    }

    const BuildScene& build_;
    const FrameList& frames_;
    const std::size_t window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;    // the next position a worker takes
    std::size_t written_ = 0; // the position the writer waits for
    std::size_t first_failure_ = SIZE_MAX;
    bool stop_ = false;
    std::exception_ptr exception_;
    std::map<std::size_t, BuiltPage> built_;
    std::map<std::size_t, std::atomic<bool>*> in_progress_; // the positions being built, by list position
};

// Builds the scenes of one run on workers added while the writer waits for scenes, and hands them to
// `document` in list order.
support::Status write_run(const PageRun& run, PdfDocument& document) {
    const std::size_t most_workers = std::max<std::size_t>(
        1, frame_workers(0, std::getenv(support::render_threads_variable), run.frames.size()));
    PageQueue queue(run.build, run.frames, 2 * most_workers);
    support::Status result;
    {
        std::vector<std::jthread> pool;
        // Declared after the pool, so destroyed before it: the workers are told to stop before they are
        // joined, however this block is left.
        struct StopWorkers {
            PageQueue& queue;
            ~StopWorkers() { queue.stop(); }
        } stop_workers{queue};
        // Workers are added while the writer finds its next scene unbuilt, up to the pool's size: a
        // document whose scenes are cheap next to drawing them keeps to one or two, and each worker costs
        // its own start (a thread's text layout engine, for one).
        const auto add_worker = [&]() -> support::Status {
            if (pool.size() >= most_workers || run.frames.size() == 0)
                return {};
            try {
                pool.emplace_back([&queue] { queue.build_pages(); });
            } catch (const std::system_error& e) {
                if (pool.empty())
                    return support::fail(e.code().message());
            } catch (const std::bad_alloc&) {
                if (pool.empty())
                    return support::fail(support::errno_text(ENOMEM));
            }
            return {};
        };
        pool.reserve(most_workers);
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
                deadline.allow(picture_allowance(std::uint64_t{width} * height));
                stall_if_asked(frame);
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

support::Status render_pages(const NextRun& next_run, const OpenPdf& open_pdf,
                             const std::filesystem::path& output) {
    auto created = support::AtomicFile::create(output);
    if (!created)
        return write_failure(output.native(), created.error());
    BufferedAtomicFile file(std::move(*created));
    // The document's scope holds what it keeps from page to page (image copies) to its end.
    support::MemoryScope scope("document");
    PdfDocument document = open_pdf([&](std::span<const std::uint8_t> bytes) -> support::Status {
        if (auto written = file.write(bytes); !written)
            return write_failure(output.native(), written.error());
        return {};
    });
    for (;;) {
        std::optional<PageRun> run = PW_TRY(next_run());
        if (!run)
            break;
        const renderer_core::shared_caches::RenderJobScope caches;
        PW_CHECK(write_run(*run, document));
    }
    PW_CHECK(document.finish());
    PW_CHECK(scope.status());
    if (auto committed = file.commit(); !committed)
        return write_failure(output.native(), committed.error());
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
