/*
 * Checks the sizes that nodes take from their content: group layouts, images, text, the outer
 * sizes of scaled and turned boxes, and the size a parent offers. A test builds a Doc from JSON,
 * asks about a node through the Doc's evaluation context, and compares values or errors. The
 * context keeps results between questions, so some tests ask twice or after a build to see what
 * was kept. The later tests bound cost and depth: cycles, chains past the depth limit, doubled
 * references and huge column counts must end with a value or a clear error.
 */
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/eval.hpp"
#include "engine/eval_auto_position.hpp"
#include "engine/eval_auto_size.hpp"
#include "engine/image_lookup.hpp"
#include "engine/layout.hpp"
#include "layout_fixture.hpp"

namespace {

using namespace layout_fixture;
namespace nodes = engine::nodes;
namespace layout = engine::layout;

// Group content sizes: children as the layout counts them, padding, and gaps evaluated only when used.
TEST(AutoSize, Table) {
    const std::string failing = R"(["auto_w", 99])"; // any use of it fails
    struct Case {
        std::string name;
        std::string nodes; // node 0 is the one measured
        std::string width;
        std::string height;
    };
    // Along the flow, counted children and the gaps between them add up: 10 + 20 + 30 + 2 × 5 = 70
    // for the row. Across it the largest child wins, hidden ones included, which is why the column
    // is 30 wide but only 8 + 5 + 7 = 20 high until reserve adds the hidden 9 and another gap for
    // 34. Five children in a grid of three columns give 3 × 10 + 2 × 2 = 34 by 2 × 8 + 4 = 20.
    std::vector<Case> cases = {
        {"center without children is its padding",
         R"({"kind": "group", "layout": {"kind": "center"}, "padding_left": 3, "padding_right": 4,
             "padding_top": 1, "padding_bottom": 2})",
         "7", "3"},
        {"center takes the largest child, hidden ones too",
         R"({"kind": "group", "layout": {"kind": "center"}, "children": [1, 2]},)" + rect(10, 30) + "," +
             rect(20, 5, R"(, "start": 50)"),
         "20", "30"},
        {"column: widest child of all, heights of visible ones",
         R"({"kind": "group", "layout": {"kind": "column", "gap": 5, "align": 0, "reserve": false},
             "children": [1, 2, 3]},)" +
             rect(10, 8) + "," + rect(30, 9, R"(, "start": 5)") + "," + rect(20, 7),
         "30", "20"},
        {"column with reserve counts hidden children",
         R"({"kind": "group", "layout": {"kind": "column", "gap": 5, "align": 0, "reserve": true},
             "children": [1, 2, 3]},)" +
             rect(10, 8) + "," + rect(30, 9, R"(, "start": 5)") + "," + rect(20, 7),
         "30", "34"},
        {"row of 10, 20, 30 with gap 5",
         R"({"kind": "group", "layout": {"kind": "row", "gap": 5, "align": 0, "reserve": false},
             "children": [1, 2, 3]},)" +
             rect(10, 1) + "," + rect(20, 2) + "," + rect(30, 3),
         "70", "3"},
        {"row without counted children leaves its gap unevaluated",
         R"({"kind": "group", "layout": {"kind": "row", "gap": )" + failing +
             R"(, "align": 0, "reserve": false}, "children": [1]},)" + rect(10, 4, R"(, "end": 0)"),
         "0", "4"},
        {"column without counted children leaves its gap unevaluated",
         R"({"kind": "group", "layout": {"kind": "column", "gap": )" + failing +
             R"(, "align": 0, "reserve": false}, "children": []})",
         "0", "0"},
        {"grid of five in three columns",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 3, "gap_x": 2, "gap_y": 4, "reserve": false},
             "children": [1, 2, 3, 4, 5]},)" +
             rect(10, 8) + "," + rect(10, 8) + "," + rect(10, 8) + "," + rect(10, 8) + "," + rect(10, 8),
         "34", "20"},
        {"grid with cols 0 is one column",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 0, "gap_x": 100, "gap_y": 1, "reserve": false},
             "children": [1, 2]},)" +
             rect(10, 5) + "," + rect(20, 6),
         "20", "12"},
        {"unused grid columns still count in the gap",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 3, "gap_x": 2, "gap_y": 0, "reserve": false},
             "children": [1, 2]},)" +
             rect(10, 5) + "," + rect(20, 6),
         "34", "6"},
        {"grid without rows leaves its gaps unevaluated",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 2, "gap_x": )" + failing + R"(, "gap_y": )" +
             failing + R"(, "reserve": false}, "children": [1]},)" + rect(10, 5, R"(, "start": 1)"),
         "0", "0"},
        {"grid with reserve keeps the cell of a hidden child",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 2, "gap_x": 1, "gap_y": 1, "reserve": true},
             "children": [1, 2, 3]},)" +
             rect(10, 5, R"(, "start": 1)") + "," + rect(20, 6) + "," + rect(30, 7),
         "51", "14"},
        {"negative child sizes never make a grid cell negative",
         R"({"kind": "group", "layout": {"kind": "grid", "cols": 1, "gap_x": 0, "gap_y": 0, "reserve": false},
             "children": [1]},)" +
             rect(-10, -5),
         "0", "0"},
        {"a row sums negative widths; its height is at least 0",
         R"({"kind": "group", "layout": {"kind": "row", "gap": 0, "align": 0, "reserve": false},
             "children": [1, 2]},)" +
             rect(-10, -3) + "," + rect(5, -2),
         "-5", "0"},
        {"left padding asking for its own group's width counts 0 inside",
         R"({"kind": "group", "layout": {"kind": "center"}, "padding_left": ["auto_w", 0], "padding_right": 5,
             "children": [1]},)" +
             rect(10, 1),
         "30", "1"},
        {"explicit child sizes are plain values",
         R"({"kind": "group", "layout": {"kind": "center"}, "children": [1]},
            {"kind": "rect", "w": ["+", 1, 2], "h": ["*", 2, 3]})",
         "3", "6"},
        {"children sized by content",
         R"({"kind": "group", "layout": {"kind": "row", "gap": 1, "align": 0, "reserve": false},
             "children": [1, 2]},
            {"kind": "group", "layout": {"kind": "center"}, "padding_left": 4, "children": [3]},
            {"kind": "ellipse"},)" +
             rect(6, 2),
         "11", "2"},
        {"shapes have no content size", R"({"kind": "rect", "x": 1})", "0", "0"},
        {"an image that does not load is empty", R"({"kind": "image", "file": "/nonexistent/a.png"})", "0",
         "0"},
        {"a layer under a group is empty",
         R"({"kind": "group", "layout": {"kind": "center"}, "children": [1]},
            {"kind": "layer", "layer_name": "a"})",
         "0", "0"},
    };
    // The grid with reserve seats the hidden 10 × 5 child in column 0 above the 30 × 7 one, so it
    // measures 30 + 1 + 20 = 51 by 6 + 1 + 7 = 14. The padding that asks for its own group's width
    // sees itself as 0 on the inner turn: the inner width is 0 + 10 + 5 = 15, the outer one 15 +
    // 10 + 5 = 30.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc(c.nodes, "0");
        ASSERT_TRUE(doc);
        EXPECT_EQ(show(nodes::auto_width(doc.node(0), *doc.ctx)), c.width);
        EXPECT_EQ(show(nodes::auto_height(doc.node(0), *doc.ctx)), c.height);
    }
}

