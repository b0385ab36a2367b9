/*
 * Tests how frames become PNG files, PDF pages and videos, at two levels. `RenderTest` and the
 * free tests call the library with small scenes and build steps that fail, throw, wait or count,
 * and check the outcome, the order of pages and the files left on disk. `RenderCommandTest` runs
 * the built program on JSON documents, with its temporary directory and often its ffmpeg under the
 * test's control, and checks exit status, messages and leftovers. Throughout, a run that fails or
 * is stopped must keep an earlier output and leave no temporary files. The last tests rasterise
 * PDFs and compare them with PNG frames or a reference document.
 */
#include "server/render_commands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/eventually.hpp"
#include "common/files.hpp"
#include "common/temp_dir.hpp"
#include "server/jobs/process.hpp"
#include "server/render/batch.hpp"
#include "server/render/pdf_pages.hpp"
#include "server/render/png_encode.hpp"
#include "server/render/worker_pool.hpp"
#include "support/memory_budget.hpp"
#include "support/process_fit.hpp"
#include "support/workers.hpp"
#include "text/glyph_cache.hpp"

namespace fs = std::filesystem;

namespace {

using renderer_core::scene::Scene;
using server::render::BuildScene;
using server::render::FrameSteps;

using test_common::read_file;

// Width and height from a PNG file's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
    // 24 bytes reach to the end of IHDR's height: 8 of signature, 8 of chunk length and type, 4 of
    // width and 4 of height. Anything else gives 0x0, which no caller expects.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return {0, 0};
    // Each byte goes through uint8_t first, since a plain char of 0x80 or more may be negative and
    // would spread its sign over the higher bits.
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(bytes[at])) << 24 |
               std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    return {be32(16), be32(20)};
}

// Lists the direct entries, hidden ones included, so leftover temporary files show up in
// comparisons. The set makes the result independent of directory order.
std::set<std::string> file_names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// A scene of the given size whose width also tells which frame it was built for (frame + 1).
Scene plain_scene(double width, double height) {
    Scene scene;
    scene.width = width;
    scene.height = height;
    // As bytes this is 51, 102, 153, which the scene tree writes as #336699.
    scene.fill_color = {0.2f, 0.4f, 0.6f, 1.0f};
    return scene;
}

// Gives each test its own directory and a new job runtime. `scratch_` is initialised from `dir_`,
// so those two members must stay in this order.
class RenderTest : public testing::Test {
protected:
    void SetUp() override { runtime_ = std::move(*server::jobs::Runtime::create(2)); }
    void TearDown() override { runtime_.reset(); }

    // Runs the batch operation, returning its outcome and what it printed on standard output.
    std::pair<support::Status, std::string> render(const FrameSteps& steps, std::uint32_t total,
                                                   const fs::path& dir, std::optional<std::uint64_t> threads,
                                                   std::optional<std::vector<std::uint32_t>> frames,
                                                   bool write_tree) {
        // googletest allows one capture at a time, so each start is paired with the fetch below
        // and calls of `render` cannot be nested.
        testing::internal::CaptureStdout();
        auto status = server::render::render_to_dir(steps, total, dir, threads, std::move(frames), write_tree,
                                                    *runtime_);
        return {std::move(status), testing::internal::GetCapturedStdout()};
    }

    test_common::TempDir dir_{"render"};
    fs::path scratch_ = dir_.path();
    std::unique_ptr<server::jobs::Runtime> runtime_;
};

TEST_F(RenderTest, WritesEachListedFrameFittedWithItsTree) {
    // Atomic because the steps may run on several workers at once.
    std::atomic<int> builds{0};
    const FrameSteps steps{[&](std::uint32_t frame, const std::atomic<bool>&) -> support::Result<Scene> {
                               ++builds;
                               return plain_scene(300 + frame, 200);
                           },
                           server::render::draw_step(server::render::Resolution{64, 48})};
    // Neither directory exists yet, so the operation has to create both levels.
    const fs::path dir = scratch_ / "a/b";
    auto [status, out] = render(steps, 10, dir, std::nullopt, std::vector<std::uint32_t>{1, 1}, true);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(out, "rendered 2 frame(s) to " + dir.string() + "\n");
    EXPECT_EQ(builds, 2); // the repeated frame is rendered (and written) twice
    EXPECT_EQ(file_names(dir), (std::set<std::string>{"frame1.png", "frame1.json"}));
    EXPECT_EQ(png_size(read_file(dir / "frame1.png")), std::make_pair(64u, 48u));
    const std::string tree = read_file(dir / "frame1.json");
    // The tree keeps the scene's own size, 300 + 1 by 200, although the PNG is fitted to 64x48.
    EXPECT_TRUE(
        tree.starts_with("{\"width\":301.0,\"height\":200.0,\"fill_color\":\"#336699\",\"camera_zoom\""))
        << tree;
    EXPECT_EQ(tree.find('\n'), std::string::npos);
    EXPECT_EQ(tree.back(), '}');
}

TEST_F(RenderTest, DefaultListIsEveryFrameAtTheScenesOwnSize) {
    const FrameSteps steps{[](std::uint32_t frame, const std::atomic<bool>&) -> support::Result<Scene> {
                               return plain_scene(30 + frame, 20);
                           },
                           server::render::draw_step(std::nullopt)};
    struct Case {
        std::optional<std::uint64_t> threads;
        std::optional<std::vector<std::uint32_t>> frames;
        std::set<std::string> files;
        std::string count;
    };
    // No thread count and a count of 0 must give the same result. Frame 7 lies beyond the total of
    // 3 and is still rendered: the total matters only when no list is given. An empty list is a
    // success that writes nothing.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"frame0.png", "frame1.png", "frame2.png"}, "3"},
        {0, std::nullopt, {"frame0.png", "frame1.png", "frame2.png"}, "3"},
        // A huge thread count is capped at the number of frames.
        {std::uint64_t{1} << 40, std::vector<std::uint32_t>{7}, {"frame7.png"}, "1"},
        {std::nullopt, std::vector<std::uint32_t>{}, {}, "0"},
    };
    // The run number names each case's directory, and the size checks after the loop refer to the
    // cases by it.
    int run = 0;
    for (const Case& c : cases) {
        const fs::path dir = scratch_ / std::to_string(run++);
        SCOPED_TRACE(dir.string());
        auto [status, out] = render(steps, 3, dir, c.threads, c.frames, false);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(out, "rendered " + c.count + " frame(s) to " + dir.string() + "\n");
        EXPECT_EQ(file_names(dir), c.files);
    }
    // With no target resolution the picture takes the scene's size: 30 + 2 for frame 2 in the
    // first case, and 30 + 7 for frame 7 in the third.
    EXPECT_EQ(png_size(read_file(scratch_ / "0/frame2.png")), std::make_pair(32u, 20u));
    EXPECT_EQ(png_size(read_file(scratch_ / "2/frame7.png")), std::make_pair(37u, 20u));
}

TEST_F(RenderTest, OutputDirectoryThatIsAFileFailsBeforeRendering) {
    // A plain file stands where the output directory should be made.
    std::ofstream(scratch_ / "file") << "x";
    bool built = false;
    const FrameSteps steps{[&](std::uint32_t, const std::atomic<bool>&) -> support::Result<Scene> {
                               built = true;
                               return plain_scene(4, 4);
                           },
                           server::render::draw_step(std::nullopt)};
    auto [status, out] = render(steps, 2, scratch_ / "file", std::nullopt, std::nullopt, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "failed to create output directory " + (scratch_ / "file").string() + ": Not a directory");
    EXPECT_EQ(out, "");
    // The directory has to be made before the first frame is built, so a bad path costs no
    // rendering.
    EXPECT_FALSE(built);
}

TEST_F(RenderTest, FirstFailedFrameStopsTheWorkers) {
    struct Case {
        std::uint64_t threads;
        bool throws; // the step throws instead of returning an error
        std::string message;
    };
    // `render_to_dir` turns an exception into an error with the prefix "render task panicked: ",
    // unlike `render_pages`, which lets it through to the caller.
    const Case cases[] = {
        {1, false, "frame 3 is broken"},
        {4, false, "frame 3 is broken"},
        {1, true, "render task panicked: frame 3 threw"},
    };
    int run = 0;
    for (const Case& c : cases) {
        const fs::path dir = scratch_ / std::to_string(run++);
        SCOPED_TRACE(dir.string());
        std::mutex mutex;
        // Filled by up to four workers at once, hence the mutex in the build step.
        std::vector<std::uint32_t> started;
        const FrameSteps steps{[&](std::uint32_t frame, const std::atomic<bool>&) -> support::Result<Scene> {
                                   {
                                       std::lock_guard lock(mutex);
                                       started.push_back(frame);
                                   }
                                   if (frame == 3) {
                                       if (c.throws)
                                           throw std::runtime_error("frame 3 threw");
                                       return support::fail("frame 3 is broken");
                                   }
                                   return plain_scene(8, 8);
                               },
                               server::render::draw_step(std::nullopt)};
        // 40 frames leave many untaken when frame 3 fails, so workers that went on after the
        // failure would show up in `started`.
        auto [status, out] = render(steps, 40, dir, c.threads, std::nullopt, false);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.message);
        EXPECT_EQ(out, "");
        // Frames finished before the failure keep their files.
        for (std::uint32_t frame : {0u, 1u, 2u})
            EXPECT_TRUE(fs::exists(dir / ("frame" + std::to_string(frame) + ".png"))) << frame;
        EXPECT_FALSE(fs::exists(dir / "frame3.png"));
        // One worker takes frames in order, so exactly 0 to 3 are started. With four workers, how
        // many later frames were already taken depends on timing and is not checked.
        if (c.threads == 1) {
            EXPECT_EQ(started, (std::vector<std::uint32_t>{0, 1, 2, 3}));
        }
    }
}

