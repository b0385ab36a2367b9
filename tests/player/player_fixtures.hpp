/*
 * Builds the player tests' inputs in stages: scene text is joined into a document, the document is
 * parsed into an animation, and the parsed animations become a complete player state. Text is
 * assembled by plain formatting, so callers can pass malformed fragments and they surface only at
 * parsing. Each state gets its own temporary directory and frame cache.
 */
#pragma once
// Documents, packages and player states for the player's tests.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "engine/animdef.hpp"
#include "player/frame_cache.hpp"
#include "player/package.hpp"
#include "player/playback.hpp"
#include "player/timeline.hpp"
#include "text/resources.hpp"

namespace player_fixtures {

// A scene with one rectangle (explicit box) and the given frames, cues, flow, notes and extra nodes.
inline std::string scene_json(int frames, std::string cues = "[]", bool flow = false,
                              std::string notes = "[]", std::string background = "#204060") {
    // Doubled braces are fmt escapes for literal ones. Cues and notes go in verbatim, so they must
    // already be JSON arrays, while the background gets its quotes here.
    return fmt::format(R"({{"name": "s", "width": 64, "height": 48, "background": "{}", "frames": {},
        "cues": {}, "flow": {}, "notes": {},
        "nodes": [{{"kind": "rect", "x": 4, "y": 4, "w": 8, "h": 8, "fill": "#ffffff"}}], "children": [0]}})",
                       background, frames, cues, flow ? "true" : "false", notes);
}

inline std::string document(const std::vector<std::string>& scenes) {
    std::string joined;
    // The comma goes before every scene but the first: a and b give "a,b", and an empty list
    // leaves an empty array.
    for (const auto& scene : scenes)
        joined += (joined.empty() ? "" : ",") + scene;
    return R"({"scenes": [)" + joined + "]}";
}

inline engine::animdef::AnimationDef load(const std::string& text) {
    auto animation = engine::animdef::AnimationDef::from_json(text);
    if (!animation) {
        // ADD_FAILURE marks the test failed without returning, so a one-frame document stands in
        // to give the caller a usable value.
        ADD_FAILURE() << animation.error().message();
        return engine::animdef::AnimationDef::from_json(document({scene_json(1)})).value();
    }
    return std::move(*animation);
}

// A player state over these documents, as start-up assembles it (no windows, no cache thread).
inline player::open::PlayerApp make_app(const std::vector<std::string>& documents, std::uint32_t fps = 30) {
    renderer_core::resources::Resources::init();
    std::vector<engine::animdef::AnimationDef> animations;
    for (const auto& text : documents)
        animations.push_back(load(text));
    // Must run before the animations are moved into the shared vector below.
    auto timeline = player::open::build_timeline(animations).value();
    // The receiver is local and is destroyed on return; only the sender lives on in the state.
    auto [sender, receiver] = player::open::make_request_channel();
    return player::open::PlayerApp{
        .temp_dir = player::open::TempDirGuard::create("player").value(),
        .cache_thread = {},
        .frame_index = std::make_shared<const player::open::FrameIndex>(std::move(timeline.frame_index)),
        .animations =
            std::make_shared<const std::vector<engine::animdef::AnimationDef>>(std::move(animations)),
        .cue_frames = std::move(timeline.cue_frames),
        .stop_frames = std::move(timeline.stop_frames),
        .segments = std::move(timeline.segments),
        .windows = {},
        .cache = std::make_shared<player::open::SharedFrameCache>(),
        .request_tx = std::move(sender),
        .fps = fps,
        .current = 0,
        .twin_view = false,
        .paused = true,
        .reverse = false,
        .last_step = std::chrono::steady_clock::now(),
    };
}

using test_common::TempDir;

} // namespace player_fixtures