// Images are measured through the lookup the program installs: their natural size, with the aspect rule
// when the other dimension is explicit, and a layer's size is its image's. Without a lookup no image loads.
TEST(AutoSize, ImagesThroughTheInstalledLookup) {
    // The lookup is shared by the whole program and not tied to one Doc, so it has to be taken out
    // again at the end. It knows a single path, of 30 × 10; an empty optional stands for an image
    // that does not load.
    engine::image_lookup::install(
        [](std::string_view path) -> std::optional<renderer_core::scene::ImageFacts> {
            if (path != "wide.svg")
                return std::nullopt;
            return renderer_core::scene::ImageFacts{30, 10, nullptr};
        });
    struct Case {
        std::string name;
        std::string nodes; // node 0 is the one measured
        std::string width;
        std::string height;
    };
    const std::string layer = R"({"kind": "layer", "layer_name": "a"})";
    // With h 20, twice the natural 10, the width becomes 60. The automatic height is still 10: it
    // follows an explicit width, and the node's own h plays no part in it.
    std::vector<Case> cases = {
        {"natural size", R"({"kind": "image", "file": "wide.svg"})", "30", "10"},
        {"height twice the natural doubles the width", R"({"kind": "image", "file": "wide.svg", "h": 20})",
         "60", "10"},
        {"a file the lookup does not know is empty", R"({"kind": "image", "file": "tall.svg"})", "0", "0"},
        {"a layer measures its image", layer + R"(, {"kind": "image", "file": "wide.svg", "children": [0]})",
         "30", "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the layer case the layer comes first so that the measured index stays 0; the scene's
        // child must then be node 1, the image that holds it.
        Doc doc(c.nodes, c.nodes.starts_with(layer) ? "1" : "0");
        ASSERT_TRUE(doc);
        EXPECT_EQ(show(nodes::auto_width(doc.node(0), *doc.ctx)), c.width);
        EXPECT_EQ(show(nodes::auto_height(doc.node(0), *doc.ctx)), c.height);
    }
    // Clears the lookup for the tests that follow; the first case, asked of a new Doc, now
    // measures 0 in place of 30.
    engine::image_lookup::install(nullptr);
    Doc doc(cases[0].nodes, "0");
    ASSERT_TRUE(doc);
    EXPECT_EQ(show(nodes::auto_width(doc.node(0), *doc.ctx)), "0");
}

// Text sizes come from the measured lines (10 per byte, 20 per line here), with the aspect rule when the
// other dimension is explicit.
class TextSize : public FixedText {};

TEST_F(TextSize, AspectRule) {
    const std::string span = R"({"kind": "tspan", "text": "abcd"})"; // 40 × 20
    struct Case {
        std::string name;
        std::string box; // members added to text node 0
        std::string width;
        std::string height;
    };
    // From a measure of 40 × 20, h 40 gives a width of 40 × 40 / 20 = 80, and w 20 a height of 20
    // × 20 / 40 = 10. A bare reference to the same size counts as no explicit size, but inside a
    // sum it is evaluated: a height of 20 + 10 = 30 gives a width of 60. Node 2 has h 10, yet its
    // content height is 0, so a text that takes its height from there is 0 wide.
    std::vector<Case> cases = {
        {"measured", "", "40", "20"},
        {"height twice the measure doubles the width", R"(, "h": 40)", "80", "20"},
        {"width sets the height", R"(, "w": 20)", "40", "10"},
        {"the exact self-reference is the measure", R"(, "h": ["auto_h", 0], "w": ["auto_w", 0])", "40",
         "20"},
        {"a self-reference inside another expression is evaluated", R"(, "h": ["+", ["auto_h", 0], 10])",
         "60", "20"},
        {"a reference to another node is evaluated", R"(, "h": ["auto_h", 2])", "0", "20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc(R"({"kind": "text", "children": [1])" + c.box + "}," + span +
                    R"(, {"kind": "rect", "h": 10})",
                "0, 2");
        ASSERT_TRUE(doc);
        EXPECT_EQ(show(nodes::auto_width(doc.node(0), *doc.ctx)), c.width);
        EXPECT_EQ(show(nodes::auto_height(doc.node(0), *doc.ctx)), c.height);
    }
}

// A line or span can be measured apart from the text that holds it. The x and rotation of the line
// leave its 30 × 20 alone, and the empty span in node 0 adds neither width nor another line.
TEST_F(TextSize, RunsAreMeasuredAloneAndEmptyTextIsZero) {
    Doc doc(R"({"kind": "text", "children": [1, 3]},
               {"kind": "tline", "children": [2], "x": 500, "rotation": 30},
               {"kind": "tspan", "text": "abc", "x": 100},
               {"kind": "tspan"},
               {"kind": "text", "children": [3], "h": 10})",
            "0, 4");
    ASSERT_TRUE(doc);
    EXPECT_EQ(show(nodes::auto_width(doc.node(1), *doc.ctx)), "30");
    EXPECT_EQ(show(nodes::auto_height(doc.node(1), *doc.ctx)), "20");
    EXPECT_EQ(show(nodes::auto_width(doc.node(3), *doc.ctx)), "0");
    EXPECT_EQ(show(nodes::auto_width(doc.node(0), *doc.ctx)), "30");
    EXPECT_EQ(show(nodes::auto_height(doc.node(0), *doc.ctx)), "20");
    // Zero measured height: the width from an explicit height is 0, not a division by zero.
    EXPECT_EQ(show(nodes::auto_width(doc.node(4), *doc.ctx)), "0");
    // Explicit sizes of runs take no part in their own measure.
    EXPECT_EQ(show(nodes::get_width(doc.node(2), *doc.ctx)), "30");
}