// Lines `next` to `next + count - 1` stored in the line cache, as if laid out by a frame.
void store_lines(int& next, int count) {
    namespace gc = renderer_core::glyph_cache;
    // `next` is the caller's counter and is advanced here, so calls for different cases store
    // lines with different text.
    for (const int end = next + count; next < end; ++next) {
        gc::LineKey key;
        key.spans = {
            gc::SpanKey{renderer_core::scene::make_shared_string("render line " + std::to_string(next)),
                        renderer_core::scene::make_shared_string("sans-serif"), 16, 400, false}};
        // An empty line is enough: the test looks at the number of entries, not at their contents.
        gc::cache_store(std::move(key), std::make_shared<gc::CachedLine>());
    }
}

// However the job ends, the lines its frames laid out are pruned to the cache's most recent.
TEST_F(RenderTest, EveryEndOfTheJobPrunesTheLineCache) {
    struct Case {
        const char* name;
        std::function<support::Result<Scene>()> ending;
        bool succeeds;
    };
    const Case cases[] = {
        {"frames written", [] { return plain_scene(4, 4); }, true},
        {"a frame failed", []() -> support::Result<Scene> { return support::fail("broken"); }, false},
        {"a frame threw", []() -> support::Result<Scene> { throw std::runtime_error("thrown"); }, false},
    };
    int next_line = 0;
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameSteps steps{[&](std::uint32_t, const std::atomic<bool>&) -> support::Result<Scene> {
                                   // 3000 lines are more than the 2048 expected at the end, so the
                                   // final size shows whether the cache was pruned after this job.
                                   store_lines(next_line, 3000);
                                   return c.ending();
                               },
                               server::render::draw_step(std::nullopt)};
        // One frame on one worker: `next_line` is changed without a lock in the build step.
        auto [status, out] = render(steps, 1, scratch_ / std::to_string(run++), 1, std::nullopt, false);
        EXPECT_EQ(status.has_value(), c.succeeds);
        EXPECT_EQ(renderer_core::glyph_cache::text_cache_size(), 2048u);
    }
}

TEST(WorkerPoolOutcome, StartErrorThenExceptionThenError) {
    using Outcome = server::render::WorkerPool::Outcome;
    const auto thrown = std::make_exception_ptr(std::runtime_error("worker threw"));
    struct Case {
        const char* name;
        bool start_error, exception, error;
        std::string result; // "" success, "throws" the worker's exception rethrown, else the message
    };
    // A thread that could not be built outranks a worker's exception, and that outranks a worker's
    // error. The combined cases set several at once to fix this order.
    const Case cases[] = {
        {"nothing failed", false, false, false, ""},
        {"a worker's error", false, false, true, "frame failed"},
        {"a worker's exception", false, true, false, "throws"},
        {"an exception and an error", false, true, true, "throws"},
        {"a thread not built", true, false, false, "no thread"},
        {"a thread not built, a worker's exception", true, true, false, "no thread"},
        {"everything", true, true, true, "no thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        if (c.start_error)
            outcome.start_error = support::Error("no thread");
        if (c.exception)
            outcome.exception = thrown;
        if (c.error)
            outcome.error = support::Error("frame failed");
        if (c.result == "throws") {
            // `status()` is called on an rvalue and uses the outcome up, so each case builds a new
            // one.
            EXPECT_THROW((void)std::move(outcome).status(), std::runtime_error);
            continue;
        }
        const support::Status status = std::move(outcome).status();
        EXPECT_EQ(status ? "" : status.error().message(), c.result);
    }
}

TEST_F(RenderTest, DrawingAndWritingFailuresFailTheFrame) {
    const fs::path dir = scratch_ / "out";
    fs::create_directories(dir / "frame0.png"); // a directory where the file should go
    const FrameSteps steps{[](std::uint32_t, const std::atomic<bool>&) -> support::Result<Scene> {
                               // 50000 is above the largest side of a pixmap, 32767, so drawing
                               // fails before the blocked file is reached and the error is about
                               // the scene.
                               return plain_scene(50000, 10);
                           },
                           server::render::draw_step(std::nullopt)};
    auto [status, out] = render(steps, 1, dir, 1, std::nullopt, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "invalid scene dimensions");

    // The same directory with a scene that can be drawn: now the frame gets as far as writing,
    // where the directory named frame0.png stands in its way.
    const FrameSteps fitted{
        [](std::uint32_t, const std::atomic<bool>&) -> support::Result<Scene> { return plain_scene(10, 10); },
        server::render::draw_step(server::render::Resolution{8, 8})};
    auto [write_status, write_out] = render(fitted, 1, dir, 1, std::nullopt, false);
    ASSERT_FALSE(write_status);
    // The error names the file that could not be written.
    EXPECT_EQ(write_status.error().message(),
              "failed to write " + (dir / "frame0.png").string() + ": Is a directory");
}

// A picture no pixmap can have fails as drawing it would, before the budget is asked for its memory; the
// budget's error is left for sizes a pixmap can have but the budget cannot hold.
TEST(FramePng, SizesNoPixmapCanHaveFailAsDrawingWould) {
    using server::render::Resolution;
    struct Case {
        const char* name;
        double width, height;
        std::optional<Resolution> target;
        std::string error; // a prefix
    };
    // 32767 is the largest side: 32768 by 1 already fails as a size. A square of 32767 passes that
    // check but takes about 4.29 billion bytes at 4 bytes a pixel, so it ends at the memory budget
    // instead.
    const Case cases[] = {
        {"a billion wide", 1e9, 48, std::nullopt, "invalid scene dimensions"},
        {"a billion high", 48, 1e9, std::nullopt, "invalid scene dimensions"},
        {"a billion both ways", 1e9, 1e9, std::nullopt, "invalid scene dimensions"},
        {"one past the side", 32768, 1, std::nullopt, "invalid scene dimensions"},
        {"a target a billion wide", 10, 10, Resolution{1000000000, 1}, "invalid target resolution"},
        {"a target past the side both ways", 10, 10, Resolution{100000, 100000}, "invalid target resolution"},
        {"the largest pixmap", 32767, 32767, std::nullopt, "out of memory"},
        {"the largest target", 10, 10, Resolution{32767, 32767}, "out of memory"},
    };
    server::render::PngEncoder encoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const server::render::FramePicture picture{.target = c.target};
        const auto png = support::within_memory_scope("frame", [&] {
            return server::render::frame_png(plain_scene(c.width, c.height), picture, encoder);
        });
        ASSERT_FALSE(png);
        EXPECT_TRUE(png.error().message().starts_with(c.error)) << png.error().message();
    }
}

TEST(FrameWorkers, RequestThenVariableThenProcessorsCappedAtFrames) {
    // The processors this process may run on, and never more workers than it can run.
    const std::size_t most = support::worker_limit();
    // The expected number for cases that fall back to the processors, already held to the worker
    // limit.
    const std::size_t cpus = std::min(support::usable_processors(), most);
    struct Case {
        std::uint64_t requested;
        const char* variable;
        std::size_t frames;
        std::size_t workers;
    };
    // A request of 0 means none was made, so the variable is looked at next. The frame count caps
    // whatever was chosen: the largest 64-bit request for 6 frames gives at most 6 workers, and no
    // frames give none.
    const Case cases[] = {
        {3, "5", 100, std::min<std::size_t>(3, most)},
        {0, "5", 100, std::min<std::size_t>(5, most)},
        // Only plain digits count: a sign, spaces or anything else leave the processors' number.
        {0, "+2", 100, std::min<std::size_t>(cpus, 100)},
        {0, " 2", 100, std::min<std::size_t>(cpus, 100)},
        {0, nullptr, 100, std::min<std::size_t>(cpus, 100)},
        {0, "0", 100, std::min<std::size_t>(cpus, 100)},
        {0, "many", 100, std::min<std::size_t>(cpus, 100)},
        {0, "-1", 100, std::min<std::size_t>(cpus, 100)},
        {UINT64_MAX, nullptr, 6, std::min<std::size_t>(6, most)},
        {0, "1000000", 2, std::min<std::size_t>(2, most)},
        {8, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.requested << " " << (c.variable ? c.variable : "unset") << " " << c.frames);
        // The variable's text is passed as an argument, so these cases leave the process's
        // environment alone.
        EXPECT_EQ(server::render::frame_workers(c.requested, c.variable, c.frames), c.workers);
    }
}

