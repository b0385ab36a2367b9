/*
 * Checks the functions that build, crop, move and measure lists of path verbs. Scene commands,
 * whose cubic control points are relative, become verbs with absolute points; cropping then keeps
 * a part of the path given as fractions of its length. Results are compared with whole expected
 * lists, mostly by exact float equality, so the expected numbers must come from the same
 * arithmetic as the code. The PrintTo overloads make a failed comparison readable.
 */
#include "scene/path_utils.hpp"

#include <cmath>
#include <ostream>

#include <gtest/gtest.h>

using namespace renderer_core::glyph_cache;
using namespace renderer_core::scene;
namespace path_utils = renderer_core::path_utils;
using path_utils::Bounds;
using Verbs = std::vector<PathVerb>;

namespace renderer_core::glyph_cache {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to stay in the
// namespace of the verb types. In the anonymous namespace below they would not be found, and
// failures would print raw bytes.
void PrintTo(const MoveTo& v, std::ostream* os) {
    *os << "MoveTo(" << v.x << ", " << v.y << ")";
}
void PrintTo(const LineTo& v, std::ostream* os) {
    *os << "LineTo(" << v.x << ", " << v.y << ")";
}
void PrintTo(const QuadTo& v, std::ostream* os) {
    *os << "QuadTo(" << v.x1 << ", " << v.y1 << ", " << v.x << ", " << v.y << ")";
}
void PrintTo(const CubicTo& v, std::ostream* os) {
    *os << "CubicTo(" << v.x1 << ", " << v.y1 << ", " << v.x2 << ", " << v.y2 << ", " << v.x << ", " << v.y
        << ")";
}
void PrintTo(const Close&, std::ostream* os) {
    *os << "Close";
}
} // namespace renderer_core::glyph_cache

namespace {

// The first number of a command is its id. The sides are 10 long and the perimeter is 40, so a
// quarter of the crop range is exactly one side, the last being the closing edge.
std::vector<PathCommand> closed_square() {
    return {MoveCommand{1, 0, 0}, LineCommand{2, 10, 0}, LineCommand{3, 10, 10}, LineCommand{4, 0, 10},
            CloseCommand{5}};
}

// A line, its closing edge, then a cubic that starts where the close left the pen.
std::vector<PathCommand> cubic_after_close() {
    // The close puts the pen back at (0, 0), so the control offset (0, 10) becomes (0, 10). A pen
    // left at (10, 0) would give (10, 10) instead, which the expected verbs would catch.
    return {MoveCommand{1, 0, 0}, LineCommand{2, 10, 0}, CloseCommand{3},
            CubicCommand{4, 20, 0, 0, 10, 0, 10}};
}

} // namespace

TEST(PathUtils, BuildPathVerbs) {
    EXPECT_EQ(path_utils::build_path_verbs(cubic_after_close()),
              (Verbs{MoveTo{0, 0}, LineTo{10, 0}, Close{}, CubicTo{0, 10, 20, 10, 20, 0}}));
    // Control points are relative: the first to the segment's start, the second to its end.
    std::vector<PathCommand> moved = {MoveCommand{1, 5, 5}, CubicCommand{2, 15, 5, 1, 2, -3, 4}};
    EXPECT_EQ(path_utils::build_path_verbs(moved), (Verbs{MoveTo{5, 5}, CubicTo{6, 7, 12, 9, 15, 5}}));
}

