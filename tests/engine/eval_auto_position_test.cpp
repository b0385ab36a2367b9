/*
 * Checks where the engine places nodes by default, on small JSON documents built by the Doc
 * fixture. Boxes are placed by their parent's layout through auto_x and auto_y, with the bounding
 * box offset of turned boxes taken out; text runs are placed at their first glyph in the measured
 * lines. The position helper turns either outcome into one string, so the tables compare values
 * and errors alike. Documents that refer to themselves need only end, with a value or the depth
 * error.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/eval_auto_position.hpp"
#include "engine/eval_auto_size.hpp"
#include "engine/layout.hpp"
#include "layout_fixture.hpp"

namespace {

using namespace layout_fixture;
namespace nodes = engine::nodes;
namespace layout = engine::layout;

// Gives "(x, y)" or the first error; x is asked first, so a node failing on both axes reports the
// x error.
std::string position(const Doc& doc, std::uint32_t id) {
    auto x = nodes::auto_x(doc.node(id), *doc.ctx);
    if (!x)
        return "error: " + x.error().message();
    auto y = nodes::auto_y(doc.node(id), *doc.ctx);
    if (!y)
        return "error: " + y.error().message();
    // Rounded to 1e-9: rotations leave residues far below that.
    auto round = [](double v) { return std::round(v * 1e9) / 1e9 + 0.0; };
    // A tiny negative residue rounds to -0.0, which would print as "-0"; the 0.0 added in round
    // makes it print as "0".
    return fmt::format("({}, {})", round(*x), round(*y));
}

// Positions of box nodes by their parent's layout.
TEST(AutoPosition, ByLayout) {
    // Refers to a node that does not exist, so evaluating it is an error. A case that holds it and
    // still gives a position shows that the value was left unread.
    const std::string failing = R"(["auto_w", 99])";
    struct Case {
        std::string name;
        std::string nodes; // node 0 is the root
        std::uint32_t placed;
        std::string expected;
        int scene_width = 200;
        int scene_height = 100;
    };
    // The centred child gets x = 10 + (100 - 10 - 20) / 2 = 45 and y = 4 + (50 - 4 - 6 - 10) / 2 =
    // 19. The turned child's outer box starts at 100, and that box begins 40 right of and 40 above
    // the unturned one, so the result is (100 - 40, 0 + 40). In the grid, column 0 is 30 wide and
    // row 0 is 8 high, hence (1 + 30 + 2, 1 + 8 + 3).
    std::vector<Case> cases = {
        {"a root is centred in the scene", rect(100, 20), 0, "(910, 40)", 1920, 100},
        {"a root turned a quarter lands its bounding box centred", rect(100, 20, R"(, "rotation": 90)"), 0,
         "(50, 90)", 200, 200},
        {"center layout with padding",
         R"({"kind": "group", "layout": {"kind": "center"}, "w": 100, "h": 50, "padding_left": 10,
             "padding_top": 4, "padding_bottom": 6, "children": [1]},)" +
             rect(20, 10),
         1, "(45, 19)"},
        {"column align 0 sits at the left padding",
         R"({"kind": "group", "layout": {"kind": "column", "gap": 0, "align": 0, "reserve": false}, "w": 100,
             "padding_left": 10, "padding_right": 5, "children": [1]},)" +
             rect(20, 10),
         1, "(10, 0)"},
        {"column align 1 sits flush with the right padding",
         R"({"kind": "group", "layout": {"kind": "column", "gap": 0, "align": 1, "reserve": false}, "w": 100,
             "padding_left": 10, "padding_right": 5, "children": [1]},)" +
             rect(20, 10),
         1, "(75, 0)"},
        {"column stacks its children with the gap",
         R"({"kind": "group", "layout": {"kind": "column", "gap": 3, "align": 0.5, "reserve": false},
             "padding_top": 2, "children": [1, 2]},)" +
             rect(20, 10) + "," + rect(10, 7),
         2, "(5, 15)"},
        {"row: a hidden child takes no room without reserve",
         R"({"kind": "group", "layout": {"kind": "row", "gap": 10, "align": 0, "reserve": false},
             "children": [1, 2, 3]},)" +
             rect(100, 5) + "," + rect(50, 5, R"(, "start": 9)") + "," + rect(50, 5),
         3, "(110, 0)"},
        {"row: a hidden child still gets its offset",
         R"({"kind": "group", "layout": {"kind": "row", "gap": 10, "align": 0, "reserve": false},
             "children": [1, 2, 3]},)" +
             rect(100, 5) + "," + rect(50, 5, R"(, "start": 9)") + "," + rect(50, 5),
         2, "(110, 0)"},
        {"row with reserve keeps the hidden child's room",
         R"({"kind": "group", "layout": {"kind": "row", "gap": 10, "align": 0, "reserve": true},
             "children": [1, 2, 3]},)" +
             rect(100, 5) + "," + rect(50, 5, R"(, "start": 9)") + "," + rect(50, 5),
         3, "(170, 0)"},
        {"row aligns across with padding",
         R"({"kind": "group", "layout": {"kind": "row", "gap": 0, "align": 1, "reserve": false}, "h": 40,
             "padding_top": 5, "padding_bottom": 10, "padding_left": 1, "children": [1]},)" +
             rect(10, 5),
         1, "(1, 25)"},
        {"row places by outer sizes: the turned child starts after 100",
         R"({"kind": "group", "layout": {"kind": "row", "gap": 0, "align": 0, "reserve": false},
             "children": [1, 2]},)" +
             rect(100, 20) + "," + rect(100, 20, R"(, "rotation": 90)"),
         2, "(60, 40)"},
        {"grid: the fourth child is in column 1, row 1",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 2, "gap_x": 2, "gap_y": 3, "reserve": false},
             "padding_left": 1, "padding_top": 1, "children": [1, 2, 3, 4]},)" +
             rect(10, 8) + "," + rect(12, 6) + "," + rect(30, 5) + "," + rect(4, 4),
         4, "(33, 12)"},
        {"grid: a hidden child has no cell",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 2, "gap_x": )" + failing + R"(, "gap_y": 3,
             "reserve": false}, "padding_left": 1, "padding_top": 1, "children": [1, 2]},)" +
             rect(10, 8, R"(, "end": 0)") + "," + rect(12, 6),
         1, "(0, 0)"},
        {"grid: a hidden child comes after the counted ones",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 2, "gap_x": 2, "gap_y": 3, "reserve": false},
             "children": [1, 2, 3]},)" +
             rect(10, 8, R"(, "end": 0)") + "," + rect(12, 6) + "," + rect(30, 5),
         3, "(14, 0)"},
        {"grid with cols 0 puts every child in column 0",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 0, "gap_x": 2, "gap_y": 3, "reserve": false},
             "children": [1, 2]},)" +
             rect(10, 8) + "," + rect(12, 6),
         2, "(0, 11)"},
        {"a box inside a text is placed as a root",
         R"({"kind": "text", "x": 0, "y": 0, "children": [1]},)" + rect(10, 10), 1, "(95, 45)"},
        {"path commands and layers have no automatic position",
         R"({"kind": "path", "children": [1]}, {"kind": "move"})", 1, "(0, 0)"},
        {"a layer is at 0",
         R"({"kind": "image", "file": "/nonexistent.png", "children": [1]}, {"kind": "layer", "layer_name": "a"})",
         1, "(0, 0)"},
        {"an erroring gap fails the placement along the flow",
         R"({"kind": "group", "layout": {"kind": "row", "gap": )" + failing +
             R"(, "align": 0, "reserve": false}, "children": [1]},)" + rect(10, 10),
         1, "error: node NodeId(99) not found"},
    };
    // A hidden child is one whose start or end keeps it off the evaluated frame, such as start 9
    // or end 0. In a row it still gets the offset where the next shown child goes, 100 + 10, while
    // a grid without reserve gives it no cell, so it stays at (0, 0) without even the padding of
    // 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc(c.nodes, "0", 0, c.scene_width, c.scene_height);
        ASSERT_TRUE(doc);
        EXPECT_EQ(position(doc, c.placed), c.expected);
    }
}

// The offset runs from a box's own corner to the corner of its bounding box after scale and
// rotation. A 100 × 20 box turned about its centre (50, 10) covers 40 to 60 across and -40 to 60
// down, so the offset is (40, -40). A path command has no box and gives zero.
TEST(AutoPosition, BoundingBoxOffset) {
    Doc doc(rect(100, 20, R"(, "rotation": 90)") + "," + rect(100, 20) + "," +
                rect(100, 20, R"(, "scale_x": -1, "pivot_x": 0)") + R"(, {"kind": "move"})",
            "0, 1, 2");
    ASSERT_TRUE(doc);
    auto turned = nodes::aabb_offset(doc.node(0), *doc.ctx);
    ASSERT_TRUE(turned);
    EXPECT_NEAR(turned->first, 40, 1e-9);
    EXPECT_NEAR(turned->second, -40, 1e-9);
    EXPECT_EQ(show(nodes::aabb_offset(doc.node(1), *doc.ctx)), "(0, 0)");
    // Mirrored about its left edge: the box extends to the left of its position.
    EXPECT_EQ(show(nodes::aabb_offset(doc.node(2), *doc.ctx)), "(-100, 0)");
    EXPECT_EQ(show(nodes::aabb_offset(doc.node(3), *doc.ctx)), "(0, 0)");
}

TEST(AutoPosition, FlowOffsetsAreComputedOncePerFrame) {
    // The row's gap is read on every placement but the offsets of the first computation are kept.
    Doc doc(R"({"kind": "group", "layout": {"kind": "row", "gap": 10, "align": 0, "reserve": false},
                "children": [1, 2]},)" +
                rect(100, 5) + "," + rect(50, 5),
            "0");
    ASSERT_TRUE(doc);
    EXPECT_EQ(position(doc, 2), "(110, 0)");
    EXPECT_EQ(position(doc, 1), "(0, 0)");
    EXPECT_EQ(position(doc, 2), "(110, 0)");

    // A failed computation stores nothing: it fails again.
    Doc failing(R"({"kind": "group", "layout": {"kind": "column", "gap": 0, "align": 0, "reserve": false},
                    "children": [1, 2]},)" +
                    rect(1, 1) + R"(, {"kind": "rect", "w": 1, "h": ["auto_h", 77]})",
                "0");
    ASSERT_TRUE(failing);
    // Child 1 comes before the failing child 2, yet its placement fails too, because the offsets
    // are computed for the whole list. The second round would show a position if a partial result
    // had been kept.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(position(failing, 1), "error: node NodeId(77) not found");
}

// Each document makes a position depend on itself. What counts is that evaluation returns: a value
// is accepted whatever it is, an error only if it is the depth limit's.
TEST(AutoPosition, CyclesEnd) {
    struct Case {
        std::string name;
        std::string nodes;
        std::uint32_t placed;
    };
    std::vector<Case> cases = {
        {"an align asks for the position of its own child",
         R"({"kind": "group", "layout": {"kind": "column", "gap": 0, "align": ["auto_x", 1], "reserve": false},
             "children": [1]},)" +
             rect(10, 10),
         1},
        {"a gap asks for the position of a child",
         R"({"kind": "group", "layout": {"kind": "row", "gap": ["auto_x", 2], "align": 0, "reserve": false},
             "children": [1, 2]},)" +
             rect(10, 10) + "," + rect(10, 10),
         2},
        {"a child's width asks for its own position",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 2, "gap_x": 0, "gap_y": 0, "reserve": false},
             "children": [1, 2]},)" +
             rect(10, 10) + R"(, {"kind": "rect", "w": ["auto_x", 2], "h": ["auto_y", 1]})",
         2},
        {"a span's position asks for its text's width",
         R"({"kind": "text", "children": [1]}, {"kind": "tspan", "text": "ab", "x": ["auto_w", 0]})", 1},
    };
    FixedMeasurer measurer;
    layout::ScopedTextMeasurer scoped(measurer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc(c.nodes, "0");
        ASSERT_TRUE(doc);
        std::string placed = position(doc, c.placed);
        if (placed.starts_with("error")) {
            EXPECT_EQ(placed, "error: evaluation nested too deeply");
        }
        auto built = doc.def->build_scene(0, {});
        if (!built) {
            EXPECT_EQ(built.error().message(), "evaluation nested too deeply");
        }
    }
}

// Text runs: where their first glyph lies in the laid-out lines (10 per byte, 20 per line here).
class TextPosition : public FixedText {};

// The raw position is the run's place in the unscaled lines, the default position that place after
// the text is fitted into its box, and auto_x and auto_y must agree with the latter.
TEST_F(TextPosition, RawAndDefaultPositions) {
    // The first line is 20 + 30 = 50 wide and the second 20, and two lines make 40 down. The
    // string continues the text object after the box members, so each case can size the same text.
    const std::string runs = R"(, "children": [1, 4]},
        {"kind": "tline", "children": [2, 3]},
        {"kind": "tspan", "text": "ab"},
        {"kind": "tspan", "text": "cde"},
        {"kind": "tline", "children": [5, 6]},
        {"kind": "tspan", "text": ""},
        {"kind": "tspan", "text": "fg"})";
    struct Case {
        std::string name;
        std::string box; // members of text node 0 (50 × 40 measured)
        std::uint32_t run;
        std::string raw;
        std::string placed;
    };
    // With only a width of 100 the scale is 100 / 50 = 2 on both axes, so the second line moves
    // from 20 to 40. With 100 × 40 the smaller of 2 and 1 is used and the room left over is split:
    // 20 + (100 - 50) / 2 = 45. Without keep_aspect each axis scales alone, and the second line
    // lands at 20 × 20 / 40 = 10.
    std::vector<Case> cases = {
        {"first line", "", 1, "(0, 0)", "(0, 0)"},
        {"second span", "", 3, "(20, 0)", "(20, 0)"},
        {"a line starting with an empty span starts at its first glyph", "", 4, "(0, 20)", "(0, 20)"},
        {"an empty span has no glyph", "", 5, "(0, 0)", "(0, 0)"},
        {"span after an empty one", "", 6, "(0, 20)", "(0, 20)"},
        {"scaled with the box", R"(, "w": 100)", 3, "(20, 0)", "(40, 0)"},
        {"scaled with the box, second line", R"(, "w": 100)", 6, "(0, 20)", "(0, 40)"},
        {"uniform fit is centred", R"(, "w": 100, "h": 40)", 3, "(20, 0)", "(45, 0)"},
        {"stretched without keep_aspect", R"(, "w": 100, "h": 20, "keep_aspect": false)", 6, "(0, 20)",
         "(0, 10)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc(R"({"kind": "text")" + c.box + runs, "0");
        ASSERT_TRUE(doc);
        EXPECT_EQ(show(layout::text_raw_pos(doc.node(c.run), *doc.ctx)), c.raw);
        EXPECT_EQ(show(layout::text_default_pos(doc.node(c.run), *doc.ctx)), c.placed);
        EXPECT_EQ(position(doc, c.run), c.placed);
    }
}

// The text measures 0 × 0, so 100 / 0 would give no usable scale; the run stays at the origin.
TEST_F(TextPosition, EmptyTextIsNotScaled) {
    Doc doc(R"({"kind": "text", "w": 100, "h": 100, "children": [1]}, {"kind": "tspan"})", "0");
    ASSERT_TRUE(doc);
    EXPECT_EQ(position(doc, 1), "(0, 0)");
}

// A position needs the text that lays out the lines, found by climbing the parents. The error
// names the node asked about, not the place where the climb stopped.
TEST_F(TextPosition, RunWithoutText) {
    Doc doc(R"({"kind": "group", "layout": {"kind": "center"}, "children": [1]},
               {"kind": "tline", "children": [2]}, {"kind": "tspan", "text": "a"})",
            "0");
    ASSERT_TRUE(doc);
    EXPECT_EQ(position(doc, 2), "error: node NodeId(2) has no Text ancestor");
    EXPECT_EQ(show(nodes::auto_width(doc.node(2), *doc.ctx)), "10"); // measuring alone needs no text
    // The two lines are each other's parent, so a climb that stopped only at a missing parent
    // would never end.
    Doc loop(R"({"kind": "rect"}, {"kind": "tline", "children": [2]}, {"kind": "tline", "children": [1]})",
             "0");
    ASSERT_TRUE(loop);
    EXPECT_EQ(position(loop, 1), "error: node NodeId(1) has no Text ancestor");
}

// Finds the closest x or y set on the run or on a line above it, and gives how far that moves it
// from the default place. Each axis is searched alone: span 3 takes x from its line and y from
// itself. Without an override the result is empty, not 0.
TEST_F(TextPosition, NearestOverride) {
    Doc doc(R"({"kind": "text", "children": [1, 4]},
               {"kind": "tline", "x": 30, "children": [2, 3]},
               {"kind": "tspan", "text": "ab"},
               {"kind": "tspan", "text": "cd", "y": 5},
               {"kind": "tline", "children": [5]},
               {"kind": "tspan", "text": "ef"})",
            "0");
    ASSERT_TRUE(doc);
    auto delta = [&](std::uint32_t id, layout::Axis axis) {
        auto result = layout::nearest_position_override_delta(*doc.ctx, doc.node(id), axis);
        if (!result)
            return "error: " + result.error().message();
        return *result ? fmt::format("{}", **result) : std::string("none");
    };
    EXPECT_EQ(delta(2, layout::Axis::X), "30"); // the line's x minus the line's default x (0)
    EXPECT_EQ(delta(3, layout::Axis::X), "30");
    EXPECT_EQ(delta(3, layout::Axis::Y), "5");
    EXPECT_EQ(delta(2, layout::Axis::Y), "none");
    EXPECT_EQ(delta(5, layout::Axis::X), "none");
    EXPECT_EQ(delta(0, layout::Axis::X), "none");
}

} // namespace