// A stand-in PDF writer: each page adds its scene's width to `pages` and the letter 'p' to the file, and
// finishing adds "%PDF".
server::render::OpenPdf recording_pdf(std::vector<double>& pages) {
    // `pages` is held by reference and must outlive the document made here.
    return [&pages](server::render::ByteSink sink) {
        // The page step and the finishing step both write to the one sink, so they share it
        // through a pointer that each lambda can copy.
        auto shared_sink = std::make_shared<server::render::ByteSink>(std::move(sink));
        const auto bytes = [](const char* text) {
            return std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
        };
        // Each step returns the sink's own status, so a failed write reaches the job as the
        // failure of that page.
        return server::render::PdfDocument{[&pages, shared_sink, bytes](const Scene& scene) {
                                               pages.push_back(scene.width);
                                               return (*shared_sink)(bytes("p"));
                                           },
                                           [shared_sink, bytes] { return (*shared_sink)(bytes("%PDF")); }};
    };
}

TEST_F(RenderTest, PdfPagesFollowTheListAndFailuresEndTheJob) {
    const BuildScene build = [](std::uint32_t frame, const std::atomic<bool>&) -> support::Result<Scene> {
        if (frame == 9)
            return support::fail("frame 9 is broken");
        // Later frames are built faster, so that workers finish out of order.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (frame % 4)));
        return plain_scene(frame + 1, 10);
    };
    std::vector<double> pages;
    struct Case {
        std::optional<std::vector<std::uint32_t>> frames;
        fs::path output;
        std::vector<double> pages; // the pages written before the job ended
        std::string error;         // empty: success
    };
    // A page's width is its frame plus one, so the list 3, 3, 1 must give pages 4, 4, 2. In the
    // list 1, 9, 2 the page of frame 1 is written and frame 9 fails; frame 2 must not appear, even
    // if a worker had already built it.
    const Case cases[] = {
        {std::vector<std::uint32_t>{3, 3, 1}, scratch_ / "a.pdf", {4, 4, 2}, ""},
        {std::nullopt, scratch_ / "b.pdf", {1, 2, 3, 4, 5}, ""},
        {std::vector<std::uint32_t>{7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0},
         scratch_ / "c.pdf",
         {8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1},
         ""},
        {std::vector<std::uint32_t>{1, 9, 2}, scratch_ / "d.pdf", {2}, "frame 9 is broken"},
        // The new file cannot be made: nothing is built.
        {std::vector<std::uint32_t>{1},
         scratch_ / "missing/e.pdf",
         {},
         "failed to write " + (scratch_ / "missing/e.pdf").string() + ": No such file or directory"},
        {std::vector<std::uint32_t>{}, scratch_ / "f.pdf", {}, "no pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.string());
        // A file already there is replaced only by a complete document.
        if (fs::exists(c.output.parent_path()))
            std::ofstream(c.output) << "earlier";
        // The writers append to this one vector, so it is emptied between cases.
        pages.clear();
        server::render::OpenPdf open_pdf = recording_pdf(pages);
        if (c.error == "no pages") {
            // This writer accepts pages and fails on finishing, which is the one step left to fail
            // when the list is empty.
            open_pdf = [](server::render::ByteSink) {
                return server::render::PdfDocument{[](const Scene&) { return support::Status{}; },
                                                   [] { return support::fail("no pages"); }};
            };
        }
        // The 5 is the number of frames used when no list is given, hence pages 1 to 5 in the
        // second case.
        const auto status =
            server::render::render_pages(build, open_pdf, server::render::FrameList{c.frames, 5}, c.output);
        EXPECT_EQ(pages, c.pages);
        if (c.error.empty()) {
            ASSERT_TRUE(status) << status.error().message();
            // One letter for each page and the closing text from finishing: three pages give
            // "ppp%PDF".
            EXPECT_EQ(read_file(c.output), std::string(c.pages.size(), 'p') + "%PDF");
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().message(), c.error);
            // The case whose directory is missing has no earlier file to compare.
            if (fs::exists(c.output.parent_path())) {
                EXPECT_EQ(read_file(c.output), "earlier");
            }
        }
        // No new file is left behind beside the output (they are hidden files).
        for (const auto& entry : fs::directory_iterator(scratch_))
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

TEST_F(RenderTest, PdfPageRunsMakeOneDocument) {
    // Runs of pages from sources opened in turn: each run's scenes are as wide as its number times 10
    // plus the frame; a source that fails to open ends the job.
    struct Case {
        std::vector<std::vector<std::uint32_t>> runs;
        std::size_t failing_run; // past the runs: none fails
        std::vector<double> pages;
        std::string error;
    };
    // Runs count from 1 in the widths: the first run gives 10 + 1 and 10 + 2, the empty second
    // gives nothing, the third gives 30 + 3 and the fourth 40 + 1 twice. In the second case the
    // two pages of the first run are written before the next run fails to open.
    const Case cases[] = {
        {{{1, 2}, {}, {3}, {1, 1}}, 9, {11, 12, 33, 41, 41}, ""},
        {{{1, 2}, {3}, {1}}, 1, {11, 12}, "run 1 does not open"},
        {{}, 9, {}, "no pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pages.size());
        const fs::path output = scratch_ / "runs.pdf";
        std::ofstream(output) << "earlier";
        std::vector<double> pages;
        std::size_t opened = 0;
        std::weak_ptr<int> previous; // the source of the run before: only one is open at a time
        const server::render::NextRun next_run =
            [&]() -> support::Result<std::optional<server::render::PageRun>> {
            // Expired means that every copy of the previous run's build step is gone, so the job
            // must drop a run before it asks for the next.
            EXPECT_TRUE(previous.expired()) << "the run before is still held";
            // An empty optional, as opposed to an error, tells the job that no runs are left.
            if (opened == c.runs.size())
                return std::nullopt;
            const std::size_t run = opened++;
            if (run == c.failing_run)
                return support::fail("run {} does not open", run);
            // Stands for an opened document. Once this function returns, the build step holds the
            // last reference, so its lifetime shows how long the job keeps the run.
            auto source = std::make_shared<int>(static_cast<int>(run + 1));
            previous = source;
            server::render::BuildScene build = [source](std::uint32_t frame, const std::atomic<bool>&) {
                return support::Result<Scene>(plain_scene(*source * 10 + frame, 10));
            };
            // The run brings its own list, even when that list is empty, so the total of 0 plays
            // no part.
            return server::render::PageRun{std::move(build), server::render::FrameList{c.runs[run], 0}};
        };
        server::render::OpenPdf open_pdf = recording_pdf(pages);
        if (c.error == "no pages") {
            open_pdf = [](server::render::ByteSink) {
                return server::render::PdfDocument{[](const Scene&) { return support::Status{}; },
                                                   [] { return support::fail("no pages"); }};
            };
        }
        const auto status = server::render::render_pages(next_run, open_pdf, output);
        EXPECT_EQ(pages, c.pages);
        if (c.error.empty()) {
            ASSERT_TRUE(status) << status.error().message();
            EXPECT_EQ(read_file(output), std::string(c.pages.size(), 'p') + "%PDF");
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().message(), c.error);
            EXPECT_EQ(read_file(output), "earlier");
        }
    }
}

TEST_F(RenderTest, PdfPageJobRethrowsAStepsException) {
    const BuildScene build = [](std::uint32_t frame, const std::atomic<bool>&) -> support::Result<Scene> {
        if (frame == 3)
            throw std::runtime_error("frame 3 threw");
        return plain_scene(frame + 1, 10);
    };
    std::vector<double> pages;
    const fs::path output = scratch_ / "thrown.pdf";
    // With no list, frames 0 to 7 are wanted and frame 3 throws. The exception has to reach the
    // caller on the thread that asked for the job.
    EXPECT_THROW((void)server::render::render_pages(build, recording_pdf(pages),
                                                    server::render::FrameList{{}, 8}, output),
                 std::runtime_error);
    // An exception too must keep an unfinished document from appearing at the output path.
    EXPECT_FALSE(fs::exists(output));
    // Pages are written in list order, so at most those of frames 0, 1 and 2 come before the
    // exception. There may be fewer, as workers build ahead of the writing.
    EXPECT_LE(pages.size(), 3u);
}

// A failed frame gives up the frames being built after it in the list, which would otherwise run to their
// end (a frame of a hostile document may take seconds): the frame job ends with the failure at once.
TEST_F(RenderTest, AFailedFrameGivesUpTheFramesInProgressAfterIt) {
    // Waits, up to a minute, for `done` to read true.
    const auto await = [](const std::atomic<bool>& done) {
        for (int i = 0; i < 60'000 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Reads the flag once more, so running out of time gives false.
        return done.load();
    };
    // Copied into a string because the pointer from getenv need not stay valid once the variable
    // is set below. `render_pages` takes no thread count, so the variable is what gives it two
    // workers, one for the failing frame and one for the frame after it.
    const auto saved = std::getenv(support::render_threads_variable)
                           ? std::optional<std::string>(std::getenv(support::render_threads_variable))
                           : std::nullopt;
    ::setenv(support::render_threads_variable, "2", 1);
    for (const bool pages : {false, true}) {
        SCOPED_TRACE(pages ? "PDF pages" : "PNG frames");
        // The frame `failing` fails once the next one is being built; that one runs until it is given up.
        const std::uint32_t failing = pages ? 1 : 0;
        std::atomic<bool> next_started{false};
        std::atomic<bool> given_up{false};
        const BuildScene build = [&](std::uint32_t frame,
                                     const std::atomic<bool>& stop) -> support::Result<Scene> {
            if (frame < failing)
                return plain_scene(10, 10);
            // Waits until the following frame is being built. Without this the failure could come
            // first, and there would be no frame in progress to give up.
            if (frame == failing) {
                (void)await(next_started);
                return support::fail("frame {} is broken", frame);
            }
            next_started = true;
            // True when the job raised the frame's stop flag. If it never does, the wait runs out
            // after a minute and the check at the end fails.
            given_up = await(stop);
            return plain_scene(10, 10);
        };
        support::Status status;
        // The page job gets failing + 2 = 3 frames and the PNG job 2, so in both the frame after
        // the failing one is the last.
        if (pages) {
            std::vector<double> page_widths;
            status = server::render::render_pages(build, recording_pdf(page_widths),
                                                  server::render::FrameList{{}, failing + 2},
                                                  scratch_ / "given-up.pdf");
        } else {
            status = render({build, server::render::draw_step(std::nullopt)}, 2, scratch_ / "given-up", 2,
                            std::nullopt, false)
                         .first;
        }
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), fmt::format("frame {} is broken", failing));
        // Read as soon as the job returns, so the job must also have waited for the abandoned
        // frame to finish.
        EXPECT_TRUE(given_up);
    }
    if (saved)
        ::setenv(support::render_threads_variable, saved->c_str(), 1);
    else
        ::unsetenv(support::render_threads_variable);
}

// The commands as the program runs them.
class RenderCommandTest : public testing::Test {
protected:
    // Tests below change PATH in this process so that the program inherits it; the old value is
    // kept for `TearDown`.
    void SetUp() override {
        if (const char* value = std::getenv("PATH"))
            saved_path_ = value;
        fs::create_directories(scratch_ / "tmp");
        fs::create_directories(scratch_ / "bin");
    }
    void TearDown() override {
        if (saved_path_)
            ::setenv("PATH", saved_path_->c_str(), 1);
    }

    fs::path write_document(const std::string& name, const std::string& text) {
        std::ofstream(scratch_ / name) << text;
        return scratch_ / name;
    }

    // Runs the program to its end with its output captured. TMPDIR leads into the scratch
    // directory, so tests can look there for leftovers, and NO_COLOR keeps colour codes out of
    // messages that are compared literally. Both are set in this process for the child to inherit
    // and are removed afterwards.
    server::jobs::Completion run(std::vector<std::string> args) {
        ::setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
        ::setenv("NO_COLOR", "1", 1);
        auto result = server::jobs::run({PELLIWARP_BINARY, std::move(args), server::jobs::Stdio::null},
                                        {.capture_stdout = true, .capture_stderr = true});
        ::unsetenv("TMPDIR");
        ::unsetenv("NO_COLOR");
        EXPECT_TRUE(result) << result.error().message();
        // A program that could not be started has already been recorded as a failure; the caller
        // goes on with an empty completion.
        return result ? std::move(*result) : server::jobs::Completion{};
    }

    test_common::TempDir dir_{"command"};
    fs::path scratch_ = dir_.path();
    std::optional<std::string> saved_path_;
};

// Three small frames, 0 to 2. The tests that stall frame 1 count on one frame before it and one
// after it.
const std::string one_rect_document = R"({"version":1,"scenes":[{"name":"a","width":64,"height":48,
    "background":"#204080","frames":3,"children":[0],
    "nodes":[{"kind":"rect","x":8,"y":8,"w":20,"h":10,"fill":"#ff0000"}]}]})";

