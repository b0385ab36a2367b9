#include "engine/paths.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/eval.hpp"
#include "engine/eval_expr.hpp"
#include "support/json_reader.hpp"

namespace {

using engine::paths::Point;
using engine::paths::Seg;
using engine::paths::SegmentBuilder;
using engine::paths::Segments;

// A path command as plain numbers: M x y, L x y, C x y c1x c1y c2x c2y, Z.
struct Cmd {
    char verb;
    double x = 0, y = 0, c1x = 0, c1y = 0, c2x = 0, c2y = 0;
};

Segments build(const std::vector<Cmd>& cmds) {
    SegmentBuilder b;
    for (const auto& c : cmds) {
        switch (c.verb) {
        case 'M':
            b.move({c.x, c.y});
            break;
        case 'L':
            b.line({c.x, c.y});
            break;
        case 'C':
            b.cubic({c.x, c.y}, {c.c1x, c.c1y}, {c.c2x, c.c2y});
            break;
        default:
            b.close();
            break;
        }
    }
    return std::move(b).finish();
}

TEST(PathMath, LengthsAndPoints) {
    struct Sample {
        double t;
        Point p;
    };
    struct Case {
        std::string name;
        std::vector<Cmd> cmds;
        std::size_t segments;
        double length;
        std::vector<Sample> samples;
    };
    const std::vector<Case> cases = {
        {"line 3-4-5", {{'M'}, {'L', 3, 4}}, 1, 5, {{0.5, {1.5, 2}}, {0, {0, 0}}, {1, {3, 4}}}},
        {"corner",
         {{'M'}, {'L', 10, 0}, {'L', 10, 10}},
         2,
         20,
         {{0.75, {10, 5}},
          {0.25, {5, 0}},
          {0.5, {10, 0}},
          {1, {10, 10}},
          {7, {10, 10}},
          {0, {0, 0}},
          {-3, {0, 0}}}},
        {"square closed",
         {{'M', 0, 0}, {'L', 10, 0}, {'L', 10, 10}, {'L', 0, 10}, {'Z'}},
         4,
         40,
         {{0.875, {0, 5}}, {0.5, {10, 10}}}},
        // The close adds the way back; a second close adds nothing.
        {"close returns", {{'M'}, {'L', 10, 0}, {'Z'}, {'Z'}}, 2, 20, {{0.75, {5, 0}}, {1, {0, 0}}}},
        {"close right after move", {{'M', 4, 4}, {'Z'}}, 0, -0.0, {{0.5, {4, 4}}, {1, {4, 4}}}},
        // Without a move the first point is the current point at the first line, and a close goes
        // back to (0, 0).
        {"line without move",
         {{'L', 10, 0}, {'L', 10, 5}, {'Z'}},
         3,
         15 + std::sqrt(125.0),
         {{0, {0, 0}}, {1, {0, 0}}}},
        {"no move, first point from later line", {{'Z'}, {'L', 6, 8}}, 1, 10, {{0, {0, 0}}, {0.5, {3, 4}}}},
        {"first point is first move", {{'M', 1, 2}, {'M', 5, 5}, {'L', 5, 9}}, 1, 4, {{0, {1, 2}}}},
        {"empty", {}, 0, -0.0, {{0.5, {0, 0}}, {1, {0, 0}}}},
        // A later close returns to the latest subpath start, not to the first point.
        {"two subpaths",
         {{'M', 0, 0}, {'L', 2, 0}, {'M', 10, 0}, {'L', 10, 4}, {'Z'}},
         3,
         10,
         {{0, {0, 0}}, {1, {10, 0}}, {0.8, {10, 2}}}},
        // Zero length: every fraction below 1 gives the first point, t ≥ 1 the last.
        {"zero length", {{'M', 3, 3}, {'L', 3, 3}}, 1, 0, {{0.5, {3, 3}}, {1, {3, 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segments s = build(c.cmds);
        EXPECT_EQ(s.segs.size(), c.segments);
        double total = engine::paths::total_length(s.segs);
        EXPECT_DOUBLE_EQ(total, c.length);
        EXPECT_EQ(std::signbit(total), std::signbit(c.length));
        for (const auto& sample : c.samples) {
            SCOPED_TRACE(sample.t);
            Point p = engine::paths::point_at_fraction(s, sample.t);
            EXPECT_DOUBLE_EQ(p.x, sample.p.x);
            EXPECT_DOUBLE_EQ(p.y, sample.p.y);
        }
    }
}

TEST(PathMath, CubicControlPointsAreRelative) {
    // The first control offset is relative to the segment's start, the second to its end.
    SegmentBuilder b;
    b.move({10, 20});
    b.cubic({110, 20}, {5, -30}, {-5, -30});
    Segments s = std::move(b).finish();
    ASSERT_EQ(s.segs.size(), 1u);
    const auto& cubic = std::get<Seg::Cubic>(s.segs[0].value);
    EXPECT_EQ(cubic.start, (Point{10, 20}));
    EXPECT_EQ(cubic.c1, (Point{15, -10}));
    EXPECT_EQ(cubic.c2, (Point{105, -10}));
    EXPECT_EQ(cubic.end, (Point{110, 20}));

    // A cubic after a close starts at the subpath start.
    SegmentBuilder b2;
    b2.move({1, 1});
    b2.line({5, 1});
    b2.close();
    b2.cubic({9, 9}, {1, 0}, {0, 0});
    Segments s2 = std::move(b2).finish();
    ASSERT_EQ(s2.segs.size(), 3u);
    const auto& after_close = std::get<Seg::Cubic>(s2.segs[2].value);
    EXPECT_EQ(after_close.start, (Point{1, 1}));
    EXPECT_EQ(after_close.c1, (Point{2, 1}));
}

TEST(PathMath, CubicLengthAndParameter) {
    // Straight cubic: 100 long within rounding, halfway at (50, 0).
    Segments straight = build({{'M'}, {'C', 100, 0}});
    EXPECT_NEAR(engine::paths::total_length(straight.segs), 100, 1e-9);
    Point mid = engine::paths::point_at_fraction(straight, 0.5);
    EXPECT_NEAR(mid.x, 50, 1e-9);
    EXPECT_EQ(mid.y, 0);

    // A curved cubic: the length is the 64-chord sum, and t = 0.5 maps to the Bézier parameter 0.5.
    Point p0{0, 0}, p1{0, 100}, p2{100, 100}, p3{100, 0};
    Segments curve = build({{'M'}, {'C', 100, 0, 0, 100, 0, 100}});
    double chords = 0;
    Point prev = p0;
    for (int i = 1; i <= 64; ++i) {
        Point p = engine::paths::cubic_bezier_point(p0, p1, p2, p3, i / 64.0);
        chords += std::sqrt((p.x - prev.x) * (p.x - prev.x) + (p.y - prev.y) * (p.y - prev.y));
        prev = p;
    }
    EXPECT_EQ(curve.segs[0].arc_length(), chords);
    EXPECT_NEAR(chords, 199.9808249, 1e-6);
    Point half = engine::paths::point_at_fraction(curve, 0.5);
    EXPECT_EQ(half, engine::paths::cubic_bezier_point(p0, p1, p2, p3, 0.5));
    EXPECT_DOUBLE_EQ(half.x, 50);
    EXPECT_DOUBLE_EQ(half.y, 75);

    // On a lopsided cubic the Bézier parameter is not the length fraction.
    Segments lopsided = build({{'M'}, {'C', 100, 0, 90, 0, 0, 0}});
    EXPECT_NEAR(engine::paths::total_length(lopsided.segs), 100, 1e-9);
    Point q = engine::paths::point_at_fraction(lopsided, 0.5);
    EXPECT_DOUBLE_EQ(q.x, 83.75);
    EXPECT_EQ(q.y, 0);
}

TEST(PathMath, BezierEndpointsAndWeights) {
    struct Case {
        double u;
        Point expected;
    };
    Point p0{0, 0}, p1{10, 0}, p2{10, 10}, p3{0, 10};
    const std::vector<Case> cases = {{0, {0, 0}}, {1, {0, 10}}, {0.5, {7.5, 5}}, {0.25, {5.625, 1.5625}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.u);
        Point p = engine::paths::cubic_bezier_point(p0, p1, p2, p3, c.u);
        EXPECT_DOUBLE_EQ(p.x, c.expected.x);
        EXPECT_DOUBLE_EQ(p.y, c.expected.y);
    }
}

} // namespace

namespace {

using engine::basictypes::NodeId;
using engine::eval::OwnTransform;
using engine::nodes::Node;
using engine::nodes::NodeKind;

OwnTransform placed(double x, double y, double sx, double sy, double px, double py, double degrees) {
    double radians = degrees * 0.017453292519943295;
    return {x, y, sx, sy, px, py, std::cos(radians), std::sin(radians)};
}

TEST(PointMapping, OwnTransformsBothWays) {
    struct Case {
        std::string name;
        OwnTransform t;
        Point local;
        Point parent;
    };
    const std::vector<Case> cases = {
        {"translated", placed(100, 50, 1, 1, 0, 0, 0), {5, 6}, {105, 56}},
        {"scaled about its corner", placed(10, 10, 2, 2, 0, 0, 0), {10, 10}, {30, 30}},
        {"scaled about its pivot", placed(0, 0, 2, 3, 5, 5, 0), {6, 6}, {7, 8}},
        // Positive angles turn x towards y: clockwise on screen.
        {"rotated a quarter", placed(0, 0, 1, 1, 0, 0, 90), {1, 0}, {0, 1}},
        {"rotated about its centre", placed(10, 20, 1, 1, 50, 25, 90), {100, 50}, {35, 95}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Point up = engine::eval::to_parent_space(c.t, c.local);
        EXPECT_NEAR(up.x, c.parent.x, 1e-12);
        EXPECT_NEAR(up.y, c.parent.y, 1e-12);
        Point down = engine::eval::to_local_space(c.t, c.parent);
        EXPECT_NEAR(down.x, c.local.x, 1e-12);
        EXPECT_NEAR(down.y, c.local.y, 1e-12);
    }

    // A zero scale is no error: the way down divides by it.
    Point down = engine::eval::to_local_space(placed(0, 0, 0, 1, 0, 0, 0), {3, 4});
    EXPECT_TRUE(std::isinf(down.x));
    EXPECT_EQ(down.y, 4);
    Point nan = engine::eval::to_local_space(placed(3, 0, 0, 1, 0, 0, 0), {3, 4});
    EXPECT_TRUE(std::isnan(nan.x));
}

// A node table from (kind, parent) pairs; ids are positions.
engine::animdef::NodeTable table(const std::vector<std::pair<char, std::optional<std::uint32_t>>>& specs) {
    engine::animdef::NodeTable nodes;
    for (std::uint32_t i = 0; i < specs.size(); ++i) {
        Node node;
        switch (specs[i].first) {
        case 'g':
            node.kind = NodeKind::Group{};
            break;
        case 'i':
            node.kind = NodeKind::Image{};
            break;
        case 'l':
            node.kind = NodeKind::Layer{};
            break;
        case 'p':
            node.kind = NodeKind::Path{};
            break;
        default:
            node.kind = NodeKind::Rect{};
            break;
        }
        if (specs[i].second)
            node.parent = NodeId{*specs[i].second};
        node.id = NodeId{i};
        nodes.push_back(std::move(node));
    }
    return nodes;
}

TEST(PointMapping, AncestorChains) {
    struct Case {
        std::string name;
        std::vector<std::pair<char, std::optional<std::uint32_t>>> nodes;
        std::uint32_t start;
        std::vector<std::uint32_t> chain; // empty with `loop` set: the walk fails
        bool loop = false;
    };
    const std::vector<Case> cases = {
        {"scene", {{'g', {}}}, 0xFFFFFFFF, {}},
        {"root group", {{'g', {}}}, 0, {0}},
        {"rect in nested groups", {{'g', {}}, {'g', 0}, {'r', 1}}, 2, {1, 0}},
        {"only groups, images and layers",
         {{'g', {}}, {'i', 0}, {'l', 1}, {'r', 2}, {'p', 0}, {'r', 4}},
         3,
         {2, 1, 0}},
        {"rect in a path", {{'g', {}}, {'p', 0}, {'r', 1}}, 2, {0}},
        {"missing node", {{'g', {}}}, 7, {}},
        {"missing parent keeps what was found", {{'g', 9}, {'g', 0}}, 1, {1, 0}},
        {"loop", {{'g', 1}, {'g', 0}}, 0, {}, true},
        {"loop above a rect", {{'r', 1}, {'g', 2}, {'r', 1}}, 0, {}, true},
        {"self parent", {{'r', 0}}, 0, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto nodes = table(c.nodes);
        auto chain = engine::eval::ancestor_chain(nodes, NodeId{c.start});
        if (c.loop) {
            ASSERT_FALSE(chain);
            EXPECT_EQ(chain.error().message(),
                      "parent links above node NodeId(" + std::to_string(c.start) + ") form a loop");
            continue;
        }
        ASSERT_TRUE(chain) << chain.error().message();
        std::vector<std::uint32_t> ids;
        for (NodeId id : *chain)
            ids.push_back(id.value);
        EXPECT_EQ(ids, c.chain);
    }
}

} // namespace

namespace {

// Path and mapping nodes, by id (ids are positions); every coordinate explicit.
const char* const measured_nodes[] = {
    R"({"kind": "path", "children": [1, 2]})",           // 0
    R"({"kind": "move", "x": 0, "y": 0})",               // 1
    R"({"kind": "line", "x": 3, "y": 4, "end": 1})",     // 2: ended, still counts
    R"({"kind": "path", "children": [4, 5, 6]})",        // 3
    R"({"kind": "move", "x": 0, "y": 0})",               // 4
    R"({"kind": "line", "x": 10, "y": 0})",              // 5
    R"({"kind": "line", "x": 10, "y": 10})",             // 6
    R"({"kind": "path", "children": [8, 9]})",           // 7: no move
    R"({"kind": "line", "x": 10, "y": 0})",              // 8
    R"({"kind": "close"})",                              // 9
    R"({"kind": "path", "children": [11, 12, 13, 14]})", // 10: two closes
    R"({"kind": "move", "x": 0, "y": 0})",               // 11
    R"({"kind": "line", "x": 10, "y": 0})",              // 12
    R"({"kind": "close"})",                              // 13
    R"({"kind": "close"})",                              // 14
    R"({"kind": "path", "children": [16, 17]})",         // 15: close after move
    R"({"kind": "move", "x": 5, "y": 5})",               // 16
    R"({"kind": "close"})",                              // 17
    R"({"kind": "path", "children": [19, 20]})",         // 18: straight cubic
    R"({"kind": "move", "x": 0, "y": 0})",               // 19
    R"({"kind": "cubic", "x": 100, "y": 0, "c1_x": 0, "c1_y": 0, "c2_x": 0, "c2_y": 0})", // 20
    R"({"kind": "path", "children": [22, 23]})",                                          // 21: arch
    R"({"kind": "move", "x": 0, "y": 0})",                                                // 22
    R"({"kind": "cubic", "x": 100, "y": 0, "c1_y": 100, "c2_y": 100})",     // 23: c2 relative to end
    R"({"kind": "path", "children": [25, 26]})",                            // 24: rect among commands
    R"({"kind": "move", "x": 0, "y": 0})",                                  // 25
    R"({"kind": "rect"})",                                                  // 26
    R"({"kind": "rect"})",                                                  // 27
    R"({"kind": "path", "children": [51]})",                                // 28: a command that fails
    R"({"kind": "path"})",                                                  // 29: empty
    R"({"kind": "path", "children": [31]})",                                // 30: t from a track
    R"({"kind": "line", "x": {"k": [[0, 0], [10, 8, "linear"]]}, "y": 6})", // 31
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 100, "y": 50, "w": 10, "h": 10, "children": [33]})", // 32
    R"({"kind": "rect", "x": 1, "y": 2})",                             // 33
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 10, "y": 10, "w": 100, "h": 100,
        "scale_x": 2, "scale_y": 2, "pivot_x": 0, "pivot_y": 0})",     // 34
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 0, "y": 0, "w": 20, "h": 20, "rotation": 90,
        "pivot_x": 0, "pivot_y": 0})",                                 // 35
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 10, "y": 0, "w": 1, "h": 1, "pivot_x": 0,
        "pivot_y": 0})",                                               // 36
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 0, "y": 20, "w": 1, "h": 1, "scale_x": 2,
        "scale_y": 2, "pivot_x": 0, "pivot_y": 0})",                   // 37
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 1000, "y": 1000, "w": 1, "h": 1, "rotation": 30,
        "children": [39, 40]})",                                       // 38
    R"({"kind": "rect", "x": 1, "y": 1})",                             // 39
    R"({"kind": "rect", "x": 5, "y": 5})",                             // 40
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 100, "y": 0, "w": 1, "h": 1, "scale_x": 2,
        "scale_y": 2, "pivot_x": 0, "pivot_y": 0, "children": [42]})", // 41
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 10, "y": 0, "w": 1, "h": 1, "pivot_x": 0,
        "pivot_y": 0, "children": [43]})",                             // 42
    R"({"kind": "rect", "x": 10, "y": 0, "w": 10, "h": 10})",          // 43
    R"({"kind": "image", "x": 5, "y": 5, "w": 10, "h": 10, "pivot_x": 0, "pivot_y": 0, "children": [45]})", // 44
    R"({"kind": "layer", "layer_name": "a", "x": 1, "y": 1, "w": 2, "h": 2, "pivot_x": 0, "pivot_y": 0})", // 45
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 0, "y": 0, "w": 1, "h": 1, "scale_x": 0,
        "pivot_x": 0, "pivot_y": 0})",                                      // 46
    R"({"kind": "group", "layout": {"kind": "center"}, "children": [48]})", // 47: parent loop,
    R"({"kind": "group", "layout": {"kind": "center"}, "children": [47]})", // 48: out of the tree
    R"({"kind": "group", "layout": {"kind": "center"}, "x": ["map_x", 50, -1, 0, 0], "y": 0, "w": 10,
        "h": 10, "pivot_x": 0, "pivot_y": 0, "children": [50]})",           // 49: x maps through itself
    R"({"kind": "rect"})",                                                  // 50
    R"({"kind": "line", "x": 1, "y": ["auto_h", 99]})",                     // 51
};