// The error names the offending child and not the text that was asked, even when that child sits
// one level down in a line.
TEST_F(TextSize, ChildThatIsNoRunFails) {
    Doc doc(R"({"kind": "text", "children": [1]}, {"kind": "rect"},
               {"kind": "text", "children": [3]}, {"kind": "tline", "children": [4]}, {"kind": "ellipse"})",
            "0, 2");
    ASSERT_TRUE(doc);
    EXPECT_EQ(show(nodes::auto_width(doc.node(0), *doc.ctx)),
              "error: expected tline or tspan node, got NodeId(1)");
    EXPECT_EQ(show(nodes::auto_height(doc.node(2), *doc.ctx)),
              "error: expected tline or tspan node, got NodeId(4)");
}

TEST(OuterSize, RotatedAndScaledBoxes) {
    struct Case {
        std::string name;
        std::string box;
        double width;
        double height;
    };
    std::vector<Case> cases = {
        {"plain", "", 100, 20},
        {"scaled", R"(, "scale_x": 2, "scale_y": 3)", 200, 60},
        {"a negative scale gives a negative size", R"(, "scale_x": -1)", -100, 20},
        {"rotated 180", R"(, "rotation": 180)", 100, 20},
        {"rotated 30", R"(, "rotation": 30)", 100 * std::cos(M_PI / 6) + 20 * 0.5,
         20 * std::cos(M_PI / 6) + 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc(rect(100, 20, c.box), "0");
        ASSERT_TRUE(doc);
        auto w = nodes::get_outer_width(doc.node(0), *doc.ctx);
        auto h = nodes::get_outer_height(doc.node(0), *doc.ctx);
        ASSERT_TRUE(w && h);
        EXPECT_NEAR(*w, c.width, 1e-9);
        EXPECT_NEAR(*h, c.height, 1e-9);
    }
    // A quarter turn keeps the rounding residue of cos(pi/2): not exactly the swapped size.
    Doc turned(rect(100, 20, R"(, "rotation": 90)"), "0");
    ASSERT_TRUE(turned);
    double w = *nodes::get_outer_width(turned.node(0), *turned.ctx);
    // The computed cosine of a quarter turn is about 6.1e-17, so the width is 20 plus 100 times
    // that. The inequality would fail if the angle were snapped to an exact quarter; the last
    // tolerance covers the spacing of doubles near 20, about 3.6e-15.
    EXPECT_NE(w, 20.0);
    EXPECT_NEAR(w, 20.0, 1e-12);
    EXPECT_NEAR(w - 20.0, 100 * 6.123233995736766e-17, 4e-15); // within one step of 20
}

// The children's own widths are added, 100 + 100, where outer sizes would give 100 + 20.
TEST(OuterSize, GroupsMeasureChildrenUnrotated) {
    // The second child turned a quarter: the row still adds the plain widths.
    Doc doc(R"({"kind": "group", "layout": {"kind": "row", "gap": 0, "align": 0, "reserve": false},
                "children": [1, 2]},)" +
                rect(100, 20) + "," + rect(100, 20, R"(, "rotation": 90)"),
            "0");
    ASSERT_TRUE(doc);
    EXPECT_EQ(show(nodes::auto_width(doc.node(0), *doc.ctx)), "200");
    EXPECT_EQ(show(nodes::auto_height(doc.node(0), *doc.ctx)), "20");
}