TEST_F(RenderCommandTest, DocumentErrorsComeFirst) {
    const fs::path bad_json = write_document("bad.json", "{\"scenes\": [");
    const fs::path no_scenes = write_document("empty.json", "{\"scenes\": []}");
    // The byte 0xE9 opens a three-byte sequence in UTF-8 but is followed by a quote, so the file
    // is not valid UTF-8.
    const fs::path latin1 = write_document("latin1.json", "{\"scenes\": [], \"x\": \"caf\xe9\"}");
    const std::string missing = (scratch_ / "missing.json").string();
    struct Case {
        std::vector<std::string> args;
        std::string error; // the start of standard error
    };
    // The messages are compared by their start, because a JSON error goes on after the part given
    // here.
    const Case cases[] = {
        {{"render-png", missing, (scratch_ / "out").string()},
         "error: failed to read " + missing + ": No such file or directory\n"},
        {{"render-pdf", missing, (scratch_ / "out.pdf").string()},
         "error: failed to read " + missing + ": No such file or directory\n"},
        {{"render-png", scratch_.string(), (scratch_ / "out").string()},
         "error: failed to read " + scratch_.string() + ": Is a directory\n"},
        {{"render-png", latin1.string(), (scratch_ / "out").string()},
         "error: failed to read " + latin1.string() + ": stream did not contain valid UTF-8\n"},
        {{"render-video", bad_json.string(), (scratch_ / "out.mp4").string()},
         "error: failed to parse animation JSON: EOF while parsing"},
        {{"render-png", no_scenes.string(), (scratch_ / "out").string()},
         "error: failed to parse animation JSON: animation must contain at least one scene\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto result = run(c.args);
        EXPECT_EQ(result.status.code, 1);
        EXPECT_TRUE(result.stderr_bytes.starts_with(c.error)) << result.stderr_bytes;
        // The document is read and checked before the output directory is made.
        EXPECT_FALSE(fs::exists(scratch_ / "out"));
    }
}

TEST_F(RenderCommandTest, VideoWithoutFfmpegStopsBeforeAnyTemporaryDirectory) {
    const fs::path document = write_document("doc.json", one_rect_document);
    ::setenv("PATH", (scratch_ / "bin").c_str(), 1);
    // PATH holds nothing but the empty bin directory, so no ffmpeg can be found even where one is
    // installed.
    const auto result = run({"render-video", document.string(), (scratch_ / "out.mp4").string()});
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.stderr_bytes, "error: ffmpeg is not installed or not in PATH\n");
    EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
    EXPECT_FALSE(fs::exists(scratch_ / "out.mp4"));
}

TEST_F(RenderCommandTest, VideoRemovesItsFramesOnEveryFailure) {
    // Too wide for any pixmap, so every frame fails to draw.
    const fs::path too_wide =
        write_document("wide.json", R"({"scenes":[{"name":"a","width":100000,"height":48,
        "background":"#000000","frames":2}]})");
    const fs::path good = write_document("doc.json", one_rect_document);
    // An ffmpeg that passes the probe and fails every encoding.
    std::ofstream(scratch_ / "bin/ffmpeg")
        << "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\necho one >&2\necho 'no encoder' >&2\nexit 1\n";
    // Without execute permission the script would not be found as a program, and the run would
    // stop at the probe.
    fs::permissions(scratch_ / "bin/ffmpeg", fs::perms(0755));
    ::setenv("PATH", (scratch_ / "bin").string().append(":/usr/bin:/bin").c_str(), 1);
    // Used as a parent directory in the second case, so creating the output's directory fails
    // after the frames have been drawn.
    std::ofstream(scratch_ / "file") << "x";
    struct Case {
        fs::path document;
        fs::path output;
        std::string error;
    };
    // The three cases fail at successive stages: drawing, making the output directory and
    // encoding. In the last, the two lines the script prints on standard error are joined by " | "
    // into a single line.
    const Case cases[] = {
        {too_wide, scratch_ / "out.mp4", "error: invalid scene dimensions\n"},
        {good, scratch_ / "file/out.mp4", "error: failed to create output directory: Not a directory\n"},
        {good, scratch_ / "out.mp4", "error: ffmpeg failed: one | no encoder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto result = run({"render-video", c.document.string(), c.output.string()});
        EXPECT_EQ(result.status.code, 1);
        EXPECT_EQ(result.stderr_bytes, c.error);
        // Checked after each case, so leftovers are tied to the stage that caused them.
        EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
        EXPECT_FALSE(fs::exists(c.output));
    }
}

