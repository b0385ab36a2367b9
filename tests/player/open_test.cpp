// Start-up's frame numbering, the frame cache cycles and the play state.

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <thread>

#include "common/eventually.hpp"
#include "common/limited_child.hpp"
#include "player/create.hpp"
#include "player/frame_cache.hpp"
#include "player/open.hpp"
#include "player/playback.hpp"
#include "player/timeline.hpp"
#include "player_fixtures.hpp"
#include "support/memory_budget.hpp"

namespace {

using namespace player_fixtures;
using player::open::CacheRequest;
using player::open::FrameCache;
using Frames = std::vector<std::uint32_t>;

// An unordered_set iterates in an unspecified order, so the contents are copied and sorted before
// they are compared with a literal list.
Frames sorted(const std::unordered_set<std::uint32_t>& set) {
    Frames out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

// The numbering runs through the documents in list order: the first takes 30 + 0 global frames,
// the second the next 20, 50 together.
TEST(Timeline, GlobalNumberingSegmentsCuesAndStops) {
    // Two documents: scenes of 30 (flow, cue 10) and 0 frames, then one of 20 frames (no flow).
    std::vector<engine::animdef::AnimationDef> animations;
    animations.push_back(load(document({scene_json(30, "[10]", true), scene_json(0, "[]", false)})));
    animations.push_back(load(document({scene_json(20, "[0, 5]", false)})));
    const auto timeline = player::open::build_timeline(animations).value();

    ASSERT_EQ(timeline.frame_index.size(), 50u);
    struct Case {
        std::uint32_t global;
        std::size_t document;
        std::uint32_t frame;
    };
    // The samples sit on both sides of the seam between the documents: 29 is the last frame of
    // document 0, and 30 starts again at frame 0 of document 1. The last global frame, 49, is 30 +
    // 19.
    for (const auto& c : std::vector<Case>{{0, 0, 0}, {29, 0, 29}, {30, 1, 0}, {49, 1, 19}}) {
        SCOPED_TRACE(c.global);
        EXPECT_EQ(timeline.frame_index[c.global].document, c.document);
        EXPECT_EQ(timeline.frame_index[c.global].frame, c.frame);
    }
    // Each scene gets a segment, also the one with no frames. That one starts at 30 like the scene
    // after it, so a start alone does not identify a segment.
    ASSERT_EQ(timeline.segments.size(), 3u);
    EXPECT_EQ(timeline.segments[0].start, 0u);
    EXPECT_EQ(timeline.segments[1].start, 30u);
    EXPECT_EQ(timeline.segments[1].frame_count, 0u);
    EXPECT_EQ(timeline.segments[2].start, 30u);
    // A segment keeps its cues relative to its own scene; only the timeline's cue set below has
    // the start added, so 5 becomes 30 + 5 = 35.
    EXPECT_EQ(timeline.segments[2].cue_frames, (Frames{0, 5}));
    // The second document's cue at 0 lands on its first global frame; the 0-frame scene adds no stop.
    EXPECT_EQ(sorted(timeline.cue_frames), (Frames{10, 30, 35}));
    // A scene without flow stops on its last frame, here 30 + 20 - 1 = 49. The first scene flows,
    // so 29 is not a stop.
    EXPECT_EQ(sorted(timeline.stop_frames), (Frames{49}));
}

// A presentation of billions of frames costs memory by its documents and scenes, not by its frames; one
// that does not fit a 32-bit frame number is refused. Run under a memory limit: a numbering that held an
// entry per frame would need tens of gigabytes.
TEST(Timeline, HugeFrameCountsCostNoMemory) {
    // The count is 64 bits wide so that it reaches the JSON text unchanged. The doubled braces are
    // fmt's escape for single ones.
    const auto huge = [](std::uint64_t frames, std::string cues = "[]") {
        return fmt::format(R"({{"scenes": [{{"name": "s", "width": 64, "height": 48, "background": "#000000",
            "frames": {}, "cues": {}, "nodes": [], "children": []}}]}})",
                           frames, cues);
    };
    struct Case {
        std::vector<std::string> documents;
        std::string expected;
    };
    // The first two cases fill the limit exactly and the last passes it by one frame. In the
    // second, the one-frame scene starts at 4294967294: its cue 0 lands there, while cue 5 lies
    // past its end and is not counted, which leaves 1 cue. Neither scene flows, so each adds a
    // stop. In the third, 3,000,000,000 twice is more than 32 bits can hold.
    const std::vector<Case> cases = {
        {{huge(4294967295, "[7, 4294967294]")}, "4294967295 frames, last (0, 4294967294), 2 cues, 1 stops"},
        {{huge(4294967294), huge(1, "[0, 5]")}, "4294967295 frames, last (1, 0), 1 cues, 2 stops"},
        {{huge(3'000'000'000), huge(3'000'000'000)}, "package has more than 4294967295 frames"},
        {{huge(4294967295), huge(1)}, "package has more than 4294967295 frames"},
    };
    for (const auto& c : cases) {
        // The lambda runs in a child process limited to 256 MiB, and the string it returns comes
        // back as the output. Its error branch gives the message itself, so accepted and refused
        // cases are compared in the same way.
        const auto result = test_common::run_limited({.memory = 256 << 20}, [&] {
            std::vector<engine::animdef::AnimationDef> animations;
            for (const auto& text : c.documents)
                animations.push_back(load(text));
            const auto timeline = player::open::build_timeline(animations);
            if (!timeline)
                return timeline.error().message();
            // The subtraction fits 32 bits because a built timeline has at most 4294967295 frames;
            // the largest index is then 4294967294. Looking up that last frame also exercises the
            // index at its far end.
            const std::uint32_t last = timeline->frame_index.size() - 1;
            const auto ref = timeline->frame_index[last];
            return fmt::format("{} frames, last ({}, {}), {} cues, {} stops", timeline->frame_index.size(),
                               ref.document, ref.frame, timeline->cue_frames.size(),
                               timeline->stop_frames.size());
        });
        // A child stopped by the memory limit returns no useful text, so its status is checked as
        // well and the signal is reported.
        EXPECT_EQ(result.status, 0) << "signal " << result.signal;
        EXPECT_EQ(result.output, c.expected);
    }
}