// No parent means the scene, here 300 × 150; a parent means that node's size, 7 of padding plus 5
// across. An unknown id is an error and does not fall back to the scene.
TEST(ParentSize, SceneOrParent) {
    Doc doc(R"({"kind": "group", "layout": {"kind": "center"}, "children": [1], "padding_left": 7}, )" +
                rect(5, 6),
            "0", 0, 300, 150);
    ASSERT_TRUE(doc);
    EXPECT_EQ(show(nodes::get_parent_width(std::nullopt, *doc.ctx)), "300");
    EXPECT_EQ(show(nodes::get_parent_height(std::nullopt, *doc.ctx)), "150");
    EXPECT_EQ(show(nodes::get_parent_width(NodeId{0}, *doc.ctx)), "12");
    EXPECT_EQ(show(nodes::get_parent_height(NodeId{0}, *doc.ctx)), "6");
    EXPECT_EQ(show(nodes::get_parent_width(NodeId{9}, *doc.ctx)), "error: node NodeId(9) not found");
}

// Measuring a grid takes plain child sizes, placing its children takes outer ones. The turned 100
// × 20 rect is 100 across in the first and 20 in the second, so one shared entry would answer one
// question with the other's numbers. The second pass asks again once both kinds have been
// computed.
TEST(GridCache, SizesAndPlacementsAreKeptApart) {
    // Nested grids: measuring the outer grid fills the inner grid's entries while the outer is computed.
    Doc doc(
        R"({"kind": "group", "layout": {"kind": "grid", "cols": 2, "gap_x": 0, "gap_y": 0, "reserve": false},
                "children": [1, 2]},
               {"kind": "group", "layout": {"kind": "grid", "cols": 1, "gap_x": 0, "gap_y": 0, "reserve": false},
                "children": [3, 4]},)" +
            rect(100, 20, R"(, "rotation": 90)") + "," + rect(10, 10) + "," + rect(7, 7),
        "0");
    ASSERT_TRUE(doc);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        // Plain sizes: the inner grid is 10 wide and 10 + 7 = 17 high, so the columns are 10 and
        // 100 and the row is 20, the larger of 17 and 20. With the last argument false no cell is
        // looked up and the second member is empty.
        auto plain =
            layout::grid_dims(*doc.ctx, NodeId{0}, {NodeId{1}, NodeId{2}}, 2, false, false, NodeId{0}, false);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain->first.column_widths, (std::vector<double>{10, 100}));
        EXPECT_EQ(*plain->first.row_heights, (std::vector<double>{20}));
        EXPECT_FALSE(plain->second);
        // Outer sizes: the turned rect counts as 20 × 100, which gives columns of 10 and 20 and a
        // row of 100. With the last argument true the second member is the cell of the named
        // child, 1 for node 2.
        auto placed =
            layout::grid_dims(*doc.ctx, NodeId{0}, {NodeId{1}, NodeId{2}}, 2, false, true, NodeId{2}, true);
        ASSERT_TRUE(placed);
        EXPECT_EQ((*placed->first.column_widths)[0], 10);
        EXPECT_NEAR((*placed->first.column_widths)[1], 20, 1e-9);
        EXPECT_NEAR((*placed->first.row_heights)[0], 100, 1e-9);
        EXPECT_EQ(placed->second, std::optional<std::size_t>(1));
    }
}