TEST(PathUtils, CroppedPath) {
    struct Case {
        const char* name;
        std::vector<PathCommand> commands;
        double start, end;
        Verbs expected;
    };
    const double nan = std::nan("");
    auto square = closed_square();
    const Verbs whole_square = path_utils::build_path_verbs(square);
    // A range that covers the whole path returns it unchanged, with its closes; a NaN start also
    // keeps everything but turns a close into a plain line. On the square, 0.3 and 0.45 are
    // lengths 12 and 18, which lie 2 and 8 along the second side. A path of zero length has
    // nothing to measure and comes back whole. In the last case the jump between subpaths adds no
    // length: the total is 20, and the cut falls at 5 and 15.
    const Case cases[] = {
        {"full range", square, 0, 1, whole_square},
        {"beyond both ends", square, -1, 2, whole_square},
        {"empty range", square, 0.5, 0.5, {}},
        {"reversed range", square, 0.7, 0.3, {}},
        {"NaN start: the whole path without closes",
         square,
         nan,
         1,
         {MoveTo{0, 0}, LineTo{10, 0}, LineTo{10, 10}, LineTo{0, 10}, LineTo{0, 0}}},
        {"first half joins segments", square, 0, 0.5, {MoveTo{0, 0}, LineTo{10, 0}, LineTo{10, 10}}},
        {"middle half", square, 0.25, 0.75, {MoveTo{10, 0}, LineTo{10, 10}, LineTo{0, 10}}},
        {"inside one segment", square, 0.3, 0.45, {MoveTo{10, 2}, LineTo{10, 8}}},
        {"moves only", {MoveCommand{1, 3, 4}, MoveCommand{2, 5, 6}}, 0.2, 0.8, {MoveTo{3, 4}, MoveTo{5, 6}}},
        {"coincident points",
         {MoveCommand{1, 3, 4}, LineCommand{2, 3, 4}, CloseCommand{3}},
         0.2,
         0.8,
         {MoveTo{3, 4}, LineTo{3, 4}, Close{}}},
        {"cubic after a close",
         cubic_after_close(),
         nan,
         1,
         {MoveTo{0, 0}, LineTo{10, 0}, LineTo{0, 0}, CubicTo{0, 10, 20, 10, 20, 0}}},
        {"gap between subpaths needs a move",
         {MoveCommand{1, 0, 0}, LineCommand{2, 10, 0}, MoveCommand{3, 0, 5}, LineCommand{4, 10, 5}},
         0.25,
         0.75,
         {MoveTo{5, 0}, LineTo{10, 0}, MoveTo{0, 5}, LineTo{5, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_utils::build_cropped_path_verbs(c.commands, c.start, c.end), c.expected);
    }
}

TEST(PathUtils, CroppedCubicKeepsItsShape) {
    // Evenly spaced control points on a line: the curve runs at constant speed, so a length fraction is the
    // curve parameter and the cut points are known.
    std::vector<PathCommand> commands = {MoveCommand{1, 0, 0}, CubicCommand{2, 30, 0, 10, 0, -10, 0}};
    auto verbs = path_utils::build_cropped_path_verbs(commands, 0.25, 0.75);
    ASSERT_EQ(verbs.size(), 2u);
    auto move = std::get<MoveTo>(verbs[0]);
    auto cubic = std::get<CubicTo>(verbs[1]);
    EXPECT_NEAR(move.x, 7.5, 1e-4);
    EXPECT_NEAR(cubic.x1, 12.5, 1e-4);
    EXPECT_NEAR(cubic.x2, 17.5, 1e-4);
    EXPECT_NEAR(cubic.x, 22.5, 1e-4);
    EXPECT_EQ(move.y, 0);
    EXPECT_EQ(cubic.y, 0);
}

TEST(PathUtils, RoundedRect) {
    const Verbs square = {MoveTo{0, 0}, LineTo{20, 0}, LineTo{20, 10}, LineTo{0, 10}, Close{}};
    struct Case {
        const char* name;
        float radius;
        Verbs expected;
    };
    // A radius of 40 is cut to min(20, 10) / 2 = 5. k is the control point distance with which a
    // cubic approximates a quarter circle of that radius, about 2.76.
    const float k = 5 * 0.5522848f;
    const Case cases[] = {
        {"zero radius", 0, square},
        {"negative radius", -3, square},
        {"NaN radius", NAN, square},
        {"radius reduced to half the shorter side",
         40,
         {MoveTo{5, 0}, LineTo{15, 0}, CubicTo{15 + k, 0, 20, 5 - k, 20, 5}, LineTo{20, 5},
          CubicTo{20, 5 + k, 15 + k, 10, 15, 10}, LineTo{5, 10}, CubicTo{5 - k, 10, 0, 5 + k, 0, 5},
          LineTo{0, 5}, CubicTo{0, 5 - k, 5 - k, 0, 5, 0}, Close{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_utils::build_rounded_rect_verbs(20, 10, c.radius), c.expected);
    }
    // A square with a radius of at least half its side is a circle of four cubics.
    auto circle = path_utils::build_rounded_rect_verbs(10, 10, 7);
    // One move, four lines, four cubics and a close. The sides have shrunk to nothing, yet their
    // lines are still written, so the first line ends where the move began.
    ASSERT_EQ(circle.size(), 10u);
    EXPECT_EQ(circle[1], (PathVerb{LineTo{5, 0}}));
    EXPECT_EQ(circle[0], (PathVerb{MoveTo{5, 0}}));
}

TEST(PathUtils, OffsetAndBounds) {
    const Verbs verbs = {MoveTo{1, 2}, LineTo{3, -4}, QuadTo{5, 6, 7, 8}, CubicTo{-9, 10, 11, 12, 13, 14},
                         Close{}};
    EXPECT_EQ(path_utils::offset_verbs(verbs, 1, -1), (Verbs{MoveTo{2, 1}, LineTo{4, -5}, QuadTo{6, 5, 8, 7},
                                                             CubicTo{-8, 9, 12, 11, 14, 13}, Close{}}));

    struct Case {
        const char* name;
        Verbs verbs;
        std::optional<Bounds> expected;
    };
    // Bounds holds the corner and then the size: x runs from -9 to 13, a width of 22, and y from
    // -4 to 14, a height of 18. The -9 is a control point. NaN is skipped per coordinate, not per
    // point, so (NAN, 1) still supplies the top edge at 1.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"close only", {Close{}}, std::nullopt},
        {"control points count", verbs, Bounds{-9, -4, 22, 18}},
        {"NaN ignored", {MoveTo{NAN, 1}, LineTo{2, NAN}, LineTo{4, 3}}, Bounds{2, 1, 2, 2}},
        {"only NaN", {MoveTo{NAN, NAN}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_utils::verbs_bounds(c.verbs), c.expected);
    }
}
