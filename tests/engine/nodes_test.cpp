/*
 * Checks how JSON node definitions are read and turned into nodes, and the exact message when that
 * fails. build() takes one definition through reading, the check for leftover text and
 * Node::from_def, and gives back either the debug text of the kind or the first error. run()
 * compares that with a table of cases. The strings near the top hold the debug text of parts with
 * nothing set, so a case spells out only what differs. Whole texts are compared, so a change to a
 * field's name or order in the debug output has to be made in these strings too.
 */
#include "engine/nodes.hpp"

#include <gtest/gtest.h>

namespace {
using namespace engine::nodes;
using engine::values::debug_text;

// Reads a node definition and builds node 0 from it: the kind's debug text, or the message of the first
// failure (a reader message loses its position).
std::string build(std::string_view json, Node* out = nullptr) {
    // The stages run in a fixed order, so a definition wrong in several ways reports the earliest
    // stage's error. A bad value is found while reading, a missing `layout` or `layer_name` only
    // in from_def.
    support::json::Reader r(json);
    auto def = read_node_def(r);
    if (!def) {
        std::string message = def.error().message();
        // Searching from the end cuts at the position the reader appended, even if the quoted
        // input contains the same words. A message without a position fails the test and is
        // returned whole, since substr with npos keeps everything.
        auto at = message.rfind(" at line ");
        EXPECT_NE(at, std::string::npos) << message;
        return "error: " + message.substr(0, at);
    }
    if (auto end = r.finish(); !end)
        return "error: " + end.error().message();
    // The id given here is the 0 in messages such as "group node 0 missing `layout`". These
    // messages come from the finished definition, so there is no position to cut off.
    auto node = Node::from_def(std::move(*def), NodeId{0});
    if (!node)
        return "error: " + node.error().message();
    // The text has to be taken before the node is moved into out, as the moved-from kind could no
    // longer be relied on. On an error out is left untouched.
    std::string text = debug_text(node->kind);
    if (out)
        *out = std::move(*node);
    return text;
}

// The debug text of an attribute that is not set. The strings below are built from this one when
// the program starts, and within a source file that happens in order of definition, so each must
// stay below the ones it uses.
const std::string none = "AttrExpr(None)";
const std::string position = "Position { x: " + none + ", y: " + none + " }";
// Shared by the kinds that have a box. Move, line and cubic carry only a position, and a path has
// neither.
const std::string node_box = "NodeBox { position: " + position + ", size: Size { width: " + none +
                             ", height: " + none + " }, z_level: " + none + ", rotation: " + none +
                             ", pivot_x: " + none + ", pivot_y: " + none + ", scale_x: " + none +
                             ", scale_y: " + none + " }";
const std::string style = "Style { fill_color: " + none + ", stroke_color: " + none +
                          ", stroke_width: " + none + ", alpha: " + none + ", dash_on: " + none +
                          ", dash_off: " + none + ", dash_offset: " + none + " }";
// The text style with just alpha set, for the tline case. Given none, it yields the same text as
// text_style, so a field added to one has to be added to the other.
std::string text_style_with(std::string alpha) {
    return "TextStyle { fill_color: " + none + ", stroke_color: " + none + ", stroke_width: " + none +
           ", alpha: " + alpha + ", font: " + none + ", font_size: " + none + ", font_weight: " + none +
           ", italic: " + none + ", underline: " + none + ", strike: " + none + " }";
}
const std::string text_style = "TextStyle { fill_color: " + none + ", stroke_color: " + none +
                               ", stroke_width: " + none + ", alpha: " + none + ", font: " + none +
                               ", font_size: " + none + ", font_weight: " + none + ", italic: " + none +
                               ", underline: " + none + ", strike: " + none + " }";
// Serves for the underline and the strike alike: the debug text has the same three fields for
// both, although the JSON keys differ in their prefix.
const std::string decoration =
    "DecorationStyle { color: " + none + ", width: " + none + ", offset: " + none + " }";
const std::string padding =
    "Padding { top: " + none + ", right: " + none + ", bottom: " + none + ", left: " + none + " }";
const std::string camera = "Camera { zoom: " + none + ", x: " + none + ", y: " + none + " }";

// Both arguments are debug text, not JSON: a layout such as "Center" and a child list such as
// "[NodeId(1)]". The other members of the group stay unset.
std::string group(std::string layout, std::string children = "[]") {
    return "Group { node_box: " + node_box + ", alpha: " + none + ", clip_x: " + none + ", clip_y: " + none +
           ", clip_w: " + none + ", clip_h: " + none + ", padding: " + padding + ", layout: " + layout +
           ", camera: " + camera + ", children: " + children + " }";
}

// A rect with nothing set. It is also the expected result when a key is accepted but not used by a
// rect, since such a key leaves no trace in the kind.
const std::string rect = "Rect { node_box: " + node_box + ", style: " + style + ", radius: " + none + " }";

// The end of the message for an unknown key. It lists the 62 keys in the order of the definition,
// which is also the order of values in the array form, so a new key changes this string and the
// counts used with rect_array.
const std::string all_keys =
    "one of `kind`, `start`, `end`, `x`, `y`, `w`, `h`, `alpha`, `rotation`, `pivot_x`, `pivot_y`, "
    "`scale_x`, "
    "`scale_y`, `z`, `clip_x`, `clip_y`, `clip_w`, `clip_h`, `camera_zoom`, `camera_x`, `camera_y`, "
    "`padding_top`, `padding_right`, `padding_bottom`, `padding_left`, `fill`, `stroke`, `stroke_width`, "
    "`dash_on`, `dash_off`, `dash_offset`, `radius`, `crop_start`, `crop_end`, `c1_x`, `c1_y`, `c2_x`, "
    "`c2_y`, "
    "`font`, `font_size`, `font_weight`, `italic`, `underline`, `underline_color`, `underline_width`, "
    "`underline_offset`, `strike`, `strike_color`, `strike_width`, `strike_offset`, `text`, `sh_language`, "
    "`sh_theme`, `wrap`, `text_align`, `reveal`, `file`, `keep_aspect`, `layer_name`, `layout`, `children`, "
    "`info`";

// A rect in array form with `count` values in all: null for everything but the kind and the children.
std::string rect_array(int count) {
    std::string out = R"(["rect")";
    // Starts at 1 because the kind is value 0. `children` is the 61st key, so index 60, and needs
    // an empty list because null is refused there. A count of 62 fills every key, and 63 is one
    // value too many.
    for (int i = 1; i < count; ++i)
        out += i == 60 ? ", []" : ", null";
    return out + "]";
}

struct Case {
    std::string json;
    std::string expected; // the kind's debug text, or "error: " and the message
};

// Uses EXPECT so that one wrong case does not hide the ones after it. The trace adds the JSON of
// the failing case to the report.
void run(const std::vector<Case>& cases) {
    for (auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(build(c.json), c.expected);
    }
}

// Without a kind a node is a group, so an empty object or array fails on the missing layout. Null
// leaves an attribute such as `x` unset but is an error for `children`. A repeated key is refused
// even when both values are equal. Child lists keep their order and duplicates, and −1, the scene
// or root, becomes 4294967295, the same id as that number written out.
TEST(NodeDef, Forms) {
    run({
        {"{}", "error: group node 0 missing `layout`"},
        {"[]", "error: group node 0 missing `layout`"},
        {R"({"layout": {"kind": "center"}})", group("Center")},
        {R"({"layout": {"kind": "center"}, "children": [3, 4, 3]})",
         group("Center", "[NodeId(3), NodeId(4), NodeId(3)]")},
        {R"({"kind": "group", "layout": {"kind": "center"}, "children": [-1, 4294967295]})",
         group("Center", "[NodeId(4294967295), NodeId(4294967295)]")},
        {R"(["rect"])", rect},
        {rect_array(62), rect},
        {rect_array(63), "error: trailing characters"},
        {"[null]", "error: expected value"},
        {R"({"colour": 1})", "error: unknown field `colour`, expected " + all_keys},
        {R"({"Fill": "red"})", "error: unknown field `Fill`, expected " + all_keys},
        {R"({"kind": "rect", "kind": "rect"})", "error: duplicate field `kind`"},
        {R"({"kind": "rect", "x": 1, "x": 1})", "error: duplicate field `x`"},
        {"5", "error: invalid type: integer `5`, expected struct NodeDef"},
        {"null", "error: invalid type: null, expected struct NodeDef"},
        {R"({"kind": "rect", "x": null})", rect},
        {R"({"kind": "rect", "children": null})", "error: invalid type: null, expected a sequence"},
        {R"({"kind": "rect", "kind2": 1})", "error: unknown field `kind2`, expected " + all_keys},
    });
}

// Each kind keeps the keys it uses and drops the others, but dropped keys are still parsed in
// full. So a `close` with an incomplete row layout fails on `gap`, and a rect fails on an unknown
// op in `text`. Some keys go by another name in the debug text: `z` shows as z_level and `file` as
// path.
TEST(NodeDef, Kinds) {
    run({
        {R"({"kind": "Group"})", "error: unknown variant `Group`, expected one of `group`, `rect`, "
                                 "`ellipse`, `path`, `text`, `tline`, "
                                 "`tspan`, `move`, `line`, `cubic`, `close`, `image`, `layer`"},
        {R"({"kind": null})", "error: expected value"},
        {R"({"kind": 5})", "error: expected value"},
        {R"({"kind": {"rect": null}})", rect},
        {R"({"kind": "close", "x": 1, "layout": {"kind": "row"}, "children": [1]})",
         "error: missing field `gap`"},
        {R"({"kind": "close", "x": 1, "children": [1]})", "Close"},
        {R"({"kind": "move", "x": 10})",
         "Move { position: Position { x: AttrExpr(Some(Const(10.0))), y: AttrExpr(None) } }"},
        {R"({"kind": "line", "y": ["+", 1, 2]})",
         "Line { position: Position { x: AttrExpr(None), y: AttrExpr(Some(Call(Add(FloatParamsPair { a: "
         "Const(1.0), b: Const(2.0) })))) } }"},
        {R"({"kind": "cubic", "c1_x": 1, "c2_y": 2, "w": 5})",
         "Cubic { position: " + position +
             ", c1_x: AttrExpr(Some(Const(1.0))), c1_y: AttrExpr(None), c2_x: AttrExpr(None), c2_y: "
             "AttrExpr(Some(Const(2.0))) }"},
        // A key the kind does not read is parsed and dropped.
        {R"({"kind": "rect", "clip_x": 1, "layout": {"kind": "grid", "cols": 3, "gap_x": 0, "gap_y": 0,
             "reserve": false}, "text": "t", "children": [1, 2]})",
         rect},
        {R"({"kind": "rect", "text": ["nope", 1]})", "error: op `nope` is not valid for this attribute type"},
        {R"({"kind": "path", "x": 1, "y": 2, "z": 3, "children": [1]})",
         "Path { style: " + style +
             ", z_level: AttrExpr(Some(Const(3.0))), crop_start: AttrExpr(None), crop_end: AttrExpr(None), "
             "children: [NodeId(1)] }"},
        {R"({"kind": "tspan", "children": [1], "text": "hi"})",
         "TextSpan { node_box: " + node_box + ", text_style: " + text_style + ", underline_style: " +
             decoration + ", strike_style: " + decoration + R"(, text: AttrExpr(Some(Const("hi"))) })"},
        {R"({"kind": "tline", "text_align": "justify", "alpha": 0.5, "children": [2]})",
         "TextGroup { node_box: " + node_box + ", text_style: " +
             text_style_with("AttrExpr(Some(Const(0.5)))") + ", underline_style: " + decoration +
             ", strike_style: " + decoration + ", text_align: Some(Justify), children: [NodeId(2)] }"},
        {R"({"kind": "image", "file": "a.png", "keep_aspect": true, "children": [1]})",
         "Image { node_box: " + node_box +
             R"(, alpha: AttrExpr(None), path: AttrExpr(Some(Const("a.png"))), )"
             "keep_aspect: AttrExpr(Some(Const(true))), children: [NodeId(1)] }"},
        {R"({"kind": "layer", "layer_name": "Ink \"1\""})",
         "Layer { node_box: " + node_box +
             R"(, alpha: AttrExpr(None), layer_name: "Ink \"1\"", children: [] })"},
        {R"({"kind": "layer", "layer_name": null})", "error: layer node 0 missing `layer_name`"},
        {R"({"kind": "layer", "layer_name": 5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"kind": "ellipse", "fill": ["gradient", [[0, "red"]], 0], "stroke": "", "dash_on": 2})",
         "Ellipse { node_box: " + node_box +
             ", style: Style { fill_color: AttrExpr(Some(Call(Gradient(([(0.0, Color(Color(Color { r: 1.0, "
             "g: "
             "0.0, b: 0.0, a: 1.0 })))], 0.0))))), stroke_color: AttrExpr(Some(Const(Color(Color(Color { r: "
             "0.0, "
             "g: 0.0, b: 0.0, a: 0.0 }))))), stroke_width: AttrExpr(None), alpha: AttrExpr(None), dash_on: "
             "AttrExpr(Some(Const(2.0))), dash_off: AttrExpr(None), dash_offset: AttrExpr(None) } }"},
        // The text node's own text is dropped: its text comes from its children.
        {R"({"kind": "text", "text": "x", "text_align": "center", "sh_language": "py", "wrap": 100,
             "keep_aspect": false, "children": [1, 2]})",
         "Text { node_box: " + node_box +
             ", keep_aspect: AttrExpr(Some(Const(false))), wrap: AttrExpr(Some(Const(100.0))), text_align: "
             "Some(Center), text_style: " +
             text_style + ", underline_style: " + decoration + ", strike_style: " + decoration +
             R"(, sh_language: Some("py"), sh_theme: None, reveal: AttrExpr(None), children: [NodeId(1), )"
             "NodeId(2)] }"},
    });
}