TEST(OpenPlayer, StartUpFailuresLeaveNoTemporaryDirectory) {
    // Node 1, the child of the path, is a rect where a path command is expected. Writing the
    // package still succeeds, as the assertion on create_package below requires, so the error
    // first shows when open_player builds the frame.
    const std::string bad_first_frame = R"({"scenes": [{"name": "s", "width": 64, "height": 48,
        "background": "#000000", "frames": 5, "nodes": [{"kind": "path", "children": [1]},
        {"kind": "rect", "start": 90}], "children": [0]}]})";
    struct Case {
        std::string document;
        std::string error;
    };
    // The first case has two valid scenes of 0 frames each: only the sum over the whole package
    // shows that there is nothing to play.
    const std::vector<Case> cases = {
        {document({scene_json(0), scene_json(0)}), "package has no frames to play"},
        {bad_first_frame, "expected path command node, got NodeId(1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        const auto doc = dir.path() / "doc.json";
        std::ofstream(doc) << c.document;
        const auto package = dir.path() / "p.pwpkg";
        // The package is written before TMPDIR is redirected, so whatever is found in tmp
        // afterwards was left by open_player.
        ASSERT_TRUE(player::create::create_package({doc}, 30, package));
        const std::string tmp = (dir.path() / "tmp").string();
        std::filesystem::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        auto played = player::open::open_player(package, 30, 30, false, PELLIWARP_BINARY);
        ::unsetenv("TMPDIR");
        // TMPDIR is already unset here. A failed assertion returns from the test at once and would
        // otherwise leave the variable pointing at this case's directory.
        ASSERT_FALSE(played);
        EXPECT_EQ(played.error().message(), c.error);
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
}

// What the phase hook does in the case under test: signal the process at one phase (and, to end the loop
// before that phase, close the window when they open).
struct SignalAt {
    player::open::StartPhase phase;
    int signal;
    // Needed for a phase that comes after the loop: the loop has to be ended by something other
    // than the signal under test.
    bool close_first;
};
// The hook is a plain function that receives only the phase, so the test passes it the current
// case through this variable. It must be set before open_player is called.
SignalAt signal_at{};

// Runs inside open_player, at each phase it reports. With close_first set, a quit event is queued
// once the windows are open, so the loop ends by itself and the run reaches LoopEnded, where the
// signal is then raised.
void signal_at_phase(player::open::StartPhase phase) {
    if (phase == player::open::StartPhase::WindowsOpen && signal_at.close_first) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }
    if (phase == signal_at.phase)
        ::raise(signal_at.signal);
}