// An output that exists already stays as it was when a command fails, and nothing of the failed run stays
// beside it; a link at the output is replaced, never written through.
TEST_F(RenderCommandTest, OutputsAreReplacedOnlyWhenComplete) {
    const fs::path document = write_document("doc.json", one_rect_document);
    // 200 pages make a document too large for the file-size limit set further down, so writing it
    // is cut short.
    const fs::path pages = write_document("pages.json", R"({"scenes":[{"name":"a","width":64,"height":48,
        "background":"#204080","frames":200,"children":[0],
        "nodes":[{"kind":"rect","x":8,"y":8,"w":20,"h":10,"fill":"#ff0000"}]}]})");
    // An ffmpeg that writes part of its output, then fails.
    std::ofstream(scratch_ / "bin/ffmpeg")
        << "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\nfor a; do out=${a#file:}; done\n"
           "echo partial > \"$out\"\necho broken >&2\nexit 1\n";
    // The script's loop leaves `out` holding the last argument without a leading "file:", which is
    // where it writes its partial output.
    fs::permissions(scratch_ / "bin/ffmpeg", fs::perms(0755));
    ::setenv("PATH", (scratch_ / "bin").string().append(":/usr/bin:/bin").c_str(), 1);
    fs::create_directories(scratch_ / "out");
    // Hidden names count as well, so a temporary file left beside the outputs makes the comparison
    // fail.
    const auto entries = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(scratch_ / "out"))
            names.insert(entry.path().filename().string());
        return names;
    };

    std::ofstream(scratch_ / "out/talk.mp4") << "earlier video";
    auto video = run({"render-video", document.string(), (scratch_ / "out/talk.mp4").string()});
    EXPECT_EQ(video.stderr_bytes, "error: ffmpeg failed: broken\n");
    EXPECT_EQ(read_file(scratch_ / "out/talk.mp4"), "earlier video");

    // A PDF cut short by a file-size limit (4 blocks of the shell's size).
    std::ofstream(scratch_ / "out/talk.pdf") << "earlier pdf";
    ::setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
    // In the shell command $0 is the program, $1 the document and $2 the output. The limit would
    // normally kill the writer with SIGXFSZ; the trap ignores that signal, exec passes this on,
    // and the write fails with "File too large" instead, an error the program can report.
    auto pdf =
        server::jobs::run({.program = "sh",
                           .args = {"-c", "ulimit -f 4; trap '' XFSZ; exec \"$0\" render-pdf \"$1\" \"$2\"",
                                    PELLIWARP_BINARY, pages.string(), (scratch_ / "out/talk.pdf").string()},
                           .stdin_mode = server::jobs::Stdio::null},
                          {.capture_stdout = true, .capture_stderr = true});
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->status.code, 1);
    EXPECT_EQ(pdf->stderr_bytes,
              "error: failed to write " + (scratch_ / "out/talk.pdf").string() + ": File too large\n");
    EXPECT_EQ(read_file(scratch_ / "out/talk.pdf"), "earlier pdf");
    // The two earlier outputs and nothing else: both failed runs have removed their own files.
    EXPECT_EQ(entries(), (std::set<std::string>{"talk.mp4", "talk.pdf"}));

    // A link at the output: the PDF takes the link's place; the file it led to stays.
    std::ofstream(scratch_ / "victim") << "not to be written";
    fs::create_symlink(scratch_ / "victim", scratch_ / "out/linked.pdf");
    // The earlier failures must not be the reason nothing is written through the link, so this run
    // succeeds and its document is looked for at the link's place.
    auto linked = run({"render-pdf", document.string(), (scratch_ / "out/linked.pdf").string()});
    EXPECT_EQ(linked.status.code, 0) << linked.stderr_bytes;
    EXPECT_FALSE(fs::is_symlink(scratch_ / "out/linked.pdf"));
    EXPECT_TRUE(read_file(scratch_ / "out/linked.pdf").starts_with("%PDF"));
    EXPECT_EQ(read_file(scratch_ / "victim"), "not to be written");
    EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
}

// True once `ready` holds, polled for at most 60 s.
template <class Ready> bool eventually(const Ready& ready) {
    return test_common::eventually(ready, std::chrono::seconds(60), std::chrono::milliseconds(10));
}

// The finished frames ("frame{n}.png") in `dir` or the directories in it.
int frames_below(const fs::path& dir) {
    int count = 0;
    std::error_code error;
    // The program may add and remove files during the walk, so errors go to `error` and end the
    // loop with the count so far. A directory that does not exist yet counts as 0.
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::end(it);
         it.increment(error)) {
        // The name must begin with "frame", so hidden files still being written are not counted.
        const std::string name = it->path().filename().string();
        count += name.starts_with("frame") && name.ends_with(".png") ? 1 : 0;
    }
    return count;
}

// A directory that is missing or vanishes during the walk counts as holding no file, so this can
// be polled while the program runs.
bool any_file_below(const fs::path& dir) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (it->is_regular_file(error))
            return true;
    }
    return false;
}

// SIGINT and SIGTERM stop a render command in the middle of its work: its temporary frames, its
// half-written output and its ffmpeg are gone, an earlier output stays, and the program ends by the signal.
TEST_F(RenderCommandTest, SignalsStopRenderCommandsAndLeaveNothingBehind) {
    // A million frames keep the command at work until the signal arrives.
    const fs::path endless =
        write_document("endless.json", R"({"scenes":[{"name":"a","width":320,"height":240,
        "background":"#204080","frames":1000000,"children":[0],
        "nodes":[{"kind":"rect","x":8,"y":8,"w":20,"h":10,"fill":"#ff0000"}]}]})");
    const fs::path short_doc = write_document("doc.json", one_rect_document);
    // An ffmpeg that passes the probe, notes its process id and then encodes forever.
    std::ofstream(scratch_ / "bin/ffmpeg") << "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\necho $$ > \""
                                           << (scratch_ / "ffmpeg.pid").string() << "\"\nexec sleep 600\n";
    // The script writes its own process id and then becomes `sleep` through exec, which keeps that
    // id, so the file names the process that has to disappear.
    fs::permissions(scratch_ / "bin/ffmpeg", fs::perms(0755));
    const std::string path_variable = "PATH=" + (scratch_ / "bin").string() + ":/usr/bin:/bin";
    fs::create_directories(scratch_ / "out");
    std::ofstream(scratch_ / "out/talk.mp4") << "earlier video";
    const auto tmp = scratch_ / "tmp";
    const auto out = scratch_ / "out";

    struct Case {
        std::string what;
        std::vector<std::string> args;
        int signal;
        std::function<bool()> busy; // true once the command is in the middle of its work
        std::string stalled = "";   // the frame whose drawing never returns, as a library caught in a loop
    };
    // Each `busy` tells from the files on disk that the work is under way. `out` starts with
    // talk.mp4 alone, so a second name there is the new output being written. In the stalled cases
    // two of three frames can finish, so a count of 2 means frame 1 is the one still being drawn.
    const Case cases[] = {
        {"rendering video frames",
         {"render-video", endless.string(), (out / "talk.mp4").string()},
         SIGTERM,
         [&] { return any_file_below(tmp); }},
        {"encoding",
         {"render-video", short_doc.string(), (out / "talk.mp4").string()},
         SIGINT,
         [&] { return fs::exists(scratch_ / "ffmpeg.pid") && file_names(out).size() == 2; }},
        {"writing PDF pages",
         {"render-pdf", endless.string(), (out / "pages.pdf").string()},
         SIGINT,
         [&] { return file_names(out).size() == 2; }},
        {"rendering PNG frames",
         {"render-png", endless.string(), (scratch_ / "frames").string()},
         SIGTERM,
         [&] { return fs::exists(scratch_ / "frames/frame0.png"); }},
        // Work that never looks at the signal (frame 1 is drawn for ever once the frames around it are
        // done): the program ends all the same.
        {"a video frame that never ends",
         {"render-video", "-t", "3", short_doc.string(), (out / "talk.mp4").string()},
         SIGTERM,
         [&] { return frames_below(tmp) == 2; },
         "1"},
        {"a PDF page that never ends",
         {"render-pdf", short_doc.string(), (out / "pages.pdf").string()},
         SIGINT,
         [&] { return file_names(out).size() == 2; },
         "1"},
        {"a PNG frame that never ends",
         {"render-png", "-t", "3", short_doc.string(), (scratch_ / "stuck").string()},
         SIGTERM,
         [&] { return frames_below(scratch_ / "stuck") == 2; },
         "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A file left by an earlier case would make the encoding case look busy too soon and would
        // name a process of another run.
        fs::remove(scratch_ / "ffmpeg.pid");
        // The child gets its variables through this list, so the test's own environment stays as
        // it is.
        std::vector<std::string> environment = {"TMPDIR=" + tmp.string(), path_variable, "NO_COLOR=1"};
        if (!c.stalled.empty())
            environment.push_back("PELLIWARP_TEST_STALL_FRAME=" + c.stalled);
        auto child = server::jobs::Child::spawn({.program = PELLIWARP_BINARY,
                                                 .args = c.args,
                                                 .stdin_mode = server::jobs::Stdio::null,
                                                 .environment = environment});
        ASSERT_TRUE(child) << child.error().message();
        ASSERT_TRUE(eventually(c.busy));
        if (!c.stalled.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // into the stalled drawing
        ASSERT_TRUE(child->send_signal(c.signal));
        auto completion = child->wait();
        ASSERT_TRUE(completion);
        // The completion must record the signal itself as the cause of the end, not an ordinary
        // exit status, so that a calling shell sees an interrupted program.
        EXPECT_EQ(completion->status.signal, c.signal) << completion->stderr_bytes;
        EXPECT_TRUE(fs::is_empty(tmp));
        // The half-written output is gone and the earlier video is the single file left.
        EXPECT_EQ(file_names(out), std::set<std::string>{"talk.mp4"});
        EXPECT_EQ(read_file(out / "talk.mp4"), "earlier video");
        // Finished PNG frames may stay in the output directory; hidden files, which are unfinished
        // ones, may not.
        if (fs::exists(scratch_ / "stuck")) {
            for (const std::string& name : file_names(scratch_ / "stuck"))
                EXPECT_FALSE(name.starts_with(".")) << name;
        }
        // The file exists when the run got as far as starting ffmpeg's encoding.
        if (fs::exists(scratch_ / "ffmpeg.pid")) {
            const pid_t ffmpeg = std::stoi(read_file(scratch_ / "ffmpeg.pid"));
            // Signal 0 delivers nothing and only asks whether the process exists. A dead process
            // that no parent has collected still exists, so this is polled until it has been
            // reaped too.
            EXPECT_TRUE(eventually([&] { return ::kill(ffmpeg, 0) != 0; })); // killed and reaped
        }
    }
}

// A frame whose drawing never returns (a library caught in a loop) ends the run with one line naming the
// frame and the limit, on one worker or many, in every command; nothing of the run stays behind and an
// earlier output is kept.
TEST_F(RenderCommandTest, AFrameThatNeverEndsEndsTheRunWithItsLimit) {
    const fs::path document = write_document("doc.json", one_rect_document);
    fs::create_directories(scratch_ / "out");
    std::ofstream(scratch_ / "out/talk.pdf") << "earlier pdf";
    std::ofstream(scratch_ / "out/talk.mp4") << "earlier video";
    // The PNG command runs with one worker and with eight, because a single worker has no other
    // thread at work that could notice the stalled frame.
    const std::vector<std::vector<std::string>> commands = {
        {"render-png", "-t", "1", document.string(), (scratch_ / "one").string()},
        {"render-png", "-t", "8", document.string(), (scratch_ / "eight").string()},
        {"render-pdf", document.string(), (scratch_ / "out/talk.pdf").string()},
        {"render-video", document.string(), (scratch_ / "out/talk.mp4").string()},
    };
    // All at once: each spends the limit's processor time.
    std::vector<server::jobs::Child> children;
    for (const auto& args : commands) {
        auto child = server::jobs::Child::spawn(
            {.program = PELLIWARP_BINARY,
             .args = args,
             .stdin_mode = server::jobs::Stdio::null,
             .environment = {"TMPDIR=" + (scratch_ / "tmp").string(), "PELLIWARP_TEST_STALL_FRAME=1"}});
        ASSERT_TRUE(child) << child.error().message();
        children.push_back(std::move(*child));
    }
    // Waiting in the order of starting is enough: the children run side by side, so the loop takes
    // about as long as the slowest.
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(commands[i][0] + " " + commands[i][1]);
        auto completion = children[i].wait({.capture_stderr = true});
        ASSERT_TRUE(completion);
        // An ordinary failure with exit code 1, in contrast to the runs ended by a signal above.
        EXPECT_EQ(completion->status.code, 1);
        EXPECT_EQ(completion->stderr_bytes,
                  "error: frame 1 takes more than the limit of 5 s of processor time\n");
    }
    EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
    EXPECT_EQ(file_names(scratch_ / "out"), (std::set<std::string>{"talk.mp4", "talk.pdf"}));
    EXPECT_EQ(read_file(scratch_ / "out/talk.pdf"), "earlier pdf");
    EXPECT_EQ(read_file(scratch_ / "out/talk.mp4"), "earlier video");
    // The frames that were finished may remain here, without any unfinished hidden file.
    for (const char* dir : {"one", "eight"}) {
        for (const std::string& name : file_names(scratch_ / dir))
            EXPECT_FALSE(name.starts_with(".")) << name;
    }
}

