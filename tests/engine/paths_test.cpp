#include "engine/paths.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
            node.kind.value = NodeKind::Group{};
            break;
        case 'i':
            node.kind.value = NodeKind::Image{};
            break;
        case 'l':
            node.kind.value = NodeKind::Layer{};
            break;
        case 'p':
            node.kind.value = NodeKind::Path{};
            break;
        default:
            node.kind.value = NodeKind::Rect{};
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