// A signal caught at any moment of the run, from the first file made to the last removed, ends it through
// the whole teardown: before the windows open start-up fails with the signal's name, later the loop ends as
// on a close request; nothing is lost between phases and the dispositions are put back.
TEST(OpenPlayer, ASignalInAnyPhaseEndsTheRunCleanly) {
    using player::open::StartPhase;
    // One signal at one phase, with the outcome open_player has to report for it.
    struct Case {
        StartPhase phase;
        int signal;
        std::string error; // empty: the run succeeds
        bool close_first = false;
    };
    // The first five phases come before the windows open, so the run fails with the signal's name.
    // From WindowsOpen on, the same signals count as a normal end and the error stays empty. Only
    // the LoopEnded case sets close_first, because its signal comes too late to end the loop.
    const std::vector<Case> cases = {
        {StartPhase::Loaded, SIGINT, "interrupted by SIGINT"},
        {StartPhase::FirstFrame, SIGTERM, "interrupted by SIGTERM"},
        {StartPhase::Timeline, SIGHUP, "interrupted by SIGHUP"},
        {StartPhase::CacheStarted, SIGINT, "interrupted by SIGINT"},
        {StartPhase::LoopCreated, SIGHUP, "interrupted by SIGHUP"},
        {StartPhase::WindowsOpen, SIGTERM, ""},
        {StartPhase::LoopEnded, SIGINT, "", true},
    };
    // The package and the temporary directory are shared by all cases, so a leftover from one run
    // would also be seen by the checks of the following ones.
    TempDir dir;
    const auto doc = dir.path() / "doc.json";
    std::ofstream(doc) << document({scene_json(30)});
    const auto package = dir.path() / "p.pwpkg";
    ASSERT_TRUE(player::create::create_package({doc}, 30, package));
    const std::string tmp = (dir.path() / "tmp").string();
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    ::setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
    // The hook is global to the process and stays installed until it is replaced, so it is cleared
    // after the loop; otherwise later calls of open_player in this process would raise signals
    // too.
    player::open::set_phase_hook(signal_at_phase);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        signal_at = {c.phase, c.signal, c.close_first};
        // The dispositions are read again for each case, since the requirement is that each run
        // puts back what it found. Passing a null new action makes sigaction only report the
        // current one.
        struct sigaction before[3];
        for (int i = 0; i < 3; ++i)
            ::sigaction(std::array{SIGINT, SIGTERM, SIGHUP}[i], nullptr, &before[i]);
        // The signal is raised in the test process itself. Without a handler installed by
        // open_player at that phase, its default action would end the whole test program.
        const auto played = player::open::open_player(package, 5, 5, false, PELLIWARP_BINARY);
        // The error message is streamed only when the expectation fails, so a successful result is
        // never asked for its error.
        if (c.error.empty())
            EXPECT_TRUE(played) << played.error().message();
        else
            EXPECT_EQ(played ? "success" : played.error().message(), c.error);
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
        for (int i = 0; i < 3; ++i) {
            struct sigaction after {};
            ::sigaction(std::array{SIGINT, SIGTERM, SIGHUP}[i], nullptr, &after);
            // The index in the failure message tells the signal: 0 is SIGINT, 1 SIGTERM and 2
            // SIGHUP, the same order as in the loop that filled before.
            EXPECT_EQ(after.sa_handler, before[i].sa_handler) << i;
        }
    }
    player::open::set_phase_hook(nullptr);
    ::unsetenv("SDL_VIDEODRIVER");
    ::unsetenv("SDL_FRAMEBUFFER_ACCELERATION");
    ::unsetenv("TMPDIR");
}

// Builds a cache by hand, without rendering. Its 4 × 3 size is the one the requests in the next
// test carry, and each buffer has the 4 * 3 = 12 pixels that belong to it.
FrameCache cache_holding(const Frames& frames) {
    FrameCache cache;
    cache.width = 4;
    cache.height = 3;
    for (const auto f : frames)
        cache.frames[f] = player::open::FrameBuffer(12);
    return cache;
}

Frames range(std::uint32_t from, std::uint32_t to) { // inclusive, either direction
    // The downward loop tests f before it decrements it, so it can include 0 without wrapping
    // below it. For range(2, 0), f starts at 3 and the pushed values are 2, 1, 0; the next test, 0
    // > 0, ends it.
    Frames out;
    if (from <= to)
        for (std::uint32_t f = from; f <= to; ++f)
            out.push_back(f);
    else
        for (std::uint32_t f = from + 1; f-- > to;)
            out.push_back(f);
    return out;
}

