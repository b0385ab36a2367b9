// The player's start-up: the package, the global frame numbering with its pause frames, the cache
// thread, then the window loop until the user quits.

#include "player/open.hpp"

#include <system_error>
#include <thread>

#include "player/window.hpp"
#include "renderer_core/resources.hpp"

namespace player::open {

Timeline build_timeline(const std::vector<engine::animdef::AnimationDef>& animations) {
    Timeline timeline;
    for (std::size_t d = 0; d < animations.size(); ++d) {
        const auto& animation = animations[d];
        const auto base = static_cast<std::uint32_t>(timeline.frame_index.size());
        const std::uint32_t count = animation.frame_count({engine::animdef::FrameSelector::Global{}});
        for (std::uint32_t frame = 0; frame < count; ++frame)
            timeline.frame_index.push_back({d, frame});
        std::uint32_t offset = 0;
        for (const auto& scene : animation.scenes) {
            const std::uint32_t start = base + offset;
            // Cues are not range-checked: one at or past the scene's end lands in a later frame.
            for (const std::uint32_t cue : scene.cues)
                timeline.cue_frames.insert(start + cue);
            timeline.segments.push_back({.cue_frames = scene.cues,
                                         .notes = scene.notes,
                                         .start = start,
                                         .frame_count = scene.frames});
            offset += scene.frames;
            if (scene.frames > 0 && !scene.flow)
                timeline.stop_frames.insert(start + scene.frames - 1);
        }
    }
    return timeline;
}

support::Status open_player(const std::filesystem::path& package, std::uint32_t lookahead,
                            std::uint32_t lookback, bool twin_view) {
    renderer_core::resources::Resources::init();
    LoadedPackage loaded = PW_TRY(load_package(package));

    // A first frame that cannot be built fails here, before any window opens.
    PW_CHECK(loaded.animations.front().build_scene(0, {engine::animdef::FrameSelector::Global{}}));

    Timeline timeline = build_timeline(loaded.animations);
    if (timeline.frame_index.empty())
        return support::fail("package has no frames to play");

    auto animations =
        std::make_shared<const std::vector<engine::animdef::AnimationDef>>(std::move(loaded.animations));
    auto frame_index = std::make_shared<const FrameIndex>(std::move(timeline.frame_index));
    auto cache = std::make_shared<SharedFrameCache>();
    auto [request_tx, request_rx] = make_request_channel();

    try {
        std::thread(run_cache_thread, std::move(request_rx), cache, animations, frame_index, lookahead,
                    lookback)
            .detach();
    } catch (const std::system_error& error) {
        return support::fail("cannot start the frame cache thread: {}", error.what());
    }

    PlayerApp app{
        .temp_dir = std::move(loaded.temp_dir),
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

    auto loop = PW_TRY(window::EventLoop::create());
    loop.run(app);
    return {};
}

} // namespace player::open
