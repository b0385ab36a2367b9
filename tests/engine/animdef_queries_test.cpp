/*
 * Checks the queries on a loaded animation definition: key frames, scene summaries, the JSON of
 * bounds and the bounds of nodes in world coordinates. Most tests write scenes as JSON text with
 * scene(), parse them with load() and query the result, so the parser runs as well. The world
 * bounds tests collect boxes into a map from node id to bounds and mostly compare them as JSON
 * text. One of them also builds the drawable scene and derives the expected boxes from it.
 */
#include "engine/animdef_queries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/eval.hpp"

namespace {

using namespace engine::animdef;
using Frames = std::vector<std::uint32_t>;

// A scene of `frames` frames whose nodes are the given definitions (JSON objects, comma separated);
// `extra` adds members, each with a leading comma.
std::string scene(std::uint64_t frames, const std::string& nodes, const std::string& extra = "",
                  const std::string& name = "s") {
    // The arguments are pasted in unescaped, so the name must not hold a quote. A node's id is its
    // position in the table: "children": [1, 2] means the second and third definitions.
    return R"({"name": ")" + name + R"(", "width": 100, "height": 50, "background": "white", "frames": )" +
           std::to_string(frames) + R"(, "nodes": [)" + nodes + "]" + extra + "}";
}

AnimationDef load(const std::vector<std::string>& scenes) {
    std::string text = R"({"scenes": [)";
    // A comma goes before every scene but the first, so one scene or several both give a valid
    // array.
    for (std::size_t i = 0; i < scenes.size(); ++i)
        text += (i ? "," : "") + scenes[i];
    text += "]}";
    auto def = AnimationDef::from_json(text);
    EXPECT_TRUE(def) << def.error().message();
    return std::move(*def);
}

// Key frames are the distinct starts and ends of the nodes in ascending order, with 0 for a node
// that gives no start. The list for the whole definition shifts each scene's frames by the lengths
// of the scenes before it and merges them.
TEST(KeyFrames, PerSceneAndGlobal) {
    struct Case {
        std::string name;
        std::vector<std::string> scenes;
        std::vector<Frames> local; // per scene
        Frames global;
    };
    const std::string rect = R"({"kind": "rect"})";
    // In the overlapping case the second scene is shifted by 10, so its {0, 5} becomes {10, 15};
    // merged with {0, 15} that gives {0, 10, 15}. In the saturating case the shift is 4294967290:
    // frame 2 becomes 4294967292, while 4294967295 cannot grow and stays at the 32-bit maximum. An
    // end past its scene is kept, and an empty table still yields frame 0.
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
        // Ends the test on a wrong scene count, before the loop indexes def.scenes by the
        // positions of c.local.
        ASSERT_EQ(def.scenes.size(), c.local.size());
        for (std::size_t i = 0; i < c.local.size(); ++i)
            EXPECT_EQ(def.scenes[i].key_frames(), c.local[i]) << "scene " << i;
        EXPECT_EQ(def.key_frames(), c.global);
    }
}

// The first scene fills the optional members and the second leaves them out, so both the copying
// and the values for absent members are checked.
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
    // 12 is the first node's start; the 0 comes with the second node, which gives none.
    EXPECT_EQ(a.key_frames, (Frames{0, 12}));
    // Unlike key frames, cues keep their given order and their repeats.
    EXPECT_EQ(a.cue_frames, (Frames{30, 10, 30}));
    EXPECT_TRUE(a.flow);
    ASSERT_EQ(a.notes.size(), 2u);
    // A note is written as [frame, cue, text], so [0, 1, "hi"] has frame 0 and cue 1.
    EXPECT_EQ(a.notes[0].frame, 0u);
    EXPECT_EQ(a.notes[0].cue, 1u);
    EXPECT_EQ(a.notes[0].text, "hi");
    EXPECT_EQ(a.notes[1].frame, 5u);
    EXPECT_EQ(a.frame_count, 60u);
    EXPECT_EQ(a.info, def.scenes[0].info);
    // Both nodes carry an info member, one an object and one a plain number, and both are kept.
    EXPECT_EQ(a.info.size(), 2u);

    // Key frames stay scene-local in the summary.
    const SceneInfo& b = infos[1];
    EXPECT_EQ(b.name, "s");
    // Shifted by the 60 frames of the first scene, this would be 60.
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
    // Numbers are written as the shortest decimal that reads back as the same 32-bit float: a
    // third gives 0.33333334 and 0.1f gives 0.1, not its longer double value. Whole numbers keep a
    // ".0" and negative zero keeps its sign. 16777216 is written out, while 1e-7 and 1e13 take an
    // exponent. JSON has no NaN or infinity, so those become null.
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
    // 10 goes in before 3, and would also come first if keys were sorted as text; the expected
    // output has them in numeric order.
    map[10] = {0, 0, 1, 1};
    map[3] = {10, 20, 100, 50};
    out.clear();
    write_json(out, map);
    EXPECT_EQ(out, R"({"3":{"x":10.0,"y":20.0,"width":100.0,"height":50.0},)"
                   R"("10":{"x":0.0,"y":0.0,"width":1.0,"height":1.0}})");
}

} // namespace