// The first list is taken by value, so the caller's copy is left alone while this one is extended.
Frames concat(Frames a, const Frames& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// missing_frames gives the order in which a cycle renders: first the frames ahead in the direction
// of play, then those behind, with both parts running in that direction. The request holds the
// current frame, the width, the height and whether play goes forward.
TEST(FrameCache, MissingFramesInPlayingOrder) {
    struct Case {
        std::string label;
        Frames held;
        CacheRequest request;
        std::uint32_t total, lookahead, lookback;
        Frames expected;
    };
    // In "after a forward cycle" the current frame moves from 50 to 51, so the window becomes 52
    // to 81 and 21 to 50. All of it is held but 81, which is new, and 50, which was the current
    // frame before. The current frame is never listed, so "complete" is empty although 5 is not
    // held. At either end of the presentation the side ahead is empty and only the frames behind
    // remain.
    const std::vector<Case> cases = {
        {"forward", {}, {50, 4, 3, true}, 100, 30, 30, concat(range(51, 80), range(20, 49))},
        {"backward", {}, {50, 4, 3, false}, 100, 30, 30, concat(range(49, 20), range(80, 51))},
        {"after a forward cycle",
         concat(range(20, 49), range(51, 80)),
         {51, 4, 3, true},
         100,
         30,
         30,
         {81, 50}},
        {"frame 0 backward", {}, {0, 4, 3, false}, 10, 5, 5, range(5, 1)},
        {"last frame forward", {}, {9, 4, 3, true}, 10, 5, 5, range(4, 8)},
        {"no window", {}, {5, 4, 3, true}, 10, 0, 0, {}},
        {"complete", concat(range(0, 4), range(6, 9)), {5, 4, 3, true}, 10, 9, 9, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The lists are compared unsorted, because their order is the behaviour under test.
        EXPECT_EQ(
            player::open::missing_frames(cache_holding(c.held), c.request, c.total, c.lookahead, c.lookback),
            c.expected);
    }
}

// The calls below build on one another: each cycle starts from the cache the previous one left, so
// their order matters.
TEST(FrameCache, CyclesRenderEvictAndFollowTheSize) {
    std::vector<engine::animdef::AnimationDef> animations;
    animations.push_back(load(document({scene_json(10, "[]", false, "[]", "#ff0000")})));
    const auto timeline = player::open::build_timeline(animations).value();
    player::open::SharedFrameCache shared;
    support::Executor pool(2);
    // With false the cycle renders to its end, whatever the name suggests; the same flag set to
    // true makes a build give up, as the test of stopping shows.
    const std::atomic<bool> keep_going{false};
    // The budget argument is left at its default here, so only lookahead and lookback shape the
    // window.
    auto serve = [&](CacheRequest request, std::uint32_t ahead, std::uint32_t back) {
        player::open::serve_cache_request(request, shared, animations, timeline.frame_index, ahead, back,
                                          pool, keep_going);
    };
    // The keys are read without taking the cache's lock. That works because the cycles here run
    // inside serve and have returned by then.
    auto held = [&] {
        Frames out;
        for (const auto& [f, pixels] : shared.cache.frames)
            out.push_back(f);
        std::sort(out.begin(), out.end());
        return out;
    };

    // Two frames ahead of 5 are 6 and 7, and one behind is 4. Frame 5 itself is not rendered by
    // the cycle.
    serve({5, 8, 6, true}, 2, 1);
    EXPECT_EQ(held(), (Frames{4, 6, 7}));
    EXPECT_EQ(shared.cache.width, 8u);
    // 8 * 6 = 48 pixels. The last pixel of each is checked because the red background has to reach
    // the far corner.
    for (const auto& [f, pixels] : shared.cache.frames) {
        ASSERT_EQ(pixels.size(), 48u);
        EXPECT_EQ(pixels.back(), 0xFF0000u) << f;
    }
    // A complete window changes nothing, not even entries outside it.
    shared.cache.frames[0] = player::open::FrameBuffer(48);
    // The window is now only 4 and 6, and both are held. With nothing to render the cycle does not
    // evict, so 7 and the planted 0 stay.
    serve({5, 8, 6, true}, 1, 1);
    EXPECT_EQ(held(), (Frames{0, 4, 6, 7}));
    // A cycle that renders evicts what left the window.
    serve({6, 8, 6, true}, 2, 1);
    // The window around 6 is 5, 7 and 8, of which 5 and 8 are rendered. Frames 0 and 4 fall
    // outside and go, while 6, held from before, stays although it is the current frame.
    EXPECT_EQ(held(), (Frames{5, 6, 7, 8}));
    // A new size empties the cache first.
    serve({6, 4, 3, true}, 1, 0);
    EXPECT_EQ(held(), (Frames{7}));
    // Frame 7 was also held at the old size with 48 pixels; 4 * 3 = 12 shows that this is a new
    // rendering and not the old entry.
    EXPECT_EQ(shared.cache.frames.at(7).size(), 12u);
    // Zero sizes do nothing.
    serve({6, 0, 3, true}, 5, 5);
    // A zero width differs from the cached width too, yet the request is dropped before the cache
    // is emptied for a new size.
    EXPECT_EQ(held(), (Frames{7}));
}

// The window a cycle keeps is bounded by the frames there are and by the memory its frames take, whatever
// lookahead and lookback ask for; the side ahead is served first.
TEST(FrameCache, WindowBoundedByTheFramesAndTheBudget) {
    using player::open::CacheSpan;
    // The largest 32-bit value: added to a current frame it would wrap around unless the span is
    // limited first.
    constexpr std::uint32_t all = 4294967295;
    struct Case {
        std::uint32_t total;
        std::uint64_t frame_bytes;
        std::uint32_t lookahead, lookback;
        std::uint64_t budget;
        CacheSpan expected;
    };
    // One frame of the budget is set aside for the current one. With 50,000 bytes and 1000 per
    // frame there is room for 50, so 49 are left to share: 40 ahead leaves 9 behind, and 600 ahead
    // takes all 49. In the last case 4294967296 / 1,000,000 gives 4294 frames, so 4293 ahead.
    // Without pressure from the budget each side is limited to total - 1, hence 99 of 100 and 0 of
    // 1.
    const std::vector<Case> cases = {
        {100, 4, all, all, 1ull << 40, {99, 99}},
        {1, 4, all, all, 1ull << 40, {0, 0}},
        {1000, 1000, 10, 30, 50'000, {10, 30}}, // 50 frames: 41 asked for
        {1000, 1000, 40, 30, 50'000, {40, 9}},  // 71 asked for: ahead first
        {1000, 1000, 600, 100, 50'000, {49, 0}},
        {1000, 1000, 5, 5, 999, {0, 0}}, // not even one frame: the current one is drawn directly
        {50'000'000, 1'000'000, 50'000'000, 0, 4ull << 30, {4293, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << " " << c.lookahead << " " << c.budget);
        EXPECT_EQ(player::open::bounded_span(c.total, c.frame_bytes, c.lookahead, c.lookback, c.budget),
                  c.expected);
    }

    // A cycle asked for every frame there is, under a budget of three 8 × 6 frames.
    std::vector<engine::animdef::AnimationDef> animations;
    animations.push_back(load(document({scene_json(10)})));
    const auto timeline = player::open::build_timeline(animations).value();
    player::open::SharedFrameCache shared;
    support::Executor pool(1);
    const std::atomic<bool> keep_going{false};
    // A frame takes 8 * 6 * 4 = 192 bytes and the budget is 576, so three fit. One is set aside
    // for frame 5 and the other two go ahead, to 6 and 7.
    player::open::serve_cache_request({5, 8, 6, true}, shared, animations, timeline.frame_index, all, all,
                                      pool, keep_going, 3 * 8 * 6 * 4);
    Frames held;
    for (const auto& [f, pixels] : shared.cache.frames)
        held.push_back(f);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (Frames{6, 7}));
    // The default budget has room for the whole presentation, so the same request now fills the
    // cache with all 10 frames but the current one.
    player::open::serve_cache_request({5, 8, 6, true}, shared, animations, timeline.frame_index, all, all,
                                      pool, keep_going);
    EXPECT_EQ(shared.cache.frames.size(), 9u);
}

// Goes through the channel and run_cache_thread instead of calling serve_cache_request directly,
// with a real thread that ends on its own.
TEST(FrameCache, ThreadServesTheNewestRequestAndEndsWithTheSender) {
    std::vector<engine::animdef::AnimationDef> list;
    list.push_back(load(document({scene_json(20)})));
    auto timeline = player::open::build_timeline(list).value();
    // The timeline is built before this move, because list is empty of scenes afterwards. The
    // shared pointers let the thread and the test hold the same data without copying it.
    auto animations = std::make_shared<const std::vector<engine::animdef::AnimationDef>>(std::move(list));
    auto frame_index = std::make_shared<const player::open::FrameIndex>(std::move(timeline.frame_index));
    auto cache = std::make_shared<player::open::SharedFrameCache>();
    auto [sender, receiver] = player::open::make_request_channel();
    // Queued before the thread runs: only the last is served.
    EXPECT_TRUE(sender.send({2, 4, 3, true}));
    EXPECT_TRUE(sender.send({15, 4, 3, true}));
    const std::atomic<bool> keep_going{false};
    // std::thread copies its arguments, and an atomic cannot be copied, so the flag is passed
    // through std::cref and has to outlive the thread. The two ones are lookahead and lookback.
    std::thread thread(player::open::run_cache_thread, std::move(receiver), cache, animations, frame_index, 1,
                       1, std::cref(keep_going));
    { auto dropped = std::move(sender); }
    // This returns because the sender was destroyed just above: a closed channel is what ends the
    // thread here, as the flag is never set. With the sender still alive the join would wait
    // forever.
    thread.join();
    Frames held;
    // The thread has been joined, so the cache can be read without its lock.
    for (const auto& [f, pixels] : cache->cache.frames)
        held.push_back(f);
    std::sort(held.begin(), held.end());
    // One frame on each side of 15. The request sent just before the sender went away was
    // therefore still served.
    EXPECT_EQ(held, (Frames{14, 16}));
}

// Stopping the cache thread in the middle of a batch: the frames in progress are abandoned at their next
// node, the thread and its pool are joined, and nothing enters the cache afterwards.
TEST(FrameCache, StoppingAbandonsTheBatchInProgress) {
    renderer_core::resources::Resources::init();
    // Each round adds two nodes: a text at index 2 * i and its tspan at 2 * i + 1. For i = 3 these
    // are 6 and 7. Only the even indices go into the scene's own children, as the tspans are
    // reached through their texts. The many nodes give the build many places at which it can give
    // up.
    std::string nodes, children;
    for (int i = 0; i < 400; ++i) {
        nodes += fmt::format(R"({}{{"kind": "text", "x": {}, "y": 0, "w": 50, "h": 10, "children": [{}]}},
            {{"kind": "tspan", "text": "text {}"}})",
                             i ? "," : "", i, 2 * i + 1, i);
        children += fmt::format("{}{}", i ? "," : "", 2 * i);
    }
    std::vector<engine::animdef::AnimationDef> list;
    list.push_back(load(fmt::format(R"({{"scenes": [{{"name": "s", "width": 640, "height": 480,
        "background": "#000000", "frames": 200, "nodes": [{}], "children": [{}]}}]}})",
                                    nodes, children)));

    // A build told to give up fails at its first node.
    const std::atomic<bool> abandon{true};
    const auto abandoned = list[0].build_scene(0, {engine::animdef::FrameSelector::Global{}}, &abandon);
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().message(), "frame abandoned");

    auto timeline = player::open::build_timeline(list).value();
    auto animations = std::make_shared<const std::vector<engine::animdef::AnimationDef>>(std::move(list));
    auto frame_index = std::make_shared<const player::open::FrameIndex>(std::move(timeline.frame_index));
    auto cache = std::make_shared<player::open::SharedFrameCache>();
    auto [sender, receiver] = player::open::make_request_channel();
    // With 199 ahead of frame 0 the batch is all the rest of the 200-frame scene, far more work
    // than the thread gets time for.
    auto thread =
        player::open::CacheThread::start(std::move(receiver), cache, animations, frame_index, 199, 0).value();
    ASSERT_TRUE(sender.send({0, 64, 48, true}));
    // Gives the thread time to get into the batch. The checks below do not depend on how far it
    // came.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The sender stays alive: stopping does not wait for it.
    thread.stop();
    // The number of frames finished before the stop depends on timing, so it is recorded and not
    // compared with a fixed value.
    std::size_t held;
    {
        // The lock is held only in this inner scope. Kept through the sleep, it would block a late
        // writer and hide exactly what the last check looks for.
        std::shared_lock lock(cache->lock);
        held = cache->cache.frames.size();
    }
    // Time for a worker that had outlived the stop to store its frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::shared_lock lock(cache->lock);
    EXPECT_EQ(cache->cache.frames.size(), held);
}