const engine::animdef::AnimationDef& measured_animation() {
    static const engine::animdef::AnimationDef def = [] {
        std::string nodes;
        for (const char* node : measured_nodes)
            nodes += std::string(nodes.empty() ? "" : ",") + node;
        std::string text = R"({"scenes": [{"name": "s", "width": 200, "height": 100, "background": "",
                               "frames": 100, "nodes": [)" +
                           nodes + "]}]}";
        auto def = engine::animdef::AnimationDef::from_json(text);
        if (!def) {
            ADD_FAILURE() << def.error().message();
            std::abort();
        }
        return std::move(*def);
    }();
    return def;
}

// The value of a number expression at `frame`, as the shortest text ("error: ..." for a failure).
std::string evaluate(std::string_view text, std::uint32_t frame = 5) {
    support::json::Reader reader(text);
    auto expr = engine::values::read_expr<double>(reader);
    if (!expr)
        return "parse error: " + expr.error().message();
    engine::eval::EvalCtx ctx(measured_animation().scenes[0], frame);
    auto value = engine::values::eval(*expr, ctx);
    if (!value)
        return "error: " + value.error().message();
    return fmt::format("{}", *value);
}

TEST(PathOperations, LengthsAndPointsOfPathNodes) {
    struct Case {
        std::string expr;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"(["path_len", 0])", "5"},
        {R"(["path_x", 0, 0.5])", "1.5"},
        {R"(["path_y", 0, 0.5])", "2"},
        {R"(["path_len", 3])", "20"},
        {R"(["path_x", 3, 0.75])", "10"},
        {R"(["path_y", 3, 0.75])", "5"},
        {R"(["path_y", 3, 1])", "10"},
        {R"(["path_x", 3, 2])", "10"},
        {R"(["path_x", 3, 0])", "0"},
        {R"(["path_y", 3, -1])", "0"},
        {R"(["path_len", 7])", "20"},
        {R"(["path_x", 7, 0.75])", "5"},
        {R"(["path_x", 7, 1])", "0"},
        {R"(["path_len", 10])", "20"},
        {R"(["path_len", 15])", "-0"},
        {R"(["path_x", 15, 0.5])", "5"},
        {R"(["path_x", 18, 0.5])", "50"},
        {R"(["path_y", 18, 0.5])", "0"},
        {R"(["path_x", 21, 0.5])", "50"},
        {R"(["path_y", 21, 0.5])", "75"},
        {R"(["path_len", 29])", "-0"},
        {R"(["path_y", 29, 0.5])", "0"},
        // The fraction and the points are evaluated at the context's frame.
        {R"(["path_x", 30, ["*", 0.5, 1]])", "2"},
        {R"(["+", ["path_len", 0], ["path_len", 3]])", "25"},
        {R"(["path_len", 24])", "error: unexpected node kind in path children: NodeId(26)"},
        {R"(["path_x", 28, 0.5])", "error: node NodeId(99) not found"},
        {R"(["path_len", 98])", "error: node NodeId(98) not found"},
        {R"(["path_len", -1])", "error: node NodeId(4294967295) not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(evaluate(c.expr), c.expected);
    }
    EXPECT_NEAR(std::strtod(evaluate(R"(["path_len", 21])").c_str(), nullptr), 199.98082493851732, 1e-9);
    // The line of path 30 moves from x 0 to 8 over ten frames: at frame 5 it ends at (4, 6).
    EXPECT_EQ(evaluate(R"(["path_len", 30])"), fmt::format("{}", std::sqrt(16.0 + 36.0)));
    EXPECT_EQ(evaluate(R"(["path_len", 30])", 10), "10");

    std::string not_path = evaluate(R"(["path_y", 27, 0.5])");
    EXPECT_EQ(not_path.substr(0, 40), "error: expected path node, got Rect { no");
}