// A rect uses none of `text_align`, `sh_theme` and `italic`, yet wrong values for them are errors,
// because types are checked before the kind is considered. Numbers are not converted: 1.0 is no
// node id, and 4294967296 is one more than a u32 can hold. A second `text_align` counts as a
// duplicate even when it is null.
TEST(NodeDef, AttributesAndFrames) {
    run({
        {R"({"kind": "rect", "text_align": "Left"})",
         "error: unknown variant `Left`, expected one of `left`, `center`, `right`, `justify`"},
        {R"({"kind": "rect", "text_align": "left "})",
         "error: unknown variant `left `, expected one of `left`, `center`, `right`, `justify`"},
        {R"({"kind": "rect", "text_align": 5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"kind": "rect", "text_align":   "left", "text_align": null})",
         "error: duplicate field `text_align`"},
        {R"({"kind": "rect", "start": -1})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"kind": "rect", "end": 1.5})", "error: invalid type: floating point `1.5`, expected u32"},
        {R"({"kind": "rect", "end": 4294967296})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"kind": "rect", "children": [-2]})",
         "error: invalid node id -2: expected a non-negative index or -1 (scene/root)"},
        {R"({"kind": "rect", "children": [1.0]})", "error: invalid type: floating point `1.0`, expected i64"},
        {R"({"kind": "rect", "sh_theme": 1})", "error: invalid type: integer `1`, expected a string"},
        {R"({"kind": "rect", "x": "1"})", R"(error: invalid type: string "1", expected f64)"},
        {R"({"kind": "rect", "italic": 1})", "error: invalid type: integer `1`, expected a boolean"},
    });

    Node node{};
    // The first six characters tell an error from a kind's text. The assertion matters because a
    // failed build does not fill the node read below.
    ASSERT_NE(build(R"({"kind": "rect", "start": 10, "end": 5})", &node).substr(0, 6), "error:");
    EXPECT_EQ(node.start.value, 10u);
    ASSERT_TRUE(node.end);
    EXPECT_EQ(node.end->value, 5u);
    // An end before the start is accepted when read and simply leaves no frame visible. The frames
    // tried lie before the end, on it, between the two, on the start and after it.
    for (std::uint32_t f : {0u, 5u, 9u, 10u, 11u})
        EXPECT_FALSE(node.visible_at({f})) << f;

    // The same node is used again, so this also shows that the new values replace the 10 and 5. A
    // null start means frame 0, and a null end means there is none.
    ASSERT_NE(build(R"({"kind": "rect", "start": null, "end": null})", &node).substr(0, 6), "error:");
    EXPECT_EQ(node.start.value, 0u);
    EXPECT_FALSE(node.end);
    // The largest u32, to show that a node without an end stays visible up to the last frame
    // number there is.
    EXPECT_TRUE(node.visible_at({4294967295u}));
}

