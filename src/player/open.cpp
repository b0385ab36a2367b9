// The player's start-up: the package, the global frame numbering with its pause frames, the cache
// thread, then the window loop until the user quits; and the teardown, which joins the cache thread
// before the package's temporary directory goes.

#include "player/open.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/image_lookup.hpp"
#include "highlight/highlight.hpp"
#include "images/image_cache.hpp"
#include "player/frame_cache.hpp"
#include "player/frame_helper.hpp"
#include "player/package.hpp"
#include "player/playback.hpp"
#include "player/timeline.hpp"
#include "player/window.hpp"
#include "player/x11_errors.hpp"
#include "support/interrupt.hpp"
#include "support/memory_budget.hpp"
#include "support/workers.hpp"
#include "text/resources.hpp"

namespace player::open {

namespace {

std::atomic<PhaseHook> phase_hook{nullptr};

// Announces the phase just ended, then fails when a signal has been caught so far (in it or before).
support::Status phase_done(StartPhase phase) {
    announce(phase);
    return support::InterruptScope::check();
}

// Registers the app's emergency teardown for a lost display while it lives: the cache thread joined (no
// worker runs while the process ends) and the extracted images removed, unless the app is gone already.
class LostDisplayTeardown {
public:
    explicit LostDisplayTeardown(std::optional<PlayerApp>& app) {
        window::set_lost_display_teardown(run, &app);
    }
    ~LostDisplayTeardown() { window::set_lost_display_teardown(nullptr, nullptr); }
    LostDisplayTeardown(const LostDisplayTeardown&) = delete;
    LostDisplayTeardown& operator=(const LostDisplayTeardown&) = delete;

private:
    static void run(void* data) {
        auto& app = *static_cast<std::optional<PlayerApp>*>(data);
        if (!app)
            return;
        app->cache_thread.stop();
        app->temp_dir.remove();
    }
};

// Start-up up to the assembled state (no window yet). Polls for a caught signal after every step.
support::Result<PlayerApp> start_player(const std::filesystem::path& package, std::uint32_t lookahead,
                                        std::uint32_t lookback, bool twin_view,
                                        const std::filesystem::path& helper_program) {
    LoadedPackage loaded = PW_TRY(load_package(package));
    PW_CHECK(phase_done(StartPhase::Loaded));

    // Every picture is drawn by helper processes: the cache's workers and the window thread each use one.
    auto cache = std::make_shared<SharedFrameCache>();
    cache->helpers = std::make_shared<FrameHelpers>(
        helper_program, loaded.temp_dir.path(), loaded.memory.bytes(), support::default_render_workers() + 1);
    // A first frame that cannot be built fails here, before any window opens.
    const auto first = cache->helpers->build({.document = 0, .frame = 0}, &support::InterruptScope::flag());
    PW_CHECK(phase_done(StartPhase::FirstFrame));
    PW_CHECK(first);

    Timeline timeline = PW_TRY(build_timeline(loaded.animations));
    PW_CHECK(phase_done(StartPhase::Timeline));
    if (timeline.frame_index.empty())
        return support::fail("package has no frames to play");

    // The animations hold their share of the memory budget for as long as they live.
    auto animations = support::share_reserved(std::move(loaded.animations), std::move(loaded.memory));
    auto frame_index = std::make_shared<const FrameIndex>(std::move(timeline.frame_index));
    auto [request_tx, request_rx] = make_request_channel();
    CacheThread cache_thread = PW_TRY(
        CacheThread::start(std::move(request_rx), cache, animations, frame_index, lookahead, lookback));
    PW_CHECK(phase_done(StartPhase::CacheStarted));

    return PlayerApp{
        .temp_dir = std::move(loaded.temp_dir),
        .cache_thread = std::move(cache_thread),
        .frame_index = std::move(frame_index),
        .animations = std::move(animations),
        .cue_frames = std::move(timeline.cue_frames),
        .stop_frames = std::move(timeline.stop_frames),
        .segments = std::move(timeline.segments),
        .windows = {},
        .cache = std::move(cache),
        .request_tx = std::move(request_tx),
        .fps = loaded.fps,
        .current = 0,
        .twin_view = twin_view,
        .paused = true,
        .reverse = false,
        .last_step = std::chrono::steady_clock::now(),
    };
}

} // namespace

void set_phase_hook(PhaseHook hook) {
    phase_hook.store(hook);
}

void announce(StartPhase phase) {
    if (const PhaseHook hook = phase_hook.load())
        hook(phase);
}

support::Status open_player(const std::filesystem::path& package, std::uint32_t lookahead,
                            std::uint32_t lookback, bool twin_view,
                            const std::filesystem::path& helper_program) {
    renderer_core::resources::Resources::init();
    renderer_core::highlight::load_highlight_sets();
    engine::image_lookup::install(&renderer_core::image_cache::image_facts);
    // One scope from before the first file is made until after the last is removed. Until the windows
    // open, a caught signal stops start-up at its next check, and what was made so far (the half-extracted
    // temporary directory above all) is removed on the way out; the window loop then ends on it as on a
    // close request; during the teardown it changes nothing.
    support::InterruptScope interrupts;
    std::optional<PlayerApp> app(
        PW_TRY(start_player(package, lookahead, lookback, twin_view, helper_program)));
    // From the window system's start to its end, a lost display ends the process from inside Xlib: what
    // the app owns that outlives the process must go first.
    const LostDisplayTeardown lost_display(app);
    auto loop = PW_TRY(window::EventLoop::create());
    PW_CHECK(phase_done(StartPhase::LoopCreated));
    support::Status shown = loop.run(*app);
    announce(StartPhase::LoopEnded);
    // While the window system still runs: the cache thread is joined and the images removed before SDL
    // quits, whatever SDL's teardown then does.
    app.reset();
    return shown;
}

} // namespace player::open