TEST(MapOperations, ThroughGroupsImagesAndLayers) {
    struct Case {
        std::string expr;
        double expected;
        double tolerance = 0;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        // Up from a rect in a translated group (its default pivot is the box centre).
        {R"(["map_x", 33, -1, 5, 0])", 105},
        {R"(["map_y", 33, -1, 5, 0])", 50},
        // Down into a scaled group.
        {R"(["map_x", -1, 34, 30, 30])", 10},
        {R"(["map_y", -1, 34, 30, 30])", 10},
        // A quarter turn is clockwise on screen, and mapping back undoes it.
        {R"(["map_x", 35, -1, 1, 0])", 0, 1e-15},
        {R"(["map_y", 35, -1, 1, 0])", 1},
        {R"(["map_x", -1, 35, ["map_x", 35, -1, 3, 4], ["map_y", 35, -1, 3, 4]])", 3, 1e-12},
        {R"(["map_y", -1, 35, ["map_x", 35, -1, 3, 4], ["map_y", 35, -1, 3, 4]])", 4, 1e-12},
        // Between siblings: the first group's transform, then the inverse of the second's.
        {R"(["map_x", 36, 37, 1, 1])", 5.5},
        {R"(["map_y", 36, 37, 1, 1])", -9.5},
        // Two rects of one group share its space: no transform at all.
        {R"(["map_x", 39, 40, 7, 8])", 7},
        {R"(["map_y", 39, 40, 7, 8])", 8},
        // Nested groups: the inner one's place is in the outer one's scaled space.
        {R"(["map_x", 43, -1, 0, 0])", 120},
        {R"(["map_x", -1, 43, 120, 0])", 0},
        {R"(["map_x", 45, -1, 0, 0])", 6},
        {R"(["map_y", 45, -1, 1, 0])", 6},
        // A node mapped to itself is left alone, even a missing one; a missing node maps like the scene.
        {R"(["map_x", 99, 99, 7, 8])", 7},
        {R"(["map_x", 99, 34, 30, 30])", 10},
        {R"(["map_x", -1, -1, 7, 8])", 7},
        // A zero scale divides by zero on the way down, without an error.
        {R"(["map_x", -1, 46, 3, 4])", inf},
        // An attribute that maps through its own node meets itself and counts 0 there.
        {R"(["map_x", 50, -1, 0, 0])", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        std::string text = evaluate(c.expr);
        double value = std::strtod(text.c_str(), nullptr);
        if (c.tolerance > 0)
            EXPECT_NEAR(value, c.expected, c.tolerance) << text;
        else
            EXPECT_EQ(text, fmt::format("{}", c.expected));
    }
    EXPECT_TRUE(std::isnan(std::strtod(evaluate(R"(["map_x", -1, 46, 0, 4])").c_str(), nullptr)));
    EXPECT_EQ(evaluate(R"(["map_x", 47, -1, 0, 0])"),
              "error: parent links above node NodeId(47) form a loop");
}

TEST(MapOperations, OwnTransformOfBoxNodesOnly) {
    const auto& scene = measured_animation().scenes[0];
    engine::eval::EvalCtx ctx(scene, 0);
    auto group = engine::eval::node_own_transform(*scene.nodes.find(NodeId{34}), ctx);
    ASSERT_TRUE(group) << group.error().message();
    EXPECT_EQ(group->x, 10);
    EXPECT_EQ(group->scale_y, 2);
    EXPECT_EQ(group->cos, 1);
    auto path = engine::eval::node_own_transform(*scene.nodes.find(NodeId{0}), ctx);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(),
              "node Path { style: Style { fill_color: AttrExpr(None), stroke_color: "
              "AttrExpr(None), stroke_width: AttrExpr(None), alpha: AttrExpr(None), "
              "dash_on: AttrExpr(None), dash_off: AttrExpr(None), dash_offset: "
              "AttrExpr(None) }, z_level: AttrExpr(None), crop_start: AttrExpr(None), "
              "crop_end: AttrExpr(None), children: [NodeId(1), NodeId(2)] } is not box");
}

} // namespace