// Stopping the cache thread while its frames are being drawn: drawing stops at the next node, so the
// stop takes a small part of the time one frame takes to draw (each of these has thousands of full-frame
// gradients: seconds of drawing).
TEST(FrameCache, StoppingEndsTheDrawingInProgress) {
    renderer_core::resources::Resources::init();
    std::string nodes, children;
    // Each of the 3000 rects covers the scene's full 640 × 360 with a gradient, so the time goes
    // into drawing and not into building the scene.
    for (int i = 0; i < 3000; ++i) {
        nodes += fmt::format(R"({}{{"kind": "rect", "x": 0, "y": 0, "w": 640, "h": 360,
            "fill": ["gradient", [[0, "#ff0000"], [1, "#0000ff"]], {}]}})",
                             i ? "," : "", i % 360);
        children += fmt::format("{}{}", i ? "," : "", i);
    }
    std::vector<engine::animdef::AnimationDef> list;
    list.push_back(load(fmt::format(R"({{"scenes": [{{"name": "s", "width": 640, "height": 360,
        "background": "#000000", "frames": 20, "nodes": [{}], "children": [{}]}}]}})",
                                    nodes, children)));
    auto timeline = player::open::build_timeline(list).value();
    auto animations = std::make_shared<const std::vector<engine::animdef::AnimationDef>>(std::move(list));
    auto frame_index = std::make_shared<const player::open::FrameIndex>(std::move(timeline.frame_index));
    auto cache = std::make_shared<player::open::SharedFrameCache>();
    auto [sender, receiver] = player::open::make_request_channel();
    // Eight frames ahead of the requested one and none behind; the stop comes while the first of
    // them are being drawn.
    auto thread =
        player::open::CacheThread::start(std::move(receiver), cache, animations, frame_index, 8, 0).value();
    // Earlier allocations may already count against the budget, so the wait below looks for growth
    // over this value and not for an absolute amount.
    const std::uint64_t before = support::memory_budget_used();
    // The request is nine times the scene's area, which makes each node dearer to draw and a
    // frame's pixmap easy to recognise: 1920 * 1080 * 4 = 8,294,400 bytes.
    ASSERT_TRUE(sender.send({0, 1920, 1080, true}));
    // A frame's pixmap reserved: its drawing has begun.
    ASSERT_TRUE(
        test_common::eventually([&] { return support::memory_budget_used() >= before + 1920u * 1080 * 4; },
                                std::chrono::seconds(60), std::chrono::milliseconds(1)));
    // The reservation comes before the first node is drawn; the extra wait moves the stop well
    // into the drawing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The steady clock is used because it does not jump when the system time is set.
    const auto start = std::chrono::steady_clock::now();
    // Returns after the thread has been joined, so the time measured includes whatever the workers
    // still had to finish.
    thread.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration<double>(took).count() << " s";
    std::shared_lock lock(cache->lock);
    // No frame of the batch had time to complete, and one that was abandoned halfway must not be
    // stored.
    EXPECT_TRUE(cache->cache.frames.empty());
}