// A write past the file-size limit fails the command with one line naming what failed; the earlier
// output stays and nothing of the run is left.
TEST_F(RenderCommandTest, WritesPastTheFileSizeLimitNameWhatFailed) {
    const fs::path document = write_document("doc.json", one_rect_document);
    fs::create_directories(scratch_ / "out");
    const std::string frames = (scratch_ / "out/frames").string();
    struct Case {
        std::string what;
        int blocks; // of the shell's 512 bytes: a frame takes a few hundred bytes, the video more than 1024
        std::vector<std::string> args;
        std::string error_start, error_end;
    };
    // With 0 blocks the first byte written to a file fails. With 2 blocks, 1024 bytes, the frames
    // still fit and the video does not. The temporary directory's name has a part that changes
    // from run to run, so the second case gives the text before and after it. In the third, an
    // ignored signal would be inherited through exec, so ffmpeg can only end by SIGXFSZ if the
    // signal has its default action again in that child.
    const Case cases[] = {
        {"a PNG frame",
         0,
         {"render-png", "-t", "1", document.string(), frames},
         "error: failed to write " + frames + "/frame0.png: File too large\n",
         ""},
        {"a video's frame",
         0,
         {"render-video", document.string(), (scratch_ / "out/talk.mp4").string()},
         "error: failed to write " + (scratch_ / "tmp/pelliwarp-video-").string(),
         ".png: File too large\n"},
        {"the video",
         2,
         {"render-video", document.string(), (scratch_ / "out/talk.mp4").string()},
         "error: ffmpeg failed: ended by SIGXFSZ (File size limit exceeded)\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, so that every run has an earlier output to keep.
        std::ofstream(scratch_ / "out/talk.mp4") << "earlier video";
        // $0 is the program and "$@" its arguments, appended below. The trap makes the program's
        // own writes fail with an error instead of ending it by the signal.
        std::vector<std::string> args = {
            "-c", "ulimit -f " + std::to_string(c.blocks) + "; trap '' XFSZ; exec \"$0\" \"$@\"",
            PELLIWARP_BINARY};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ::setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
        auto result =
            server::jobs::run({.program = "sh", .args = args, .stdin_mode = server::jobs::Stdio::null},
                              {.capture_stdout = true, .capture_stderr = true});
        ::unsetenv("TMPDIR");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status.code, 1);
        EXPECT_TRUE(result->stderr_bytes.starts_with(c.error_start)) << result->stderr_bytes;
        EXPECT_TRUE(result->stderr_bytes.ends_with(c.error_end)) << result->stderr_bytes;
        // Together with the start and end above, a single newline shows that the message is one
        // line with nothing after it.
        EXPECT_EQ(std::count(result->stderr_bytes.begin(), result->stderr_bytes.end(), '\n'), 1);
        EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
        EXPECT_EQ(read_file(scratch_ / "out/talk.mp4"), "earlier video");
        for (const std::string& name : file_names(scratch_ / "out"))
            EXPECT_FALSE(name.starts_with(".")) << name;
        // The PNG case creates this directory before its write fails, and the later cases find it
        // still there; it must hold no partial frame.
        if (fs::exists(frames)) {
            EXPECT_TRUE(fs::is_empty(frames));
        }
    }
}

// Names that read as network addresses are files to ffmpeg, on the way in (the frames, under a temporary
// directory so named) and on the way out: nothing reaches the address and the video is written where the
// path says.
TEST_F(RenderCommandTest, VideoPathsAreAlwaysFiles) {
    const fs::path document = write_document("doc.json", one_rect_document);
    // Non-blocking, so that the accept at the end returns at once when nobody has connected, which
    // is the outcome hoped for.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at zero, so the system picks a free one here; `getsockname` below reads it
    // back for the name.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Seen as a path, the name's double slash counts as one, so this makes a directory called
    // "tcp:" with another inside it named after the address and port.
    fs::create_directories(scratch_ / url);

    // The shell changes to the scratch directory first, so the address-like name works as a
    // relative path. It is used both as TMPDIR, where the frames go, and as the directory of the
    // output.
    auto result = server::jobs::run(
        {.program = "sh",
         .args = {"-c", "cd \"$1\" && TMPDIR=\"$2\" exec \"$0\" render-video doc.json \"$3\"",
                  PELLIWARP_BINARY, scratch_.string(), url, url + "/v.ts"},
         .stdin_mode = server::jobs::Stdio::null},
        {.capture_stdout = true, .capture_stderr = true});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status.code, 0) << result->stderr_bytes;
    EXPECT_TRUE(result->stdout_bytes.ends_with("video written to " + url + "/v.ts\n"))
        << result->stdout_bytes;
    EXPECT_GT(fs::file_size(scratch_ / url / "v.ts"), 0u);
    // The temporary frames were made in this same directory, so finding the video alone also shows
    // that they were removed.
    EXPECT_EQ(file_names(scratch_ / url), std::set<std::string>{"v.ts"});
    // Connections wait in the listener's queue, so one made at any time during the run would be
    // found now.
    const int connection = ::accept(listener, nullptr, nullptr);
    EXPECT_LT(connection, 0) << "ffmpeg connected to " << url;
    if (connection >= 0)
        ::close(connection);
    ::close(listener);
}

// Lines of the program's standard output that contain `text`.
int count_lines_with(const std::string& out, const std::string& text) {
    int count = 0;
    // Counts occurrences that do not overlap. This equals the number of lines because the callers
    // end `text` with a newline, so each line can match once. `text` must not be empty, or the
    // position would never advance.
    for (std::size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size())
        ++count;
    return count;
}

