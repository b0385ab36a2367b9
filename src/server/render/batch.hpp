#pragma once
// Batch rendering of an animation's frames: numbered PNG files (and scene trees) in a directory, rendered
// in parallel on a pool built for the job, and the pages of one PDF, built in parallel and written one
// after another. Also the drawing and encoding of one frame's PNG that every frame job of the program
// (render commands, previews, video exports) goes through.
//
// The frame steps are passed in as functions, so the same jobs serve every frame source: the animation
// document's evaluation in the program, and made-up frames in tests.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scene/scene.hpp"
#include "server/jobs/runtime.hpp"
#include "server/render/options.hpp"
#include "server/render/png_encode.hpp"
#include "support/error.hpp"
#include "support/interrupt.hpp"
#include "support/watchdog.hpp"

namespace server::render {

// What the render commands allow one frame (its evaluation, drawing and encoding; a PDF page's drawing
// counts with its scene's building) and one font load, enforced from outside the libraries they call
// (support::Watchdog): 5 s of processor time, and more for large pictures (picture_allowance), so that a
// small document ends within 10 s whatever it holds while the heaviest legitimate frames measured pass
// with room to spare; a minute of wall-clock time catches work that waits without working; 1536 MiB of
// resident memory keeps the process under 2 GB, half as much again as the 1 GiB memory budget the frames
// reserve from.
inline constexpr support::WatchLimits command_limits{.processor_time = std::chrono::seconds(5),
                                                     .wall_time = std::chrono::seconds(60),
                                                     .memory_bytes = std::uint64_t{1536} << 20};

// The processor time a frame may use beyond the limit for drawing a picture of `pixels`: 1 s for every
// full 3 million pixels, at most 15 s (an 8K frame, 33 million pixels, gets 16 s in all; a full-frame SVG
// drawn with a blur over 500 curves, 2,000 stroked shapes, a photograph and 20 paragraphs take 7 s of it as
// a PNG, 11 s as a PDF page).
std::chrono::milliseconds picture_allowance(std::uint64_t pixels);

// For tests of the limits and of the ways out: when the environment variable PELLIWARP_TEST_STALL_FRAME
// holds a frame number, drawing that frame (in the render commands and the exports) never ends: it spins
// as a library caught in a loop would. Nothing otherwise.
void stall_if_asked(std::uint32_t frame);

// The scene tree of a global frame number, given up (failing) soon after `stop` reads true, as it does once
// the job no longer needs the frame. Called from several threads at once.
using BuildScene = std::function<support::Result<renderer_core::scene::Scene>(std::uint32_t frame,
                                                                              const std::atomic<bool>& stop)>;

// How a frame's picture is drawn: fitted into `target` on opaque black when set, else the scene with one
// scene unit as `scale` pixels.
struct FramePicture {
    std::optional<Resolution> target = std::nullopt;
    float scale = 1.0f;
    // A picture asked for by a request: over the picture limit (check_picture_size) it is refused before
    // anything of it is allocated.
    bool limited = false;

    // The picture's size in pixels for `scene`.
    std::pair<std::uint32_t, std::uint32_t> size(const renderer_core::scene::Scene& scene) const;
    // Fails when the picture is limited and over the limit.
    support::Status check(const renderer_core::scene::Scene& scene) const;
};

// The frame's picture as a PNG file, encoded by `encoder` (the bytes stay valid until its next use), in
// the calling thread's memory scope (which callers must have): the picture is checked against its limit
// and against the sizes a pixmap can have (beyond them it fails as drawing would, not with the budget's
// error); the encoder's buffers (half the picture's raw size) are charged to the scope before anything is
// drawn, so that a frame too large for the budget fails first, and stay charged through the encoding; the
// picture is drawn (its pixmap reserves its own pixels); once the program is interrupted or the scope has
// failed, nothing is encoded (the error says which). Errors are those of the drawing ("invalid scene
// dimensions", the memory budget's), the limit and the encoder.
support::Result<std::span<const std::uint8_t>> frame_png(const renderer_core::scene::Scene& scene,
                                                         const FramePicture& picture, PngEncoder& encoder);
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

struct FrameSteps {
    BuildScene build;
    FramePicture draw;
};

// The pictures of the command line: the scene's own size, or fitted into `target` on black; no limit.
FramePicture draw_step(std::optional<Resolution> target);

// The frames of a job in order: the list as given, or 0 to total - 1 (never materialised, so a document
// of billions of frames costs no memory up front).
struct FrameList {
    std::optional<std::vector<std::uint32_t>> given;
    std::uint32_t total = 0;

