/*
 * Checks how a text node of a JSON document becomes a scene::TextNode: its defaults, its box, its
 * lines and spans, and the overrides that move or transform single spans. Each test loads a Doc,
 * where a node's id is its place in the list, asserts that it loaded, and evaluates nodes at frame
 * 0. The TextNode tests run on FixedText's measurer, 10 units per byte and 20 per line with text,
 * so expected numbers can be worked out by hand. The TextIntegration tests leave it out and
 * measure real fonts, which need the text resources initialised first.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scene_print.hpp"
#include "engine/eval_auto_position.hpp"
#include "engine/eval_auto_size.hpp"
#include "engine/eval_text.hpp"
#include "layout_fixture.hpp"
#include "text/resources.hpp"

namespace {

using namespace layout_fixture;
namespace nodes = engine::nodes;
namespace layout = engine::layout;

// Evaluates node 0 directly, without building the whole scene, so each document used with
// eval_text puts its text node first. The inherited fixture keeps the fixed measurer installed
// while a test runs.
class TextNode : public FixedText {
protected:
    // Node 0 of the document as a text scene node.
    support::Result<scene::TextNode> eval_text(const Doc& doc) {
        const auto& node = doc.node(0);
        return nodes::eval_text_node(node, node.kind.get<engine::nodes::NodeKind::Text>(), *doc.ctx);
    }
};

// The uncommon record exists only when something in it has an effect: a reveal noticeably below 1,
// or a decoration colour. Decoration widths and offsets without a colour do not create it.
TEST_F(TextNode, DefaultsAndTheUncommonRecord) {
    struct Case {
        std::string name;
        std::string attrs;
        bool has_record;
        // Compared only when the record exists, so the 1 in cases without a record is never read.
        double reveal;
        bool underline_colour;
    };
    // JSON has no literal for NaN, so one case computes it: 1e308 × 10 overflows to infinity, and
    // infinity minus infinity is NaN. The 0.9995 case shows that a reveal just short of 1 is taken
    // as whole, while 0.5 is kept.
    std::vector<Case> cases = {
        {"nothing set", "", false, 1, false},
        {"half revealed", R"(, "reveal": 0.5)", true, 0.5, false},
        {"almost all revealed", R"(, "reveal": 0.9995)", false, 1, false},
        {"a NaN reveal counts as whole", R"(, "reveal": ["-", ["*", 1e308, 10], ["*", 1e308, 10]])", false, 1,
         false},
        {"an underline colour", R"(, "underline_color": "red")", true, 1, true},
        {"a strike colour", R"(, "strike_color": "blue", "strike_width": 2)", true, 1, false},
        {"widths alone carry no record", R"(, "underline_width": 3, "strike_offset": 1)", false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The attributes are spliced in after the children member, which is why each non-empty
        // string starts with a comma. The span hangs directly under the text here, with no tline
        // between them.
        Doc doc(R"({"kind": "text", "children": [1])" + c.attrs + R"(}, {"kind": "tspan", "text": "ab"})",
                "0");
        // A document that fails to load has a null context, which eval_text would dereference, so
        // this has to stop the test.
        ASSERT_TRUE(doc);
        auto text = eval_text(doc);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(bool(text->uncommon), c.has_record);
        if (text->uncommon) {
            EXPECT_EQ(text->uncommon->reveal, c.reveal);
            EXPECT_EQ(text->uncommon->decoration.underline_color.has_value(), c.underline_colour);
        }
        // No case sets any of these, so the defaults must come out the same with and without a
        // record.
        EXPECT_EQ(text->text_align, scene::TextAlign::Left);
        EXPECT_FALSE(text->wrap);
        EXPECT_TRUE(text->keep_aspect);
        EXPECT_FALSE(text->sh_language);
        ASSERT_EQ(text->children.size(), 1u);
    }
}

TEST_F(TextNode, FieldsAndBox) {
    Doc doc(R"({"kind": "text", "children": [1, 2], "wrap": ["+", 100, 20], "text_align": "right",
                "keep_aspect": false, "sh_language": "cpp", "sh_theme": "dark", "reveal": 0.25,
                "underline_color": "red", "underline_width": 2, "strike_offset": 3, "font_size": 32},
               {"kind": "tline", "children": [3], "text_align": "center", "strike_color": "blue"},
               {"kind": "tline", "children": [4], "font_size": 8},
               {"kind": "tspan", "text": "abc"},
               {"kind": "tspan", "text": "de", "end": 0, "underline_width": 4})",
            "0");
    ASSERT_TRUE(doc);
    auto text = eval_text(doc);
    ASSERT_TRUE(text) << text.error().message();
    // The wrap width is an expression, 100 + 20, and arrives already evaluated.
    EXPECT_EQ(text->wrap, std::optional<double>(120));
    EXPECT_EQ(text->text_align, scene::TextAlign::Right);
    EXPECT_FALSE(text->keep_aspect);
    ASSERT_TRUE(text->sh_language && text->sh_theme);
    // The first dereference opens the optional, the second reaches the string it refers to.
    EXPECT_EQ(**text->sh_language, "cpp");
    EXPECT_EQ(**text->sh_theme, "dark");
    ASSERT_TRUE(text->uncommon);
    EXPECT_EQ(text->uncommon->reveal, 0.25);
    EXPECT_TRUE(text->uncommon->decoration.underline_color);
    EXPECT_EQ(text->uncommon->decoration.underline_width, std::optional<double>(2));
    EXPECT_EQ(text->uncommon->decoration.strike_offset, std::optional<double>(3));
    EXPECT_FALSE(text->uncommon->decoration.strike_color);
    EXPECT_EQ(text->text_style->font_size.value, 32);
    // The box: measured 30 × 40 (the widest line, two lines), centred in the 200 × 100 scene.
    EXPECT_EQ(text->node_box.width, 30);
    EXPECT_EQ(text->node_box.height, 40);
    // (200 − 30) / 2 = 85 across and (100 − 40) / 2 = 30 down. The wrap width of 120 plays no
    // part, as the fixed measurer ignores it.
    EXPECT_EQ(text->node_box.x, 85);
    EXPECT_EQ(text->node_box.y, 30);

    ASSERT_EQ(text->children.size(), 2u);
    const auto& first = std::get<scene::TextLine>(text->children[0]);
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(first.text_align, std::optional(scene::TextAlign::Center));
    EXPECT_TRUE(first.decoration.strike_color);
    // Nor does decoration go down: the text's red underline is not copied into the line's own
    // decoration.
    EXPECT_FALSE(first.decoration.underline_color);
    EXPECT_EQ(first.text_style.font_size.value, 32);
    // The size of 32 is inherited from the text, and is_set() tells such a value from one the line
    // gives itself, like the 8 of the second line.
    EXPECT_FALSE(first.text_style.font_size.is_set());
    const auto& second = std::get<scene::TextLine>(text->children[1]);
    EXPECT_FALSE(second.text_align); // absent, not left: the text layout decides
    EXPECT_TRUE(second.text_style.font_size.is_set());
    // A span is part of its text whatever its start and end.
    ASSERT_EQ(second.children.size(), 1u);
    const auto& span = std::get<scene::TextSpan>(second.children[0]);
    EXPECT_EQ(span.id, 4u);
    EXPECT_EQ(*span.text, "de");
    EXPECT_EQ(span.decoration.underline_width, std::optional<double>(4));
    // The nearest size wins: 8 from the span's line, not 32 from the text.
    EXPECT_EQ(span.text_style.font_size.value, 8);
    EXPECT_FALSE(span.override_offset);
    EXPECT_FALSE(span.override_transform);
}

// Only tline and tspan may stand below a text. The second case puts the wrong node one level down,
// and the message names that node, not the line holding it.
TEST_F(TextNode, ChildrenThatAreNoRunsFail) {
    struct Case {
        std::string nodes;
        std::string expected;
    };
    std::vector<Case> cases = {
        {R"({"kind": "text", "x": 0, "y": 0, "w": 1, "h": 1, "children": [1]}, {"kind": "rect"})",
         "expected tline or tspan node, got NodeId(1)"},
        {R"({"kind": "text", "x": 0, "y": 0, "w": 1, "h": 1, "children": [1]}, {"kind": "tline", "children": [2]},
            {"kind": "ellipse"})",
         "expected tline or tspan node, got NodeId(2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodes);
        Doc doc(c.nodes, "0");
        ASSERT_TRUE(doc);
        auto text = eval_text(doc);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(), c.expected);
        // Building the whole scene must hand on the same message, with nothing added on the way
        // up.
        auto built = doc.def->build_scene(0, {});
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), c.expected);
    }
}

// Finds a span by its line and its place in that line; a span directly under the text cannot be
// reached this way. A wrong index or node type throws, which fails the test. The reference points
// into the text, which has to outlive it.
const scene::TextSpan& span_at(const scene::TextNode& text, std::size_t line, std::size_t index) {
    return std::get<scene::TextSpan>(std::get<scene::TextLine>(text.children.at(line)).children.at(index));
}

// An override exists when the span or its line gives an x or y, and the axis not given becomes 0.
// In the last line the span's 1 + 2 = 3 replaces the line's 7; the two are not added to 10.
TEST_F(TextNode, PositionOverrides) {
    Doc doc(R"({"kind": "text", "children": [1, 4]},
               {"kind": "tline", "children": [2, 3]},
               {"kind": "tspan", "text": "ab"},
               {"kind": "tspan", "text": "cd", "y": 5},
               {"kind": "tline", "x": 7, "children": [5]},
               {"kind": "tspan", "text": "ef", "x": ["+", 1, 2]})",
            "0");
    ASSERT_TRUE(doc);
    auto text = eval_text(doc);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_FALSE(span_at(*text, 0, 0).override_offset);
    EXPECT_EQ(span_at(*text, 0, 1).override_offset, (scene::RunOffset{.x = 0, .y = 5}));
    // The span's own x is nearer than its line's.
    EXPECT_EQ(span_at(*text, 1, 0).override_offset, (scene::RunOffset{.x = 3, .y = 0}));
}

TEST_F(TextNode, TransformOverrides) {
    Doc doc(R"({"kind": "text", "children": [1, 4]},
               {"kind": "tline", "children": [2, 3]},
               {"kind": "tspan", "text": "ab"},
               {"kind": "tspan", "text": "cdef", "rotation": 90},
               {"kind": "tline", "scale_x": 2, "children": [5, 6]},
               {"kind": "tspan", "text": "gh"},
               {"kind": "tspan", "text": "ij"})",
            "0");
    ASSERT_TRUE(doc);
    auto text = eval_text(doc);
    ASSERT_TRUE(text) << text.error().message();
    // A turned neighbour in the same line leaves this span without a transform.
    EXPECT_FALSE(span_at(*text, 0, 0).override_transform);

    // Turned a quarter about the centre of its measured box: 40 × 20 at (20, 0), centre (40, 10).
    auto turned = span_at(*text, 0, 1).override_transform;
    ASSERT_TRUE(turned);
    auto centre = turned->map_point(40, 10);
    EXPECT_NEAR(centre.x, 40, 1e-4);
    EXPECT_NEAR(centre.y, 10, 1e-4);
    // Relative to the centre the corner is (−20, −10). A quarter turn takes (x, y) to (−y, x),
    // here (10, −20), which lands at (50, −10).
    auto corner = turned->map_point(20, 0); // top left goes to the top right
    EXPECT_NEAR(corner.x, 50, 1e-4);
    EXPECT_NEAR(corner.y, -10, 1e-4);

    // Both spans of the scaled line share the line's transform, about the line's centre (20, 30).
    auto scaled = span_at(*text, 1, 0).override_transform;
    ASSERT_TRUE(scaled);
    // Scaled about their own centres, x = 10 and x = 30, the spans would cover −10 to 30 and 10 to
    // 50 and overlap. One shared transform keeps them side by side.
    EXPECT_EQ(scaled, span_at(*text, 1, 1).override_transform);
    auto line_centre = scaled->map_point(20, 30);
    EXPECT_NEAR(line_centre.x, 20, 1e-4);
    EXPECT_NEAR(line_centre.y, 30, 1e-4);
    // The line's left end is 20 left of the centre; doubled to 40, it lands at 20 − 40 = −20. The
    // y stays, as only x is scaled.
    auto start = scaled->map_point(0, 20);
    EXPECT_NEAR(start.x, -20, 1e-4);
    EXPECT_NEAR(start.y, 20, 1e-4);
}

TEST_F(TextNode, LoopsOfLinesEnd) {
    // Lines outside the scene's tree that hold each other, twice over: cut, not walked exponentially.
    Doc doc(R"({"kind": "text", "x": 0, "y": 0, "w": 1, "h": 1, "children": []},
               {"kind": "text", "x": 0, "y": 0, "w": 1, "h": 1, "children": [2]},
               {"kind": "tline", "children": [3, 3]},
               {"kind": "tline", "children": [2, 2], "rotation": 5},
               {"kind": "tspan", "text": "a"})",
            "0");
    ASSERT_TRUE(doc);
    // The root text, node 0, has no children, so the loop is entered by evaluating node 1
    // directly. Following both links at each level would double the work per level, over a million
    // visits at depth 20, so the first error has to end the walk.
    const auto& node = doc.node(1);
    auto text = nodes::eval_text_node(node, node.kind.get<engine::nodes::NodeKind::Text>(), *doc.ctx);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "evaluation nested too deeply");
    auto child = nodes::eval_as_text_child(doc.node(3), *doc.ctx);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), "evaluation nested too deeply");
}

// The real text layout with DejaVu Sans: sizes and positions agree with the layout's own measures.
TEST(TextIntegration, RealFonts) {
    renderer_core::resources::Resources::init();
    Doc doc(R"({"kind": "text", "font": "DejaVu Sans", "font_size": 20, "children": [1, 4]},
               {"kind": "tline", "children": [2, 3]},
               {"kind": "tspan", "text": "Hello"},
               {"kind": "tspan", "text": " world", "rotation": 10},
               {"kind": "tline", "children": [5]},
               {"kind": "tspan", "text": "Second", "x": 12})",
            "0", 0, 400, 200);
    ASSERT_TRUE(doc);
    // Evaluates both lines in their layout form and measures them directly, as the reference for
    // the automatic sizes below.
    std::vector<scene::TextChild> children;
    for (std::uint32_t id : {1u, 4u})
        children.push_back(*nodes::eval_as_text_child_for_layout(doc.node(id), *doc.ctx));
    auto measured = text_layout::measure_text(children, std::nullopt, scene::TextAlign::Left);
    ASSERT_GT(measured.width, 0);
    ASSERT_GT(measured.height, 0);
    EXPECT_EQ(*nodes::auto_width(doc.node(0), *doc.ctx), double{measured.width});
    EXPECT_EQ(*nodes::auto_height(doc.node(0), *doc.ctx), double{measured.height});

    auto hello = nodes::auto_width(doc.node(2), *doc.ctx);
    ASSERT_TRUE(hello);
    auto world = layout::text_raw_pos(doc.node(3), *doc.ctx);
    ASSERT_TRUE(world);
    // " world" starts about where "Hello" ends. The margin of 20% is there because a span measured
    // alone need not match its share of the line exactly.
    EXPECT_GT(world->first, 0.8 * *hello);
    EXPECT_LT(world->first, 1.2 * *hello);
    EXPECT_EQ(world->second, 0);
    auto second = layout::text_raw_pos(doc.node(4), *doc.ctx);
    ASSERT_TRUE(second);
    // The 12 belongs to the span inside this line and does not move the line itself.
    EXPECT_EQ(second->first, 0);
    EXPECT_GT(second->second, 0);

    auto built = doc.def->build_scene(0, {});
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_EQ(built->children.size(), 1u);
    const auto& text = std::get<scene::TextNode>(built->children[0].kind);
    EXPECT_EQ(text.node_box.width, measured.width);
    EXPECT_FLOAT_EQ(text.node_box.x, (400 - measured.width) * 0.5);
    EXPECT_TRUE(span_at(text, 0, 1).override_transform);
    EXPECT_FALSE(span_at(text, 0, 0).override_transform);
    auto offset = span_at(text, 1, 0).override_offset;
    ASSERT_TRUE(offset);
    EXPECT_EQ(offset->x, 12);
    EXPECT_EQ(offset->y, 0);
}

// Lines of a paragraph in DejaVu Sans 16 are 19 units high (ascent 15 and descent 4, each rounded up), so
// every line, wrapped or not, starts a whole number of units below the text's top, and the text's height is
// the sum of its lines'.
TEST(TextIntegration, LinesOfAParagraphStartAtWholeUnits) {
    renderer_core::resources::Resources::init();
    // auto_y gives a line's offset from the top of its text, so each rect adds the text's own y of
    // 7 to land on the line's top in the scene.
    Doc doc(R"({"kind": "text", "font": "DejaVu Sans", "font_size": 16, "wrap": 100, "x": 3, "y": 7,
                "children": [1, 3, 5]},
               {"kind": "tline", "children": [2]}, {"kind": "tspan", "text": "Hello"},
               {"kind": "tline", "children": [4]}, {"kind": "tspan", "text": "Hello Hello Hello Hello"},
               {"kind": "tline", "children": [6]}, {"kind": "tspan", "text": "Hello"},
               {"kind": "rect", "w": 1, "h": 1, "x": 0, "y": ["+", 7, ["auto_y", 1]]},
               {"kind": "rect", "w": 1, "h": 1, "x": 0, "y": ["+", 7, ["auto_y", 3]]},
               {"kind": "rect", "w": 1, "h": 1, "x": 0, "y": ["+", 7, ["auto_y", 5]]})",
            "0, 7, 8, 9", 0, 400, 200);
    ASSERT_TRUE(doc);
    auto built = doc.def->build_scene(0, {});
    ASSERT_TRUE(built) << built.error().message();
    const auto& text = std::get<scene::TextNode>(built->children.at(0).kind);
    // The middle line wraps: "Hello Hello" is about 86 units wide.
    EXPECT_EQ(text.node_box.height, 4 * 19);
    std::vector<double> tops;
    for (std::size_t k = 1; k <= 3; ++k)
        tops.push_back(std::get<scene::RectNode>(built->children.at(k).kind).node_box.y);
    // The second line takes two rows of 19, so the tops are 7, 26 and 64. The rects follow the
    // text among the root children, hence the indices 1 to 3.
    EXPECT_EQ(tops, (std::vector<double>{7, 7 + 19, 7 + 3 * 19}));
}

} // namespace