// Cycles that the guard does not see (plain values, loops of children lists) end with a value or an error.
TEST(AutoSize, CyclesEnd) {
    struct Case {
        std::string name;
        std::string nodes;
        // The scene's own child list. In the last three cases it holds only the plain rect, so the
        // loop lies outside the tree and is entered by the direct question about node 1.
        std::string children;
        std::uint32_t measured;
    };
    // Lists that name the next node two or three times would double or triple the work at each
    // level, so a depth limit alone would not end them in reasonable time.
    std::vector<Case> cases = {
        {"a child's width asks for its group's width",
         R"({"kind": "group", "layout": {"kind": "center"}, "children": [1]},
            {"kind": "rect", "w": ["+", ["auto_w", 0], 1]})",
         "0", 0},
        {"a gap asks for its own row's width",
         R"({"kind": "group", "layout": {"kind": "row", "gap": ["auto_w", 0], "align": 0, "reserve": false},
             "children": [1, 2]},)" +
             rect(1, 1) + "," + rect(1, 1),
         "0", 0},
        {"a wrap asks for its own text's width",
         R"({"kind": "text", "wrap": ["auto_w", 0], "children": [1]}, {"kind": "tspan", "text": "abc"})", "0",
         0},
        {"a text's height asks for its own width through an expression",
         R"({"kind": "text", "h": ["*", ["auto_w", 0], 1], "w": ["*", ["auto_h", 0], 1], "children": [1]},
            {"kind": "tspan", "text": "abc"})",
         "0", 0},
        {"groups outside the tree hold each other",
         rect(1, 1) +
             R"(, {"kind": "group", "layout": {"kind": "row", "gap": 0, "align": 0, "reserve": false},
                           "children": [2, 2, 2]},
                          {"kind": "group", "layout": {"kind": "column", "gap": 0, "align": 0, "reserve": false},
                           "children": [1, 1, 1]})",
         "0", 1},
        {"grids outside the tree hold each other",
         rect(1, 1) + R"(, {"kind": "group", "layout": {"kind": "grid", "cols": 2, "gap_x": 0, "gap_y": 0,
                           "reserve": false}, "children": [2, 2]},
                          {"kind": "group", "layout": {"kind": "grid", "cols": 2, "gap_x": 0, "gap_y": 0,
                           "reserve": true}, "children": [1, 1]})",
         "0", 1},
        {"lines outside the tree hold each other",
         rect(1, 1) + R"(, {"kind": "text", "children": [2]}, {"kind": "tline", "children": [3, 3]},
                          {"kind": "tline", "children": [2, 2]})",
         "0", 1},
    };
    FixedMeasurer measurer;
    layout::ScopedTextMeasurer scoped(measurer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc(c.nodes, c.children);
        ASSERT_TRUE(doc);
        for (bool width : {true, false}) {
            const auto& node = doc.node(c.measured);
            auto result = width ? nodes::auto_width(node, *doc.ctx) : nodes::auto_height(node, *doc.ctx);
            if (!result) {
                EXPECT_EQ(result.error().message(), "evaluation nested too deeply");
            }
        }
        auto built = doc.def->build_scene(0, {});
        if (!built) {
            EXPECT_EQ(built.error().message(), "evaluation nested too deeply");
        }
    }
}