    std::size_t size() const { return given ? given->size() : total; }
    std::uint32_t operator[](std::size_t i) const {
        return given ? (*given)[i] : static_cast<std::uint32_t>(i);
    }
};

struct DirJob {
    std::filesystem::path out_dir; // exists already
    FrameList frames;
    std::uint64_t threads = 0; // 0: the pool's default
    bool write_tree = false;
};

// The frame pool's size: `requested` when positive, else the count the variable's text (null when unset)
// holds (support::parse_worker_count), else the usable processors; never more than the process's worker
// limit (support::worker_limit) nor `frames`, which may make it 0.
std::size_t frame_workers(std::uint64_t requested, const char* variable, std::size_t frames);

// What the workers of one pool share: the next list position to take, the stop mark and the first
// failure.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t count) : count_(count) {}

    // The next list position to work on; none once the list is done, a failure has stopped the pool or
    // the program was interrupted.
    std::optional<std::size_t> take() {
        if (stop_.load(std::memory_order_relaxed) ||
            support::InterruptScope::flag().load(std::memory_order_relaxed))
            return std::nullopt;
        const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
        if (index >= count_)
            return std::nullopt;
        return index;
    }
    // Reads true once a failure stops the pool: the frames in progress are no longer needed.
    const std::atomic<bool>& stop_mark() const { return stop_; }
    // Whether a failure or an interruption stops the pool.
    bool stopping() const {
        return stop_.load(std::memory_order_relaxed) ||
               support::InterruptScope::flag().load(std::memory_order_relaxed);
    }
    // Records the first failure (an error is kept only while no exception is) and stops the pool.
    void fail(support::Error e);
    void fail(std::exception_ptr e);

    struct Outcome {
        std::optional<support::Error> start_error; // no worker thread could be built
        std::exception_ptr exception;              // the first exception thrown by a worker
        std::optional<support::Error> error;       // the first failure a worker reported

        // The job's result, the first of: "interrupted by …" once the program is interrupted (whatever
        // the frames cut short reported), the pool that could not be built, the worker's exception
        // (rethrown), the worker's error; else success.
        support::Status status() &&;
    };
    // Runs `worker` on `workers` threads built for the call, the calling thread waiting for all of them.
    // Each worker takes list positions until `take` gives none; an exception it throws is recorded as its
    // failure. When a thread cannot be built, the ones started take every position between them (with a
    // warning); only a pool that starts none fails.
    static Outcome run(std::size_t count, std::size_t workers,
                       const std::function<void(WorkerPool&)>& worker);

private:
    std::size_t count_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<support::Error> error_;
    std::exception_ptr exception_;
};

// The description of a failed task, for "… task panicked: {}".
std::string exception_text(const std::exception_ptr& exception);

// The rendering job itself, on the calling thread, which waits for the pool it builds, as one job of the
// shared caches (shared_caches::RenderJobScope: the image cache emptied first, the line cache pruned
// however it ends): renders every listed frame to "frame{n}.png" (and "frame{n}.json") in `job.out_dir`.
// The first failed frame stops the workers from starting further frames and gives up the frames in
// progress; its message is the error. An
// exception thrown by a step is rethrown here once every worker has ended.
support::Status render_frames(const FrameSteps& steps, const DirJob& job);

// The whole batch operation of the render commands: creates `out_dir`, renders the frames (`frames`, or 0
// to total_frames - 1) as a job on the runtime's blocking pool and prints "rendered {} frame(s) to {}" on
// success. The error's message is the text of the command's error line.
support::Status render_to_dir(const FrameSteps& steps, std::uint32_t total_frames,
                              const std::filesystem::path& out_dir, std::optional<std::uint64_t> threads,
                              std::optional<std::vector<std::uint32_t>> frames, bool write_tree,
                              jobs::Runtime& runtime);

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
// The same job with one run.
support::Status render_pages(const BuildScene& build, const OpenPdf& open_pdf, const FrameList& frames,
                             const std::filesystem::path& output);

// Replaces the file with `bytes` whole (a rendered frame: readers never see half of one; not synced to
// disk). The error's message is "failed to write {path}: {system message}".
support::Status write_file(const char* path, std::span<const std::uint8_t> bytes);

} // namespace server::render
