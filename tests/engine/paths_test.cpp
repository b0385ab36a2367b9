#include "engine/paths.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "path_fixture.hpp"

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

using path_fixture::evaluate;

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

} // namespace