TEST_F(RenderCommandTest, PngFilesThroughTheProgram) {
    const fs::path document = write_document("doc.json", R"({"scenes":[{"name":"a","width":300,"height":200,
        "background":"#204080","frames":3,"children":[0],
        "nodes":[{"kind":"rect","x":8,"y":8,"w":20,"h":10,"fill":"#ff0000"}]}]})");
    const fs::path dir = scratch_ / "out";
    // Frame 1 is listed twice, so each "wrote" line is expected twice although a single pair of
    // files results.
    const auto result = run({"render-png", document.string(), dir.string(), "--frames", "1,1", "--write-tree",
                             "--target-resolution", "64x48", "-t", "4"});
    EXPECT_EQ(result.status.code, 0) << result.stderr_bytes;
    EXPECT_EQ(result.stderr_bytes, "");
    EXPECT_TRUE(result.stdout_bytes.ends_with("\nrendered 2 frame(s) to " + dir.string() + "\n"))
        << result.stdout_bytes;
    EXPECT_EQ(count_lines_with(result.stdout_bytes, "rendering frames count=2\n"), 1);
    EXPECT_EQ(count_lines_with(result.stdout_bytes, "wrote " + (dir / "frame1.png").string() + " frame=1\n"),
              2);
    EXPECT_EQ(count_lines_with(result.stdout_bytes, "wrote " + (dir / "frame1.json").string() + " frame=1\n"),
              2);
    EXPECT_EQ(file_names(dir), (std::set<std::string>{"frame1.png", "frame1.json"}));
    EXPECT_EQ(png_size(read_file(dir / "frame1.png")), std::make_pair(64u, 48u));
    const std::string tree = read_file(dir / "frame1.json");
    // The target resolution shapes the picture alone: the tree still gives the document's 300 by
    // 200.
    EXPECT_TRUE(tree.starts_with(R"({"width":300.0,"height":200.0,"fill_color":"#204080",)")) << tree;
    EXPECT_EQ(tree.find('\n'), std::string::npos);
}

TEST_F(RenderCommandTest, OutputBytesDependOnlyOnTheDocument) {
    // Text of several fonts, sizes and colours (wrapped, highlighted, moving between sub-pixel positions),
    // an image and shapes: every frame's file must be the same bytes whatever the number of workers, the
    // order in which frames are taken and what the workers drew or encoded before.
    const fs::path document = write_document("doc.json", R"({"version":1,"scenes":[{"name":"a",
        "width":480,"height":270,"background":"#10131a","frames":6,"children":[0,2,4,5],
        "nodes":[
        {"kind":"text","x":{"k":[[0,12],[5,31.37]]},"y":10.25,"wrap":440,"font_size":19,"fill":"#d8e1f0",
         "children":[1]},
        {"kind":"tspan","text":"Every frame of this scene is evaluated from keyframes with eases, laid out and drawn to a PNG file; the quick brown fox jumps over the lazy dog 0123456789 times."},
        {"kind":"text","x":20.6,"y":{"k":[[0,150],[5,161.9]]},"font":"monospace","font_size":15,
         "sh_language":"Python","sh_theme":"base16-ocean.dark","children":[3]},
        {"kind":"tspan","text":"scene.add(Rect(w=120, h=120)) # eeeeeeee"},
        {"kind":"ellipse","x":{"k":[[0,20],[5,400]]},"y":200,"w":40,"h":40,"fill":"#ef476f",
         "stroke":"#ffffff","stroke_width":3},
        {"kind":"rect","x":300,"y":190,"w":120,"h":60,"radius":12,"rotation":{"k":[[0,0],[5,40]]},
         "fill":["gradient",[[0,"#1d2433"],[1,"#5fb4ff"]],90]}
        ]}]})");
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    // The second case reverses the order across three workers. The third draws frames 2 and 0
    // twice on one worker, so the files left at the end come from a worker that has already drawn
    // and encoded other frames.
    const Case cases[] = {
        {"one worker", {"-t", "1"}},
        {"three workers, last frame first", {"-t", "3", "--frames", "5,4,3,2,1,0"}},
        {"one worker, frames out of order and again", {"-t", "1", "--frames", "3,0,5,1,4,2,2,0"}},
    };
    std::vector<std::string> reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = scratch_ / c.name;
        std::vector<std::string> args{"render-png", document.string(), dir.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto result = run(args);
        ASSERT_EQ(result.status.code, 0) << result.stderr_bytes;
        for (int frame = 0; frame < 6; ++frame) {
            SCOPED_TRACE(frame);
            const std::string bytes = read_file(dir / ("frame" + std::to_string(frame) + ".png"));
            EXPECT_EQ(png_size(bytes), std::make_pair(480u, 270u));
            // The first case fills the reference, one entry a frame in order; the later cases are
            // compared with it.
            if (reference.size() <= std::size_t(frame))
                reference.push_back(bytes);
            else
                EXPECT_TRUE(bytes == reference[frame]) << "the file differs from the first run's";
        }
    }

    // The same frames as PDF pages: the same bytes whatever the number of workers, and nothing in them
    // that comes from the clock.
    std::optional<std::string> first_pdf;
    // The worker count is given through the variable here, while the PNG runs above use the
    // option.
    for (const char* workers : {"1", "3"}) {
        SCOPED_TRACE(workers);
        const fs::path output = scratch_ / (std::string("pages-") + workers + ".pdf");
        ::setenv("PELLIWARP_RENDER_THREADS", workers, 1);
        const auto result = run({"render-pdf", document.string(), output.string()});
        ::unsetenv("PELLIWARP_RENDER_THREADS");
        ASSERT_EQ(result.status.code, 0) << result.stderr_bytes;
        const std::string pdf = read_file(output);
        // A creation or change date would make two runs of the same document differ.
        EXPECT_EQ(pdf.find("/CreationDate"), std::string::npos);
        EXPECT_EQ(pdf.find("/ModDate"), std::string::npos);
        if (!first_pdf)
            first_pdf = pdf;
        else
            EXPECT_TRUE(pdf == *first_pdf) << "the document differs from the first run's";
    }
}

TEST_F(RenderCommandTest, VideoThroughFfmpeg) {
    const fs::path document = write_document("doc.json", one_rect_document);
    const fs::path output = scratch_ / "a/b/out.mp4"; // a and a/b are made after the frames
    const auto result = run({"render-video", document.string(), output.string(), "--fps", "10"});
    EXPECT_EQ(result.status.code, 0) << result.stderr_bytes;
    EXPECT_TRUE(result.stdout_bytes.ends_with("video written to " + output.string() + "\n"))
        << result.stdout_bytes;
    // The contents of the video are left unchecked; a file that is not empty, the closing message
    // and a clean temporary directory are what counts here.
    EXPECT_GT(fs::file_size(output), 0u);
    EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
}

TEST_F(RenderCommandTest, PdfPagesThroughTheProgram) {
    // Two scenes of 10 and 5 frames, each page as wide as its frame number plus one.
    const fs::path document = write_document("doc.json", R"({"scenes":[
        {"name":"a","width":{"k":[[0,1],[9,10,"linear"]]},"height":20,"background":"#ffffff","frames":10},
        {"name":"b","width":{"k":[[0,11],[4,15,"linear"]]},"height":20,"background":"#000000","frames":5}]})");
    struct Case {
        std::vector<std::string> frames;
        fs::path output;
        std::string out;                // standard output's last line
        std::vector<std::string> sizes; // page widths in points, in page order
    };
    // Repeated --frames options add up to one list, so 3, 3 and 1 give widths 4, 4 and 2. Without
    // the option the second scene follows the first: its widths run from 11 to 15 over its own
    // frames 0 to 4, which makes 15 pages in all.
    const Case cases[] = {
        {{"--frames", "3,3", "--frames", "1"},
         scratch_ / "a.pdf",
         "rendered 3 frame(s) to PDF at ",
         {"4", "4", "2"}},
        {{},
         scratch_ / "b.pdf",
         "rendered 15 frame(s) to PDF at ",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.string());
        std::vector<std::string> args{"render-pdf", document.string(), c.output.string()};
        args.insert(args.end(), c.frames.begin(), c.frames.end());
        const auto result = run(args);
        EXPECT_EQ(result.status.code, 0) << result.stderr_bytes;
        EXPECT_TRUE(result.stdout_bytes.ends_with(c.out + c.output.string() + "\n")) << result.stdout_bytes;
        // A last page of 99 lies beyond either document, so pdfinfo prints a size line for every
        // page there is.
        auto info = server::jobs::run({"pdfinfo", {"-f", "1", "-l", "99", c.output.string()}},
                                      {.capture_stdout = true});
        ASSERT_TRUE(info && info->status.success());
        // Lines "Page    1 size:  4 x 20 pts".
        std::vector<std::string> widths;
        std::istringstream lines(info->stdout_bytes);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string page, number, size, width;
            // The fourth word of such a line is the width. pdfinfo's other lines fail the check on
            // the first and third words.
            if (words >> page >> number >> size >> width && page == "Page" && size == "size:")
                widths.push_back(width);
        }
        EXPECT_EQ(widths, c.sizes);
    }

    const auto missing = run({"render-pdf", document.string(), (scratch_ / "missing/c.pdf").string()});
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_EQ(missing.stderr_bytes, "error: failed to write " + (scratch_ / "missing/c.pdf").string() +
                                        ": No such file or directory\n");
}