// While the receiver exists a send succeeds even though nobody takes the request. Once it is
// destroyed, the result tells the sender that nothing will be served any more.
TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = player::open::make_request_channel();
    EXPECT_TRUE(sender.send({}));
    { auto dropped = std::move(receiver); }
    EXPECT_FALSE(sender.send({}));
}

// ---- Play state ----

struct State {
    std::uint32_t current;
    bool paused;
    bool reverse;
    bool operator==(const State&) const = default;
};

// gtest finds this through the argument's namespace and uses it to print both states when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const State& s) {
    return out << "{" << s.current << (s.paused ? ", paused" : ", playing")
               << (s.reverse ? ", reverse}" : "}");
}

State state_of(const player::open::PlayerApp& app) {
    return {app.current, app.paused, app.reverse};
}

// Lets a case list its inputs as data. Forward and Backward are key presses, whose effect depends
// on whether and in which direction the player is running; the others always mean the same.
enum class Action { Step, Forward, Backward, Home, End, NextCue, PrevCue };

// The scenes take global frames 0 to 9, 10 to 19 and 20 to 24. Frame 9 ends a flowing scene and is
// passed, while 19 ends one without flow and pauses.
TEST(PlayState, StepsKeysAndCueJumps) {
    // Scenes of 10 frames (cue 4, flow), 10 frames (no flow) and 5 frames (flow): cues {4}, stops {19}.
    const std::string doc =
        document({scene_json(10, "[4]", true), scene_json(10, "[]", false), scene_json(5, "[]", true)});
    struct Case {
        std::string label;
        State start;
        std::vector<Action> actions;
        State expected;
    };
    // From a pause, a key press also moves at once: Forward takes 0 to 1 and three steps then
    // reach the cue at 4. While playing, a press against the direction only turns it round, and a
    // press along it jumps to a cue and pauses. Only cues are jump targets: from 5 the jump passes
    // the stop at 19 and goes to the end, 24.
    const std::vector<Case> cases = {
        {"play forward stops at a cue",
         {0, true, false},
         {Action::Forward, Action::Step, Action::Step, Action::Step},
         {4, true, false}},
        {"a flowing scene plays on",
         {8, false, false},
         {Action::Step, Action::Step, Action::Step},
         {11, false, false}},
        {"a scene without flow stops on its last frame",
         {17, false, false},
         {Action::Step, Action::Step},
         {19, true, false}},
        {"the last frame pauses without moving",
         {23, false, false},
         {Action::Step, Action::Step},
         {24, true, false}},
        {"backward pauses on frame 0", {2, false, true}, {Action::Step, Action::Step}, {0, true, true}},
        {"left on frame 0 pauses at once", {0, true, false}, {Action::Backward}, {0, true, true}},
        {"backward stops on a cue",
         {7, false, true},
         {Action::Step, Action::Step, Action::Step},
         {4, true, true}},
        {"right while playing backward turns", {7, false, true}, {Action::Forward}, {7, false, false}},
        {"left while playing forward turns", {7, false, false}, {Action::Backward}, {7, false, true}},
        {"right while playing jumps to the next cue", {1, false, false}, {Action::Forward}, {4, true, false}},
        {"no next cue jumps to the end", {5, false, false}, {Action::Forward}, {24, true, false}},
        {"left while playing backward jumps to the previous cue",
         {9, false, true},
         {Action::Backward},
         {4, true, true}},
        {"no previous cue jumps to 0", {3, false, true}, {Action::Backward}, {0, true, true}},
        {"home keeps the direction", {9, false, true}, {Action::Home}, {0, true, true}},
        {"end keeps the direction", {9, false, false}, {Action::End}, {24, true, false}},
        {"next cue clears reverse", {0, true, true}, {Action::NextCue}, {4, true, false}},
        {"previous cue sets reverse", {10, true, false}, {Action::PrevCue}, {4, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new player for each case, so no direction or pause carries over.
        auto app = make_app({doc});
        ASSERT_EQ(app.total(), 25u);
        // The start state is written straight into the fields, which skips the stops that playing
        // up to that frame would meet.
        app.current = c.start.current;
        app.paused = c.start.paused;
        app.reverse = c.start.reverse;
        for (const auto action : c.actions) {
            switch (action) {
            case Action::Step:
                app.advance_frame();
                break;
            case Action::Forward:
                app.press_forward();
                break;
            case Action::Backward:
                app.press_backward();
                break;
            case Action::Home:
                app.go_home();
                break;
            case Action::End:
                app.go_end();
                break;
            case Action::NextCue:
                app.jump_to_next_cue();
                break;
            case Action::PrevCue:
                app.jump_to_prev_cue();
                break;
            }
        }
        EXPECT_EQ(state_of(app), c.expected);
    }
}

// clock_tick gets the time as an argument, so the test moves it by hand and never sleeps. Its
// result says whether a step was made and when the caller should wake next.
TEST(PlayState, ClockStepsOncePerPeriod) {
    using namespace std::chrono;
    for (const std::uint32_t fps : {0u, 1u, 4u}) {
        SCOPED_TRACE(fps);
        // A flowing scene without cues, so nothing but the clock decides when the player moves.
        auto app = make_app({document({scene_json(100, "[]", true)})}, fps);
        // A rate of 0 is treated as 1 frame per second, which avoids a division by zero. At 4 the
        // period is 250 ms.
        const auto period = nanoseconds(1'000'000'000) / std::max(fps, 1u);
        // Every time below is counted from the player's own last step, not from the current time.
        const auto t0 = app.last_step;
        EXPECT_FALSE(app.clock_tick(t0 + period * 5).wake_at); // paused: wait for events
        app.paused = false;
        auto early = app.clock_tick(t0 + period / 2);
        EXPECT_FALSE(early.stepped);
        // The wake-up is still measured from t0: the tick made while paused, five periods on,
        // neither moved the last step nor left steps to catch up on.
        EXPECT_EQ(early.wake_at, t0 + period);
        EXPECT_EQ(app.current, 0u);
        // A tick exactly one period after the last step is already due.
        auto due = app.clock_tick(t0 + period);
        EXPECT_TRUE(due.stepped);
        EXPECT_EQ(due.wake_at, t0 + 2 * period);
        EXPECT_EQ(app.current, 1u);
        EXPECT_EQ(app.last_step, t0 + period);
        // A clock reading earlier than the last step counts as no time passed.
        EXPECT_FALSE(app.clock_tick(t0).stepped);
    }
}

TEST(Views, StripHeight) {
    struct Case {
        std::uint32_t height, strip;
    };
    // The values fit 22 % of the height, raised to at least 80 and then limited to half the
    // window, rounded down. 600 gives 132; 300 gives 66, raised to 80; 100 would get 80, cut to
    // 50; 101 also ends at 50, and 1 at 0.
    for (const auto& c :
         std::vector<Case>{{600, 132}, {300, 80}, {100, 50}, {1000, 220}, {101, 50}, {1, 0}}) {
        SCOPED_TRACE(c.height);
        EXPECT_EQ(player::open::strip_height(c.height), c.strip);
    }
}

// The cached frame gets a colour the scene never has, so a pixel tells whether it was copied from
// the cache or drawn.
TEST(Views, CleanViewUsesTheCacheOnlyAtItsSize) {
    auto app = make_app({document({scene_json(3, "[]", false, "[]", "#ff0000")})});
    std::vector<std::uint32_t> buffer(8 * 6);
    // The cache is still empty here, so this view is drawn directly.
    ASSERT_TRUE(app.draw_clean_view(8, 6, buffer));
    EXPECT_EQ(buffer.back(), 0xFF0000u);
    app.cache->cache.width = 8;
    app.cache->cache.height = 6;
    // Planted at exactly the requested 8 × 6. The next call has the same arguments as the first
    // and differs only in what the cache holds.
    app.cache->cache.frames[0] = player::open::FrameBuffer(48, 0x123456);
    ASSERT_TRUE(app.draw_clean_view(8, 6, buffer));
    EXPECT_EQ(buffer[47], 0x123456u);
    std::vector<std::uint32_t> other(8 * 5);
    ASSERT_TRUE(app.draw_clean_view(8, 5, other));
    // The middle pixel is read, not the last: a 4:3 slide fills 8 × 6 but leaves dark bars at the
    // sides of 8 × 5.
    EXPECT_EQ(other[2 * 8 + 4], 0xFF0000u);
}

TEST(Views, PresenterViewDrawsTheNotesStrip) {
    auto app = make_app(
        {document({scene_json(3, "[1]", false, R"([[0, 0, "first"], [0, 1, "second"]])", "#ff0000")})});
    // 22 % of 300 is only 66, so the strip has its minimum of 80 rows and leaves 220 for the
    // slide.
    const std::uint32_t w = 200, h = 300; // strip of 80 rows
    std::vector<std::uint32_t> buffer(w * h);
    ASSERT_TRUE(app.draw_presenter_view(w, h, buffer));
    EXPECT_EQ(buffer[0], 0x000000u); // the 4:3 slide is letterboxed in the 200 × 220 space above the strip
    EXPECT_EQ(buffer[(h - 1) * w + w - 1], 0x121212u); // strip background over black: 20 × 235/255
    // Without notes for the step the slide fills the window.
    app.segments[0].notes.clear();
    ASSERT_TRUE(app.draw_presenter_view(w, h, buffer));
    // The slide is 200 × 150 and now centred in all 300 rows, so it covers rows 75 to 224 and the
    // centre is red. The last row lies below it and is black, no longer the strip's grey.
    EXPECT_EQ(buffer[(h / 2) * w + w / 2], 0xFF0000u);
    EXPECT_EQ(buffer[(h - 1) * w + w - 1], 0x000000u);
}

} // namespace