// Nested groups render as deep as 10,000 levels, sized by their content or not; deeper chains end with an
// error.
TEST(AutoSize, TenThousandNestedGroupsRender) {
    // Builds a chain in which group i holds node i + 1 and the last group holds the rect, at index
    // depth. The size text goes into every group and starts with a comma, as it follows the layout
    // member.
    const auto chain = [](int depth, const std::string& size) {
        std::string nodes;
        for (int i = 0; i < depth; ++i)
            nodes += fmt::format(
                R"({{"kind": "group", "layout": {{"kind": "center"}}{}, "children": [{}]}},)", size, i + 1);
        return nodes + rect(10, 4);
    };
    struct Case {
        std::string name;
        std::string size;
        std::pair<double, double> root; // in the 200 × 100 scene
        std::pair<double, double> rect; // in the innermost group
    };
    // Sized by content, each group is as big as the 10 × 4 rect, so the outermost lands at ((200 -
    // 10) / 2, (100 - 4) / 2) = (95, 48). At 100 × 60 it lands at (50, 20), and the innermost
    // group centres the rect at ((100 - 10) / 2, (60 - 4) / 2) = (45, 28).
    const std::vector<Case> cases = {
        {"sized by content", "", {95, 48}, {0, 0}},
        {"sized explicitly", R"(, "w": 100, "h": 60)", {50, 20}, {45, 28}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc(chain(10000, c.size), "0");
        ASSERT_TRUE(doc);
        auto built = doc.def->build_scene(0, {});
        ASSERT_TRUE(built) << built.error().message();
        const auto* group = &std::get<scene::GroupNode>(built->children.at(0).kind);
        EXPECT_EQ(std::pair(group->node_box.x, group->node_box.y), c.root);
        // Counts the outermost group already. The walk goes down one group per turn and stops at
        // the first child that is not a group. Each inner group is as big as its parent, so
        // centring must leave it at (0, 0).
        int levels = 1;
        while (const auto* inner = std::get_if<scene::GroupNode>(&group->children.at(0).kind)) {
            EXPECT_EQ(std::pair(inner->node_box.x, inner->node_box.y), std::pair(0.0, 0.0)) << levels;
            group = inner;
            ++levels;
        }
        EXPECT_EQ(levels, 10000);
        const auto& innermost = std::get<scene::RectNode>(group->children.at(0).kind);
        EXPECT_EQ(std::pair(innermost.node_box.x, innermost.node_box.y), c.rect);

        // Derived from the limit itself, so the chain stays 1000 levels past it if max_depth
        // changes. Here a value is not accepted: the build has to fail.
        Doc deeper(chain(engine::eval::EvalCtx::max_depth + 1000, c.size), "0");
        ASSERT_TRUE(deeper);
        auto failed = deeper.def->build_scene(0, {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "evaluation nested too deeply");
    }
}

// Small documents whose naive evaluation costs exponential or quadratic time or unbounded memory: each
// ends at once with its value or a clear error.
TEST(AutoSize, HostileDocumentsStayLinear) {
    const auto center = [](const std::string& children, const std::string& extra = "") {
        return fmt::format(R"({{"kind": "group", "layout": {{"kind": "center"}}, "children": [{}]{}}})",
                           children, extra);
    };
    // Each rect reads the size of the group before it twice: 2^60 evaluations without kept values.
    std::string doubling = rect(1, 1);
    // Turn k adds group 1 + 2k around node 2k, then rect 2 + 2k, twice as wide as that group. The
    // widths go 1, 2, 4 and so on up to 2^60 at node 120, which group 121 wraps.
    for (int k = 0; k < 60; ++k) {
        const int group = 1 + 2 * k;
        doubling +=
            "," + center(std::to_string(group - 1)) + "," +
            fmt::format(R"({{"kind": "rect", "w": ["+", ["auto_w", {0}], ["auto_w", {0}]], "h": 1}})", group);
    }
    doubling += "," + center("120");
    // Each group lists the one before twice, 60 levels deep.
    std::string twice = rect(1, 1);
    // Group k + 1 lists node k twice, so 2^60 paths lead from node 60 down to the rect although
    // the document has only 61 nodes.
    for (int k = 0; k < 60; ++k)
        twice += "," + center(fmt::format("{0}, {0}", k));
    // A group listing one rect three million times asks for more scene data than a frame may hold.
    std::string many;
    for (int k = 0; k < 3000000; ++k)
        many += k ? ",1" : "1";

    struct Case {
        std::string name;
        std::string nodes;
        std::uint32_t measured;
        std::string width;
        std::string built; // the build's error, or "" when it succeeds
    };
    // 2^60 is 1152921504606846976, which prints as 1.152921504606847e+18. In the second case the
    // width stays 1, since a center group takes its widest child and both entries are the same
    // node. The third can be measured, which yields a single number, but its scene cannot be
    // built.
    const std::vector<Case> cases = {
        {"sizes read twice per level", doubling, 121, "1.152921504606847e+18", ""},
        {"a child listed twice per level", twice, 60, "1", ""},
        {"a child listed three million times", center(many) + "," + rect(1, 1), 0, "1",
         "out of memory while evaluating the frame: its scene data passes 512 MiB"},
    };
    // What each node and each listed child costs: a node of any kind no more than a shape's record, a
    // scene node no more than a shape's.
    EXPECT_LE(sizeof(engine::nodes::Node), 192u);
    // At the full 224 bytes, three million scene nodes come to 672 million bytes, more than the
    // 536,870,912 of 512 MiB.
    EXPECT_LE(sizeof(scene::Node), 224u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc(c.nodes, std::to_string(c.measured));
        ASSERT_TRUE(doc);
        EXPECT_EQ(show(nodes::auto_width(doc.node(c.measured), *doc.ctx)), c.width);
        if (c.measured == 60)
            continue; // its tree holds 2^60 nodes
        auto built = doc.def->build_scene(0, {});
        EXPECT_EQ(built ? "" : built.error().message(), c.built);
    }
}

// Grid sizes and cells over the occupied cells only: memory and time follow the children, not `cols`.
TEST(AutoSize, GridsWithHugeColumnCounts) {
    Doc doc(R"({"kind": "group", "layout": {"kind": "grid", "cols": 4294967295, "gap_x": 1, "gap_y": 2,
                "reserve": false}, "children": [1, 2, 3]},)" +
                rect(10, 20) + "," + rect(30, 40) + "," + rect(50, 60),
            "0");
    ASSERT_TRUE(doc);
    // Every column counts in the gaps, occupied or not.
    EXPECT_EQ(show(nodes::auto_width(doc.node(0), *doc.ctx)), "4294967384");
    // All three children share row 0, so no vertical gap is added and the height is that of the
    // tallest. The width above is 10 + 30 + 50 plus 4294967294 gaps of 1.
    EXPECT_EQ(show(nodes::auto_height(doc.node(0), *doc.ctx)), "60");
    // Each cell starts after the columns before it and their gaps: 10 + 1 = 11, then 11 + 30 + 1 =
    // 42.
    const std::vector<std::pair<double, double>> cells = {{0, 0}, {11, 0}, {42, 0}};
    for (std::uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        auto x = nodes::auto_x(doc.node(k + 1), *doc.ctx);
        auto y = nodes::auto_y(doc.node(k + 1), *doc.ctx);
        ASSERT_TRUE(x && y);
        EXPECT_EQ(std::pair(*x, *y), cells[k]);
    }
    EXPECT_TRUE(doc.def->build_scene(0, {}));

    // Fifty thousand children in one row of a grid, and in a row layout: each placed at once.
    std::string nodes = R"({"kind": "group", "layout": {"kind": "grid", "cols": 4294967295, "gap_x": 0,
                            "gap_y": 0, "reserve": false}, "children": [)";
    std::string row = R"({"kind": "group", "layout": {"kind": "row", "gap": 0, "align": 0, "reserve": false},
                          "children": [)";
    std::string rects;
    // Node 0 is the grid and node 1 the row, so the rects are nodes 2 to 50001, and both lists
    // name all of them.
    for (int k = 0; k < 50000; ++k) {
        nodes += fmt::format("{}{}", k ? "," : "", k + 2);
        row += fmt::format("{}{}", k ? "," : "", k + 2);
        rects += "," + rect(2, 1);
    }
    Doc wide(nodes + "]}," + row + "]}" + rects, "0");
    ASSERT_TRUE(wide);
    // The rects' parent is the row, the last list naming them.
    auto last = nodes::auto_x(wide.node(50001), *wide.ctx);
    ASSERT_TRUE(last);
    // The 49,999 rects before it are 2 wide each.
    EXPECT_EQ(*last, 99998);
    // Asks about the grid directly, since auto_x goes by the row. Only the 50,000 occupied columns
    // are stored, not 4294967295, and the last child is in cell 49,999, counted from 0.
    auto dims = layout::grid_dims(*wide.ctx, NodeId{0},
                                  wide.node(0).kind.get<engine::nodes::NodeKind::Group>().children,
                                  4294967295u, false, true, NodeId{50001}, true);
    ASSERT_TRUE(dims);
    EXPECT_EQ(dims->first.column_widths->size(), 50000u);
    EXPECT_EQ(dims->second, std::optional<std::size_t>(49999));
}