namespace {

using engine::basictypes::NodeId;

// The bounds map of a scene at `frame`, walked from every root id as the editor asks for it.
NodeBoundsMap scene_bounds(const SingleScene& scene, std::uint32_t frame = 0) {
    // One evaluation context for the given frame serves the walks from all roots.
    engine::eval::EvalCtx ctx(scene, frame);
    NodeBoundsMap map;
    // The walks follow the order of the root list and share one map, so when two of them reach the
    // same node, the later one decides its entry. Each starts from the identity because a root has
    // no parent transform.
    for (NodeId id : scene.children)
        collect_world_bounds(scene.nodes, id, ctx, renderer_core::transform::AffineTransform::identity(),
                             map);
    return map;
}

// Comparing text lets NaN fields match, as both sides read null, whereas NaN compared as a float
// equals nothing. Finite values still have to agree exactly.
std::string json_of(const NodeBounds& b) {
    std::string out;
    write_json(out, b);
    return out;
}

// One scene holds a node for each way of being placed; the numbers in its comments are node ids.
TEST(WorldBounds, NodesOfEveryPlacement) {
    const std::string center = R"("layout": {"kind": "center"})";
    AnimationDef def = load(
        {scene(100,
               // 0: plain rect; 1: the same rotated a quarter about its centre.
               R"({"kind": "rect", "x": 10, "y": 20, "w": 100, "h": 50},)"
               R"({"kind": "rect", "x": 10, "y": 20, "w": 100, "h": 50, "rotation": 90},)"
               // 2: group at (100, 0) scaled 2 about its corner, holding rect 3 at (10, 0).
               R"({"kind": "group", )" +
                   center +
                   R"(, "x": 100, "y": 0, "w": 1, "h": 1, "scale_x": 2, "scale_y": 2, "pivot_x": 0,)"
                   R"( "pivot_y": 0, "children": [3]},)"
                   R"({"kind": "rect", "x": 10, "y": 0, "w": 10, "h": 10},)"
                   // 4: x fails (a missing node): placed at 0. 5: not visible at frame 0.
                   R"({"kind": "rect", "x": ["auto_w", 99], "y": 3, "w": 4, "h": 4},)"
                   R"({"kind": "ellipse", "x": 1, "y": 2, "w": 3, "h": 4, "start": 50},)"
                   // 6 and 7 both list rect 8: the later walk wins.
                   R"({"kind": "group", )" +
                   center +
                   R"(, "x": 0, "y": 0, "w": 1, "h": 1, "children": [8]},)"
                   R"({"kind": "group", )" +
                   center +
                   R"(, "x": 500, "y": 0, "w": 1, "h": 1, "children": [8]},)"
                   R"({"kind": "rect", "x": 1, "y": 1, "w": 1, "h": 1},)"
                   // 9: image scaled 2 about its corner; its layer 10 has no transform of its own.
                   R"({"kind": "image", "x": 5, "y": 5, "w": 10, "h": 10, "scale_x": 2, "scale_y": 2,)"
                   R"( "pivot_x": 0, "pivot_y": 0, "children": [10]},)"
                   R"({"kind": "layer", "layer_name": "a", "x": 1, "y": 1, "w": 2, "h": 2, "scale_x": 9},)"
                   // 11: a path in group 12; its commands place themselves without a transform.
                   R"({"kind": "path", "children": [13, 14]},)"
                   R"({"kind": "group", )" +
                   center +
                   R"(, "x": 30, "y": 40, "w": 1, "h": 1, "pivot_x": 0, "pivot_y": 0, "children": [11]},)"
                   R"({"kind": "move", "x": 5, "y": 6},)"
                   R"({"kind": "close"},)"
                   // 15: an infinite position.
                   R"({"kind": "rect", "x": ["*", 1e300, 1e300], "y": 0, "w": 1, "h": 1})",
               R"(, "children": [0, 1, 2, 4, 5, 6, 7, 9, 12, 15])")});
    NodeBoundsMap map = scene_bounds(def.scenes[0]);

    struct Case {
        std::uint64_t id;
        std::string json;
    };
    // Rect 3 lies at 10 in a group at 100 scaled by 2: 100 + 10 * 2 = 120, with its width doubled
    // to 20. Rect 8 ends at 500 + 1 = 501, from group 7. Layer 10 lies at 5 + 1 * 2 = 7 with size
    // 2 * 2 = 4, so its own scale_x of 9 has no effect. The move command 13 lies at (30 + 5, 40 +
    // 6) with no size, while path 11 and the close command 14 take the group's origin.
    const std::vector<Case> cases = {
        {0, R"({"x":10.0,"y":20.0,"width":100.0,"height":50.0})"},
        {2, R"({"x":100.0,"y":0.0,"width":2.0,"height":2.0})"},
        {3, R"({"x":120.0,"y":0.0,"width":20.0,"height":20.0})"},
        {4, R"({"x":0.0,"y":3.0,"width":4.0,"height":4.0})"},
        {5, R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0})"},
        {8, R"({"x":501.0,"y":1.0,"width":1.0,"height":1.0})"},
        {9, R"({"x":5.0,"y":5.0,"width":20.0,"height":20.0})"},
        {10, R"({"x":7.0,"y":7.0,"width":4.0,"height":4.0})"},
        {11, R"({"x":30.0,"y":40.0,"width":0.0,"height":0.0})"},
        {13, R"({"x":35.0,"y":46.0,"width":0.0,"height":0.0})"},
        {14, R"({"x":30.0,"y":40.0,"width":0.0,"height":0.0})"},
        // Composing with the parent multiplies the infinite offset by 0, so y turns NaN as well.
        {15, R"({"x":null,"y":null,"width":null,"height":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Stops before map.at, which would throw on an absent id.
        ASSERT_TRUE(map.contains(c.id));
        EXPECT_EQ(json_of(map.at(c.id)), c.json);
    }
    // Ids 0 to 15, one entry each: node 8 is walked twice but counts once, and the node invisible
    // at frame 0 is included.
    EXPECT_EQ(map.size(), 16u);

    // A quarter turn about the centre, within 32-bit rounding (cos 90° is not exactly 0 in 32 bits).
    const NodeBounds& turned = map.at(1);
    // The centre is (60, 45). The turn swaps the half sides 50 and 25, so the box starts at (60 -
    // 25, 45 - 50) = (35, -5) and measures 50 x 100.
    EXPECT_NEAR(turned.x, 35, 1e-4);
    EXPECT_NEAR(turned.y, -5, 1e-4);
    EXPECT_NEAR(turned.width, 50, 1e-4);
    EXPECT_NEAR(turned.height, 100, 1e-4);
}

// A node's bounds are the corners of its box as drawing places them, to the bit: nodes turned, scaled and
// pivoted inside a group that is turned and scaled too.
TEST(WorldBounds, CornersAsDrawingPlacesThem) {
    // Node 0, which holds the box under test as node 1. The rotation goes past two full turns:
    // 725.3 is 5.3 degrees beyond 720. The text ends in a comma because the rect is appended to
    // it.
    const std::string group = R"({"kind": "group", "layout": {"kind": "center"}, "x": 320.5, "y": 200.25,)"
                              R"( "w": 200, "h": 120, "rotation": 725.3, "scale_x": 1.9, "scale_y": 1.3,)"
                              R"( "pivot_x": 37.7, "pivot_y": 91.1, "children": [1]},)";
    // These cover a mirroring negative scale, a negative rotation of more than one turn, and
    // pivots given in full, in part or not at all.
    const std::vector<std::string> boxes = {
        R"("x": 10.3, "y": 7.1, "w": 33.3, "h": 21.7, "rotation": 13.1, "scale_x": -1.7, "pivot_x": 3.3)",
        R"("x": 70.9, "y": 40.3, "w": 41.1, "h": 17.3, "rotation": 33.3, "scale_y": 0.37)",
        R"("x": -5.5, "y": 12.25, "w": 9.9, "h": 77.7, "rotation": -377.7, "pivot_x": 0, "pivot_y": 70.1)",
        R"("x": 3.7, "y": 1.9, "w": 61.7, "h": 31.3, "rotation": 270.7, "pivot_x": 11.1, "scale_y": 1.37)",
    };
    using renderer_core::transform::AffineTransform;
    using renderer_core::transform::transform_node_box;
    for (const std::string& box : boxes) {
        SCOPED_TRACE(box);
        AnimationDef def =
            load({scene(1, group + R"({"kind": "rect", )" + box + "}", R"(, "children": [0])")});
        const NodeBoundsMap map = scene_bounds(def.scenes[0]);
        // The expected corners start from the node boxes of the scene built for frame 0, not from
        // the bounds query under test.
        auto built = def.build_scene(0, {});
        ASSERT_TRUE(built) << built.error().message();
        const auto& group_node = std::get<renderer_core::scene::GroupNode>(built->children.at(0).kind);
        const auto& rect_node = std::get<renderer_core::scene::RectNode>(group_node.children.at(0).kind);

        AffineTransform parent;
        // The group must come first, since its transform becomes the parent of the rect at the end
        // of the pass.
        for (const auto* node_box : {&group_node.node_box, &rect_node.node_box}) {
            const AffineTransform placed = transform_node_box(*node_box, parent);
            // The sides are narrowed to 32 bits before mapping; the comparison below is exact, so
            // the rounding steps matter.
            const float w = static_cast<float>(node_box->width), h = static_cast<float>(node_box->height);
            // Starting from opposite infinities lets the first corner set all four limits. All
            // corners are needed, because after a turn or a mirroring any of them can be the
            // outermost.
            float min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
            for (const auto& p : {placed.map_point(0, 0), placed.map_point(w, 0), placed.map_point(0, h),
                                  placed.map_point(w, h)}) {
                min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
                min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
            }
            // The address tells which box this pass handles; 0 and 1 are the positions in the node
            // table.
            const std::uint64_t id = node_box == &group_node.node_box ? 0 : 1;
            ASSERT_TRUE(map.contains(id));
            EXPECT_EQ(json_of(map.at(id)), json_of({min_x, min_y, max_x - min_x, max_y - min_y})) << id;
            parent = placed;
        }
    }
}

// The walk must end on a cycle, a repeated child, an unknown id and a very deep chain.
TEST(WorldBounds, EndsOnAnyTree) {
    const std::string center = R"("layout": {"kind": "center"})";
    // 0 and 1 list each other outside the scene's tree; 2 is listed twice by 3; 4 starts a deep chain.
    std::string nodes = R"({"kind": "group", )" + center +
                        R"(, "x": 1, "y": 0, "w": 1, "h": 1, "children": [1]},)" + R"({"kind": "group", )" +
                        center + R"(, "x": 1, "y": 0, "w": 1, "h": 1, "children": [0]},)" +
                        R"({"kind": "rect", "w": 1, "h": 1},)" + R"({"kind": "group", )" + center +
                        R"(, "children": [2, 2]})";
    const std::uint32_t depth = 5000;
    // Group i gets id 4 + i and lists 5 + i as its only child. The last, id 5003, lists none. Each
    // text starts with a comma, as the nodes before it end without one.
    for (std::uint32_t i = 0; i < depth; ++i)
        nodes += R"(,{"kind": "group", )" + center + R"(, "x": 1, "y": 0, "w": 1, "h": 1, "children": [)" +
                 (i + 1 < depth ? std::to_string(5 + i) : "") + "]}";
    AnimationDef def = load({scene(10, nodes, R"(, "children": [3, 4])")});
    const SingleScene& s = def.scenes[0];
    engine::eval::EvalCtx ctx(s, 0);

    NodeBoundsMap loop;
    collect_world_bounds(s.nodes, NodeId{0}, ctx, {}, loop);
    // The walk goes from 0 to 1 and stops when 1 leads back to 0. Each group adds 1, so x is 1 and
    // then 2; a second visit to 0 would have moved it to 3.
    ASSERT_EQ(loop.size(), 2u);
    EXPECT_EQ(loop.at(0).x, 1);
    EXPECT_EQ(loop.at(1).x, 2);

    NodeBoundsMap missing;
    // Neither an id past the end of the table nor the scene root's id names a node, so both walks
    // leave the map empty.
    collect_world_bounds(s.nodes, NodeId{99999}, ctx, {}, missing);
    collect_world_bounds(s.nodes, NodeId::scene_root(), ctx, {}, missing);
    EXPECT_TRUE(missing.empty());

    NodeBoundsMap all = scene_bounds(s);
    // Nodes 2 and 3 plus the 5000 groups of the chain. Rect 2 counts once although it is listed
    // twice, and 0 and 1 are not reached from the roots.
    EXPECT_EQ(all.size(), 2u + depth);
    // Id 5003 is the deepest group; 5000 nested offsets of 1 add up to exactly 5000.
    EXPECT_EQ(all.at(4 + depth - 1).x, float(depth));
}

} // namespace
