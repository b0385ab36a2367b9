/*
 * Reads node definitions from JSON into flat NodeDef records and turns each record into a runtime
 * node holding only its kind's attributes. read_node_def fills the record through a table of keys,
 * and the field readers of the header lead back to read_kind, read_layout and read_text_align for
 * those members. Node::from_def later passes the record to take_kind, which assembles the kind
 * data from small helpers that move groups of attributes out. Moving empties the record, so it can
 * be converted only once. Enum values come from casting an index into a name array, which ties the
 * order of those arrays to the enums.
 */
#include "engine/nodes.hpp"

#include <utility>

namespace engine::nodes {

// The returned pointer refers into this object's kind data, so it is good only as long as that
// data stays in place.
const std::vector<NodeId>* NodeKind::children() const {
    return visit_kind(
        [](const auto& k) -> const std::vector<NodeId>* {
            // A kind is recognised by having a member called `children`, so a new kind with such a
            // list needs no change here, while renaming the member would silently turn the answer
            // into null.
            if constexpr (requires { k.children; })
                return &k.children;
            else
                return nullptr;
        },
        *this);
}

namespace {

// Each move leaves the source attribute empty, so two helpers that read the same field must not
// serve one node. This one shares x and y with take_position, and z with the path case, which
// takes it directly.
NodeBox take_box(NodeDef& d) {
    return NodeBox{
        .position = {std::move(d.x), std::move(d.y)},
        .size = {std::move(d.w), std::move(d.h)},
        .z_level = std::move(d.z),
        .rotation = std::move(d.rotation),
        .pivot_x = std::move(d.pivot_x),
        .pivot_y = std::move(d.pivot_y),
        .scale_x = std::move(d.scale_x),
        .scale_y = std::move(d.scale_y),
    };
}

// Overlaps take_text_style in fill, stroke, stroke_width and alpha. Whichever ran second would
// find them empty, so a kind uses one or the other.
Style take_style(NodeDef& d) {
    return Style{
        .fill_color = std::move(d.fill),
        .stroke_color = std::move(d.stroke),
        .stroke_width = std::move(d.stroke_width),
        .alpha = std::move(d.alpha),
        .dash_on = std::move(d.dash_on),
        .dash_off = std::move(d.dash_off),
        .dash_offset = std::move(d.dash_offset),
    };
}

// The underline and strike numbers go here, whereas the colour, width and offset of those lines go
// to the DecorationStyle helpers.
TextStyle take_text_style(NodeDef& d) {
    return TextStyle{
        .fill_color = std::move(d.fill),
        .stroke_color = std::move(d.stroke),
        .stroke_width = std::move(d.stroke_width),
        .alpha = std::move(d.alpha),
        .font = std::move(d.font),
        .font_size = std::move(d.font_size),
        .font_weight = std::move(d.font_weight),
        .italic = std::move(d.italic),
        .underline = std::move(d.underline),
        .strike = std::move(d.strike),
    };
}

// Leaves `underline` itself alone, so it can run before or after take_text_style.
DecorationStyle take_underline(NodeDef& d) {
    return {std::move(d.underline_color), std::move(d.underline_width), std::move(d.underline_offset)};
}

DecorationStyle take_strike(NodeDef& d) {
    return {std::move(d.strike_color), std::move(d.strike_width), std::move(d.strike_offset)};
}

// For path pieces, which have a point but no box.
Position take_position(NodeDef& d) {
    return {std::move(d.x), std::move(d.y)};
}

// Consumes the attributes of `d` that its kind uses and leaves the rest for the record's
// destructor. `id` serves only the error texts.
support::Result<NodeKind> take_kind(NodeDef& d, NodeId id) {
    using K = NodeKind;
    switch (d.kind) {
    case Kind::Group: {
        // Must come before the initialiser, which dereferences the optional.
        if (!d.layout)
            return support::fail("group node {} missing `layout`", id.value);
        // Designated initialisers evaluate in order, so the box is taken before alpha is moved out.
        return K{K::Group{
            .node_box = take_box(d),
            .alpha = std::move(d.alpha),
            .clip_x = std::move(d.clip_x),
            .clip_y = std::move(d.clip_y),
            .clip_w = std::move(d.clip_w),
            .clip_h = std::move(d.clip_h),
            .padding = {std::move(d.padding_top), std::move(d.padding_right), std::move(d.padding_bottom),
                        std::move(d.padding_left)},
            .layout = std::move(*d.layout),
            .camera = {std::move(d.camera_zoom), std::move(d.camera_x), std::move(d.camera_y)},
            .children = std::move(d.children),
        }};
    }
    case Kind::Rect:
        return K{K::Rect{.node_box = take_box(d), .style = take_style(d), .radius = std::move(d.radius)}};
    case Kind::Ellipse:
        return K{K::Ellipse{.node_box = take_box(d), .style = take_style(d)}};
    // A path has no box, so x, y, w, h, rotation, pivot and scale in its definition are dropped.
    case Kind::Path:
        return K{K::Path{
            .style = take_style(d),
            .z_level = std::move(d.z),
            .crop_start = std::move(d.crop_start),
            .crop_end = std::move(d.crop_end),
            .children = std::move(d.children),
        }};
    // `text_align` is a plain optional enum and is copied; the attributes own their expressions
    // and have to be moved.
    case Kind::Text:
        return K{K::Text{
            .node_box = take_box(d),
            .keep_aspect = std::move(d.keep_aspect),
            .wrap = std::move(d.wrap),
            .text_align = d.text_align,
            .text_style = take_text_style(d),
            .underline_style = take_underline(d),
            .strike_style = take_strike(d),
            .sh_language = std::move(d.sh_language),
            .sh_theme = std::move(d.sh_theme),
            .reveal = std::move(d.reveal),
            .children = std::move(d.children),
        }};
    // Written as "tline" in documents, and TextSpan as "tspan"; see kind_names.
    case Kind::TextGroup:
        return K{K::TextGroup{
            .node_box = take_box(d),
            .text_style = take_text_style(d),
            .underline_style = take_underline(d),
            .strike_style = take_strike(d),
            .text_align = d.text_align,
            .children = std::move(d.children),
        }};
    case Kind::TextSpan:
        return K{K::TextSpan{
            .node_box = take_box(d),
            .text_style = take_text_style(d),
            .underline_style = take_underline(d),
            .strike_style = take_strike(d),
            .text = std::move(d.text),
        }};
    case Kind::Move:
        return K{K::Move{take_position(d)}};
    case Kind::Line:
        return K{K::Line{take_position(d)}};
    case Kind::Cubic:
        return K{K::Cubic{
            .position = take_position(d),
            .c1_x = std::move(d.c1_x),
            .c1_y = std::move(d.c1_y),
            .c2_x = std::move(d.c2_x),
            .c2_y = std::move(d.c2_y),
        }};
    case Kind::Close:
        return K{K::Close{}};
    // The image's `path` is filled from the key "file" and has nothing to do with path nodes.
    case Kind::Image:
        return K{K::Image{
            .node_box = take_box(d),
            .alpha = std::move(d.alpha),
            .path = std::move(d.file),
            .keep_aspect = std::move(d.keep_aspect),
            .children = std::move(d.children),
        }};
    case Kind::Layer:
        // As with a group's layout, the check guards the dereference below. An empty name that is
        // present passes.
        if (!d.layer_name)
            return support::fail("layer node {} missing `layer_name`", id.value);
        return K{K::Layer{
            .node_box = take_box(d),
            .alpha = std::move(d.alpha),
            .layer_name = std::move(*d.layer_name),
            .children = std::move(d.children),
        }};
    }
    // Each enumerator returns inside the switch, so this is reached only by a Kind value outside
    // the enum. Having no default case lets compilers warn when a new kind is not handled.
    return support::fail("unknown node kind");
}

} // namespace

// The parent and the position stay at their defaults until the scene reader links the nodes. A
// missing start means frame 0 and a missing end means no end: with only end = 30 given, the node
// is visible at frames 0 to 29. take_kind does not touch start or end, so reading them after it is
// fine.
support::Result<Node> Node::from_def(NodeDef&& def, NodeId id) {
    NodeKind kind = PW_TRY(take_kind(def, id));
    return Node{
        .kind = std::move(kind),
        .parent = std::nullopt,
        .start = def.start.value_or(FrameId{0}),
        .end = def.end,
        .id = id,
    };
}

// ---- Readers ----

namespace json = support::json;

namespace {

// Must list the names in the order of Kind, because read_kind casts the index: "tline" at index 5
// is Kind::TextGroup and "image" at 11 is Kind::Image. A kind added in the middle of one must be
// added at the same place in the other.
constexpr std::string_view kind_names[] = {"group", "rect", "ellipse", "path",  "text",  "tline", "tspan",
                                           "move",  "line", "cubic",   "close", "image", "layer"};

// The indices are the case numbers in read_layout: 0 center, 1 column, 2 row, 3 grid.
constexpr std::string_view layout_names[] = {"center", "column", "row", "grid"};

// The index is cast to TextAlign, so this order has to follow that enum's.
constexpr std::string_view text_align_names[] = {"left", "center", "right", "justify"};

// Used by the layout tables only. In a node definition the need for a key depends on the kind, so
// take_kind checks `layout` and `layer_name` instead.
constexpr auto required = json::Presence::Required;

// The keys of a node definition in the order of its array form, each beside the field it fills.
constexpr json::Field<NodeDef> node_fields[] = {
    json::field<&NodeDef::kind>("kind"),
    json::field<&NodeDef::start>("start"),
    json::field<&NodeDef::end>("end"),
    json::field<&NodeDef::x>("x"),
    json::field<&NodeDef::y>("y"),
    json::field<&NodeDef::w>("w"),
    json::field<&NodeDef::h>("h"),
    json::field<&NodeDef::alpha>("alpha"),
    json::field<&NodeDef::rotation>("rotation"),
    json::field<&NodeDef::pivot_x>("pivot_x"),
    json::field<&NodeDef::pivot_y>("pivot_y"),
    json::field<&NodeDef::scale_x>("scale_x"),
    json::field<&NodeDef::scale_y>("scale_y"),
    json::field<&NodeDef::z>("z"),
    json::field<&NodeDef::clip_x>("clip_x"),
    json::field<&NodeDef::clip_y>("clip_y"),
    json::field<&NodeDef::clip_w>("clip_w"),
    json::field<&NodeDef::clip_h>("clip_h"),
    json::field<&NodeDef::camera_zoom>("camera_zoom"),
    json::field<&NodeDef::camera_x>("camera_x"),
    json::field<&NodeDef::camera_y>("camera_y"),
    json::field<&NodeDef::padding_top>("padding_top"),
    json::field<&NodeDef::padding_right>("padding_right"),
    json::field<&NodeDef::padding_bottom>("padding_bottom"),
    json::field<&NodeDef::padding_left>("padding_left"),
    json::field<&NodeDef::fill>("fill"),
    json::field<&NodeDef::stroke>("stroke"),
    json::field<&NodeDef::stroke_width>("stroke_width"),
    json::field<&NodeDef::dash_on>("dash_on"),
    json::field<&NodeDef::dash_off>("dash_off"),
    json::field<&NodeDef::dash_offset>("dash_offset"),
    json::field<&NodeDef::radius>("radius"),
    json::field<&NodeDef::crop_start>("crop_start"),
    json::field<&NodeDef::crop_end>("crop_end"),
    json::field<&NodeDef::c1_x>("c1_x"),
    json::field<&NodeDef::c1_y>("c1_y"),
    json::field<&NodeDef::c2_x>("c2_x"),
    json::field<&NodeDef::c2_y>("c2_y"),
    json::field<&NodeDef::font>("font"),
    json::field<&NodeDef::font_size>("font_size"),
    json::field<&NodeDef::font_weight>("font_weight"),
    json::field<&NodeDef::italic>("italic"),
    json::field<&NodeDef::underline>("underline"),
    json::field<&NodeDef::underline_color>("underline_color"),
    json::field<&NodeDef::underline_width>("underline_width"),
    json::field<&NodeDef::underline_offset>("underline_offset"),
    json::field<&NodeDef::strike>("strike"),
    json::field<&NodeDef::strike_color>("strike_color"),
    json::field<&NodeDef::strike_width>("strike_width"),
    json::field<&NodeDef::strike_offset>("strike_offset"),
    json::field<&NodeDef::text>("text"),
    json::field<&NodeDef::sh_language>("sh_language"),
    json::field<&NodeDef::sh_theme>("sh_theme"),
    json::field<&NodeDef::wrap>("wrap"),
    json::field<&NodeDef::text_align>("text_align"),
    json::field<&NodeDef::reveal>("reveal"),
    json::field<&NodeDef::file>("file"),
    json::field<&NodeDef::keep_aspect>("keep_aspect"),
    json::field<&NodeDef::layer_name>("layer_name"),
    json::field<&NodeDef::layout>("layout"),
    json::field<&NodeDef::children>("children"),
    json::field<&NodeDef::info>("info"),
};

// The fields of a column or row layout: every key required.
template <class L> const json::Fields<L>& line_layout_fields(std::string_view expecting) {
    // Each layout type gets its own static table, built on the first call. `expecting` is used
    // only then, so later calls for the same type have to pass the same text.
    static const json::Fields<L> fields(
        expecting, json::UnknownKeys::Skip, json::field<&L::gap>("gap", required),
        json::field<&L::align>("align", required), json::field<&L::reserve>("reserve", required));
    return fields;
}

// A grid has a gap per axis and a column count but no align, so it cannot share the line layouts'
// table.
const json::Fields<Layout::Grid>& grid_layout_fields() {
    using G = Layout::Grid;
    static const json::Fields<G> fields(
        "struct variant Layout::Grid", json::UnknownKeys::Skip, json::field<&G::cols>("cols", required),
        json::field<&G::gap_x>("gap_x", required), json::field<&G::gap_y>("gap_y", required),
        json::field<&G::reserve>("reserve", required));
    return fields;
}

} // namespace

// The cast is valid because the index comes from kind_names, which has one entry per Kind.
support::Result<Kind> read_kind(json::Reader& r) {
    return static_cast<Kind>(PW_TRY(r.read_unit_variant(kind_names)));
}

support::Result<renderer_core::scene::TextAlign> read_text_align(json::Reader& r) {
    return static_cast<renderer_core::scene::TextAlign>(
        PW_TRY(json::read_variant_name(r, text_align_names, "a string")));
}

support::Result<Layout> read_layout(json::Reader& r) {
    // For {"kind": "row", "gap": 4, "align": 0, "reserve": false} the variant is 2, and gap, align
    // and reserve are then read from the content.
    auto tagged =
        PW_TRY(json::read_internally_tagged(r, "kind", layout_names, "internally tagged enum Layout"));
    // The fields come from the members buffered while the tag was looked for; errors in them point at the
    // end of the layout value.
    json::Reader fields(tagged.content, r);
    switch (tagged.variant) {
    // Center has no fields and never reads `fields`, so other members beside the tag go unnoticed,
    // much as the other layouts skip unknown keys.
    case 0:
        return Layout{Layout::Center{}};
    case 1:
        return Layout{
            PW_TRY(line_layout_fields<Layout::Column>("struct variant Layout::Column").read(fields))};
    case 2:
        return Layout{PW_TRY(line_layout_fields<Layout::Row>("struct variant Layout::Row").read(fields))};
    // Stands for index 3. A further name in layout_names needs a case of its own, or it would be
    // read as a grid.
    default:
        return Layout{PW_TRY(grid_layout_fields().read(fields))};
    }
}

// Unlike a layout, a node definition refuses unknown keys, so a misspelt attribute is an error
// rather than a value silently left unset. The table is built once, on the first call, and shared
// by later ones.
support::Result<NodeDef> read_node_def(json::Reader& r) {
    static const json::Fields<NodeDef> fields("struct NodeDef", json::UnknownKeys::Refuse, node_fields);
    return fields.read(r);
}

} // namespace engine::nodes