// A size that depends on the chain it was computed in is not kept: a padding that asks for its own group's
// width counts itself 0 inside, and the child is placed with that padding, not with the group's width.
TEST(AutoSize, ValuesCutByTheChainAreNotKept) {
    Doc doc(
        R"({"kind": "group", "layout": {"kind": "center"}, "padding_left": ["auto_w", 0], "padding_right": 5,
                "children": [1]},)" +
            rect(10, 1),
        "0");
    ASSERT_TRUE(doc);
    // Built first, so that a value wrongly kept on the way would show in the two questions at the
    // end. While the padding is evaluated the group's width is 0 + 10 + 5 = 15; the group is then
    // 15 + 10 + 5 = 30 wide and the child starts at 15. If the inner 15 were kept as the group's
    // width, the later question would get 15 in place of 30.
    auto built = doc.def->build_scene(0, {});
    ASSERT_TRUE(built);
    const auto& group = std::get<scene::GroupNode>(built->children.at(0).kind);
    EXPECT_EQ(group.node_box.width, 30);
    EXPECT_EQ(std::get<scene::RectNode>(group.children.at(0).kind).node_box.x, 15);
    EXPECT_EQ(show(nodes::auto_width(doc.node(0), *doc.ctx)), "30");
    EXPECT_EQ(show(nodes::auto_x(doc.node(1), *doc.ctx)), "15");
}

} // namespace