// A page of a PDF rasterised by pdftoppm at 72 dpi: RGB bytes, row after row.
struct Raster {
    // Three bytes a pixel without padding between rows, so pixel (x, y) starts at (y * width + x)
    // * 3.
    int width = 0, height = 0;
    std::string rgb;
};

// `page` counts from 1. With -singlefile the tool writes to `prefix` plus ".ppm" without a page
// number, so a second call with the same prefix replaces the first picture. At 72 dpi one point of
// the page is one pixel.
Raster rasterise(const fs::path& pdf, int page, const fs::path& prefix) {
    const auto done = server::jobs::run({"pdftoppm",
                                         {"-r", "72", "-f", std::to_string(page), "-l", std::to_string(page),
                                          "-singlefile", pdf.string(), prefix.string()}},
                                        {});
    EXPECT_TRUE(done && done->status.success()) << pdf;
    // Binary PPM: "P6", width, height, 255, each followed by one whitespace byte, then the pixels.
    std::istringstream file(read_file(prefix.string() + ".ppm"));
    std::string magic;
    int depth = 0;
    Raster raster;
    file >> magic >> raster.width >> raster.height >> depth;
    // Takes exactly the one whitespace byte after the depth. Pixel bytes can have the value of a
    // space or newline, so skipping whitespace here would lose pixels; the buffer iterator below
    // reads them unformatted.
    file.get();
    raster.rgb.assign(std::istreambuf_iterator<char>(file), {});
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(raster.rgb.size(), std::size_t(raster.width) * raster.height * 3);
    return raster;
}

// Pixels of `a` that no pixel of `b` within one pixel matches to `tolerance` in every channel: an edge
// that anti-aliasing moves by part of a pixel still matches its neighbour.
int unmatched_pixels(const Raster& a, const Raster& b, int tolerance) {
    // Channels go through unsigned char, so differences are taken between values from 0 to 255.
    const auto at = [](const Raster& r, int x, int y, int channel) {
        return static_cast<int>(
            static_cast<unsigned char>(r.rgb[(std::size_t(y) * r.width + x) * 3 + channel]));
    };
    // The measure is one-sided: it finds what `a` has and `b` lacks, so callers that want equality
    // ask in both directions.
    int unmatched = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            bool matched = false;
            for (int dy = -1; dy <= 1 && !matched; ++dy) {
                for (int dx = -1; dx <= 1 && !matched; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    // Neighbours outside `b` are skipped, so a pixel of `a` with no neighbour
                    // inside `b` counts as unmatched.
                    if (nx < 0 || ny < 0 || nx >= b.width || ny >= b.height)
                        continue;
                    // Starts as a match and is cleared by the first channel that differs too much.
                    // All three channels must fit the same neighbour; the loops stop at the first
                    // one that does.
                    matched = true;
                    for (int c = 0; c < 3; ++c)
                        matched = matched && std::abs(at(a, x, y, c) - at(b, nx, ny, c)) <= tolerance;
                }
            }
            unmatched += matched ? 0 : 1;
        }
    }
    return unmatched;
}

// Pixels darker than mid-grey in every channel, in RGB bytes row after row.
int ink(const std::string& rgb) {
    int dark = 0;
    // A missing pixel or a cut-off one at the end is not read, and an empty string has no ink.
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        dark += static_cast<unsigned char>(rgb[i]) < 128 && static_cast<unsigned char>(rgb[i + 1]) < 128 &&
                static_cast<unsigned char>(rgb[i + 2]) < 128;
    return dark;
}

// Returns an empty string when the file cannot be opened, so its ink counts as 0 and the caller's
// minimum fails as well.
std::string png_rgb(const fs::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::string rgb;
    if (!png_image_begin_read_from_file(&image, file.c_str())) {
        ADD_FAILURE() << file << ": " << image.message;
        return rgb;
    }
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
        ADD_FAILURE() << image.message;
    return rgb;
}

TEST_F(RenderCommandTest, PdfTextFirstDrawnPartlyOffThePageKeepsEveryGlyphLater) {
    // A line first painted partly off the page (or a page too narrow for it) and painted again further in
    // on a later page: the last page must show the whole line, with the ink of the PNG frame.
    const std::string line =
        R"({"kind":"tspan","text":"the quick brown fox jumps over the lazy dog and keeps on running"})";
    struct Case {
        const char* name;
        int frames;
        std::string text;  // the text node's own fields
        std::string scene; // the scene's fields beside its size
    };
    // In each case the last frame has the whole line on the page, while an earlier one cuts it off
    // by position, scale, page width or rotation; the camera case moves the view instead of the
    // text.
    const Case cases[] = {
        {"sliding in over 2 frames", 2, R"("x":{"k":[[0,-200],[1,10,"linear"]]})", R"("width":400)"},
        {"sliding in over 6 frames with an ease", 6, R"("x":{"k":[[0,-300],[5,10,"in_out"]]})",
         R"("width":400)"},
        {"scaled down", 2,
         R"("x":10,"scale_x":{"k":[[0,3],[1,1,"linear"]]},"scale_y":{"k":[[0,3],[1,1,"linear"]]})",
         R"("width":400)"},
        {"a narrow page, then a wide one", 2, R"("x":10)", R"("width":{"k":[[0,150],[1,400,"linear"]]})"},
        {"rotated", 2, R"("x":10,"rotation":{"k":[[0,40],[1,0,"linear"]]})", R"("width":400)"},
        {"a camera pan", 2, R"("x":10)", R"("width":400,"camera_x":{"k":[[0,0],[1,200,"linear"]]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The doubled braces are fmt's way of writing one brace; the single pairs take the scene's
        // fields, the frame count, the text's fields and the line, in that order.
        const fs::path document =
            write_document("slide.json", fmt::format(R"({{"version":1,"scenes":[{{"name":"a",{},"height":100,
            "background":"#ffffff","frames":{},"children":[0],"nodes":[
            {{"kind":"text",{},"y":20,"font_size":20,"fill":"#000000","children":[1]}},{}]}}]}})",
                                                     c.scene, c.frames, c.text, line));
        const fs::path frames = scratch_ / "frames";
        // The cases have 2 or 6 frames, so files of a longer case would otherwise stay among those
        // of a shorter one.
        fs::remove_all(frames);
        const auto png = run({"render-png", document.string(), frames.string()});
        ASSERT_EQ(png.status.code, 0) << png.stderr_bytes;
        const auto pdf = run({"render-pdf", document.string(), (scratch_ / "slide.pdf").string()});
        ASSERT_EQ(pdf.status.code, 0) << pdf.stderr_bytes;
        // Frame numbers start at 0 and PDF pages at 1, so the last frame is c.frames - 1 here and
        // the same picture is page c.frames below.
        const int frame_ink = ink(png_rgb(frames / fmt::format("frame{}.png", c.frames - 1)));
        const int page_ink = ink(rasterise(scratch_ / "slide.pdf", c.frames, scratch_ / "page").rgb);
        // Keeps two blank pictures from passing as equal.
        EXPECT_GT(frame_ink, 1000);
        // The two renderers smooth edges differently, so 5 percent is allowed: a frame with 2000
        // dark pixels accepts a page with 1900 to 2100. A line with missing glyphs falls below
        // that.
        EXPECT_NEAR(page_ink, frame_ink, frame_ink * 0.05);
    }
}

TEST_F(RenderCommandTest, PdfTextLooksAsInTheReference) {
    // Text of every kind the PDF draws (spans in colours, translucent, stroked, underlined, struck through;
    // highlighted code; a partial reveal; a rotated, scaled text in a translucent group), moving over three
    // pages; the reference holds the same pages with every glyph painted on its own.
    const fs::path fixtures = PELLIWARP_FIXTURES;
    const fs::path output = scratch_ / "text.pdf";
    const auto result = run({"render-pdf", (fixtures / "pdf_text.json").string(), output.string()});
    ASSERT_EQ(result.status.code, 0) << result.stderr_bytes;
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        // The two rasters use different prefixes, so neither overwrites the other's file.
        const Raster drawn = rasterise(output, page, scratch_ / "drawn");
        const Raster reference = rasterise(fixtures / "pdf_text_reference.pdf", page, scratch_ / "reference");
        // Equal sizes come first; otherwise the counts below would mix a wrong page size with
        // wrong drawing.
        ASSERT_EQ(drawn.width, reference.width);
        ASSERT_EQ(drawn.height, reference.height);
        // The first count finds marks that the reference lacks, the second finds marks of the
        // reference that are missing here. A channel may differ by up to 8 of 255.
        EXPECT_EQ(unmatched_pixels(drawn, reference, 8), 0);
        EXPECT_EQ(unmatched_pixels(reference, drawn, 8), 0);
    }
}

} // namespace
