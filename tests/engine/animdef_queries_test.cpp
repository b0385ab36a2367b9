#include "engine/animdef_queries.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace engine::animdef;
using Frames = std::vector<std::uint32_t>;

// A scene of `frames` frames whose nodes are the given definitions (JSON objects, comma separated);
// `extra` adds members, each with a leading comma.
std::string scene(std::uint64_t frames, const std::string& nodes, const std::string& extra = "",
                  const std::string& name = "s") {
    return R"({"name": ")" + name + R"(", "width": 100, "height": 50, "background": "white", "frames": )" +
           std::to_string(frames) + R"(, "nodes": [)" + nodes + "]" + extra + "}";
}

AnimationDef load(const std::vector<std::string>& scenes) {
    std::string text = R"({"scenes": [)";
    for (std::size_t i = 0; i < scenes.size(); ++i)
        text += (i ? "," : "") + scenes[i];
    text += "]}";
    auto def = AnimationDef::from_json(text);
    EXPECT_TRUE(def) << def.error().message();
    return std::move(*def);
}

TEST(KeyFrames, PerSceneAndGlobal) {
    struct Case {
        std::string name;
        std::vector<std::string> scenes;
        std::vector<Frames> local; // per scene
        Frames global;
    };
    const std::string rect = R"({"kind": "rect"})";
    const std::vector<Case> cases = {
        {"starts and an end",
         {scene(
             100,
             R"({"kind": "rect"}, {"kind": "rect", "start": 10}, {"kind": "rect", "start": 10, "end": 30})")},
         {{0, 10, 30}},
         {0, 10, 30}},
        {"two scenes starting at 0", {scene(50, rect), scene(50, rect)}, {{0}, {0}}, {0, 50}},
        {"empty node table", {scene(10, "")}, {{0}}, {0}},
        {"end past the scene", {scene(100, R"({"kind": "rect", "end": 120})")}, {{0, 120}}, {0, 120}},
        // Nested, invisible and command nodes count as well as root nodes.
        {"every node counts",
         {scene(20,
                R"({"kind": "path", "children": [1, 2], "start": 5}, {"kind": "move", "start": 7},)"
                R"({"kind": "line", "end": 3}, {"kind": "group", "layout": {"kind": "center"}, "start": 40})",
                R"(, "children": [0])")},
         {{0, 3, 5, 7, 40}},
         {0, 3, 5, 7, 40}},
        // Global frames overlap between scenes and are merged.
        {"overlapping scenes",
         {scene(10, R"({"kind": "rect", "end": 15})"), scene(5, R"({"kind": "rect", "start": 5})")},
         {{0, 15}, {0, 5}},
         {0, 10, 15}},
        // Starts near the top of the frame range saturate instead of wrapping to early frames.
        {"saturating",
         {scene(4294967290, rect), scene(3, R"({"kind": "rect", "start": 2, "end": 4294967295})")},
         {{0}, {0, 2, 4294967295}},
         {0, 4294967290, 4294967292, 4294967295}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnimationDef def = load(c.scenes);
        ASSERT_EQ(def.scenes.size(), c.local.size());
        for (std::size_t i = 0; i < c.local.size(); ++i)
            EXPECT_EQ(def.scenes[i].key_frames(), c.local[i]) << "scene " << i;
        EXPECT_EQ(def.key_frames(), c.global);
    }
}

TEST(SceneInfos, CopyEveryField) {
    AnimationDef def = load({
        scene(60, R"({"kind": "rect", "start": 12, "info": {"label": "a"}}, {"kind": "rect", "info": 7})",
              R"(, "cues": [30, 10, 30], "flow": true, "notes": [[0, 1, "hi"], [5, 0, ""]])", "intro"),
        scene(8, ""),
    });
    std::vector<SceneInfo> infos = def.scene_infos();
    ASSERT_EQ(infos.size(), 2u);

    const SceneInfo& a = infos[0];
    EXPECT_EQ(a.name, "intro");
    EXPECT_EQ(a.key_frames, (Frames{0, 12}));
    EXPECT_EQ(a.cue_frames, (Frames{30, 10, 30}));
    EXPECT_TRUE(a.flow);
    ASSERT_EQ(a.notes.size(), 2u);
    EXPECT_EQ(a.notes[0].frame, 0u);
    EXPECT_EQ(a.notes[0].cue, 1u);
    EXPECT_EQ(a.notes[0].text, "hi");
    EXPECT_EQ(a.notes[1].frame, 5u);
    EXPECT_EQ(a.frame_count, 60u);
    EXPECT_EQ(a.info, def.scenes[0].info);
    EXPECT_EQ(a.info.size(), 2u);

    // Key frames stay scene-local in the summary.
    const SceneInfo& b = infos[1];
    EXPECT_EQ(b.name, "s");
    EXPECT_EQ(b.key_frames, (Frames{0}));
    EXPECT_TRUE(b.cue_frames.empty());
    EXPECT_FALSE(b.flow);
    EXPECT_EQ(b.frame_count, 8u);
}

TEST(NodeBoundsJson, ExactBytes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        NodeBounds bounds;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{10, 20, 100, 50}, R"({"x":10.0,"y":20.0,"width":100.0,"height":50.0})"},
        {{35.0f, -5.0f, 0.1f, 1e-7f}, R"({"x":35.0,"y":-5.0,"width":0.1,"height":1e-7})"},
        {{1.0f / 3, -0.0f, 16777216.0f, 1e13f},
         R"({"x":0.33333334,"y":-0.0,"width":16777216.0,"height":1e+13})"},
        {{nan, inf, -inf, 0}, R"({"x":null,"y":null,"width":null,"height":0.0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string out;
        write_json(out, c.bounds);
        EXPECT_EQ(out, c.json);
    }

    NodeBoundsMap map;
    std::string out;
    write_json(out, map);
    EXPECT_EQ(out, "{}");
    map[10] = {0, 0, 1, 1};
    map[3] = {10, 20, 100, 50};
    out.clear();
    write_json(out, map);
    EXPECT_EQ(out, R"({"3":{"x":10.0,"y":20.0,"width":100.0,"height":50.0},)"
                   R"("10":{"x":0.0,"y":0.0,"width":1.0,"height":1.0}})");
}

} // namespace