TEST(NodeDef, Layouts) {
    // The column count and gaps are fixed at 3, 0 and 0, so the grid cases differ only in
    // `reserve`. The count prints as a plain number, while the gaps are attributes and print as
    // Const.
    auto grid = [](std::string reserve) {
        return group("Grid { cols: 3, gap_x: Const(0.0), gap_y: Const(0.0), reserve: " + reserve + " }");
    };
    // Expected from both the object and the array form, which have to give the same layout.
    const std::string row = group("Row { gap: Const(4.0), align: Const(0.5), reserve: true }");
    // The variants in the order the message lists them. They are matched by exact case, so `Row`
    // is as unknown as `diag`.
    const std::string center_kinds = "one of `center`, `column`, `row`, `grid`";
    // In object form the tag may come after other keys, and keys the variant does not use are
    // skipped, unlike unknown keys of a node. In array form the tag comes first and the variant's
    // fields follow in order. The lengths in the messages leave out the tag, so ["column", 4] has
    // length 1. A null layout counts as missing, but a null `gap` is an error, since a layout's
    // attributes must be given. Gaps and alignment may be expressions or keyframes.
    run({
        {R"({"layout": {"kind": "grid", "cols": 3, "gap_x": 0, "gap_y": 0}})",
         "error: missing field `reserve`"},
        {R"({"layout": {"cols": 3, "kind": "grid", "gap_x": 0, "gap_y": 0, "reserve": false}})",
         grid("false")},
        {R"({"layout": {"kind": "grid", "cols": 3, "gap_x": 0, "gap_y": 0, "reserve": true, "extra": [1]}})",
         grid("true")},
        {R"({"layout": ["grid", 3, 0, 0, false]})", grid("false")},
        {R"({"layout": {"kind": "row", "gap": 4, "align": 0.5, "reserve": true}})", row},
        {R"({"layout": ["row", 4, 0.5, true]})", row},
        {R"({"layout": {"kind": "column", "gap": ["auto_w", 1], "align": {"k": [[0, 1]]}, "reserve": false}})",
         group("Column { gap: Call(AutoWidth { node: NodeId(1) }), align: AnimValue(AnimatedValue { values: "
               "{FrameId(0): KeyFrame(KeyFrame { value: Const(1.0), tr: Step })} }), reserve: false }")},
        {R"({"layout": {"kind": "center", "gap": "ignored"}})", group("Center")},
        {R"({"layout": ["center"]})", group("Center")},
        {R"({"layout": null})", "error: group node 0 missing `layout`"},
        // Checks in order: the tag, then the variant's fields.
        {R"({"layout": {"gap": 1}})", "error: missing field `kind`"},
        {R"({"layout": {"kind": "row", "kind": "row"}})", "error: duplicate field `kind`"},
        {R"({"layout": {"kind": 5}})", "error: invalid type: integer `5`, expected variant identifier"},
        {R"({"layout": {"kind": "diag"}})", "error: unknown variant `diag`, expected " + center_kinds},
        {R"({"layout": {"kind": "Row"}})", "error: unknown variant `Row`, expected " + center_kinds},
        {R"({"layout": 5})", "error: invalid type: integer `5`, expected internally tagged enum Layout"},
        {R"({"layout": "row"})",
         R"(error: invalid type: string "row", expected internally tagged enum Layout)"},
        {R"({"layout": {"kind": "row", "gap": 1, "gap": 2, "align": 0, "reserve": true}})",
         "error: duplicate field `gap`"},
        {R"({"layout": {"kind": "column", "reserve": true}})", "error: missing field `gap`"},
        {R"({"layout": {"kind": "column", "gap": 1, "reserve": true}})", "error: missing field `align`"},
        {R"({"layout": {"kind": "grid", "gap_x": 1, "gap_y": 1, "reserve": true}})",
         "error: missing field `cols`"},
        {R"({"layout": {"kind": "row", "gap": 1, "align": 0, "reserve": 1}})",
         "error: invalid type: integer `1`, expected a boolean"},
        {R"({"layout": {"kind": "row", "gap": null, "align": 0, "reserve": true}})",
         R"(error: invalid type: null, expected a constant, an ["op", ...] expression, or a {"k": [...]} keyframes object)"},
        {R"({"layout": {"kind": "grid", "cols": -3, "gap_x": 1, "gap_y": 1, "reserve": true}})",
         "error: invalid value: integer `-3`, expected u32"},
        {R"({"layout": ["column", 4]})",
         "error: invalid length 1, expected struct variant Layout::Column with 3 elements"},
        {R"({"layout": ["row"]})",
         "error: invalid length 0, expected struct variant Layout::Row with 3 elements"},
        {R"({"layout": ["grid", 1, 2, 3]})",
         "error: invalid length 3, expected struct variant Layout::Grid with 4 elements"},
        {R"({"layout": ["row", 4, 0.5, true, 1]})",
         "error: invalid length 4, expected 3 elements in sequence"},
        {R"({"layout": []})", "error: missing field `kind`"},
    });
}

} // namespace
