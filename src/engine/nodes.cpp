#include "engine/nodes.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "support/debug_text.hpp"

namespace engine::nodes {

const std::vector<NodeId>* NodeKind::children() const {
    return visit_kind(
        [](const auto& k) -> const std::vector<NodeId>* {
            if constexpr (requires { k.children; })
                return &k.children;
            else
                return nullptr;
        },
        *this);
}

namespace {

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

DecorationStyle take_underline(NodeDef& d) {
    return {std::move(d.underline_color), std::move(d.underline_width), std::move(d.underline_offset)};
}

DecorationStyle take_strike(NodeDef& d) {
    return {std::move(d.strike_color), std::move(d.strike_width), std::move(d.strike_offset)};
}

Position take_position(NodeDef& d) {
    return {std::move(d.x), std::move(d.y)};
}

support::Result<NodeKind> take_kind(NodeDef& d, NodeId id) {
    using K = NodeKind;
    switch (d.kind) {
    case Kind::Group: {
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
    case Kind::Path:
        return K{K::Path{
            .style = take_style(d),
            .z_level = std::move(d.z),
            .crop_start = std::move(d.crop_start),
            .crop_end = std::move(d.crop_end),
            .children = std::move(d.children),
        }};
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
    case Kind::Image:
        return K{K::Image{
            .node_box = take_box(d),
            .alpha = std::move(d.alpha),
            .path = std::move(d.file),
            .keep_aspect = std::move(d.keep_aspect),
            .children = std::move(d.children),
        }};
    case Kind::Layer:
        if (!d.layer_name)
            return support::fail("layer node {} missing `layer_name`", id.value);
        return K{K::Layer{
            .node_box = take_box(d),
            .alpha = std::move(d.alpha),
            .layer_name = std::move(*d.layer_name),
            .children = std::move(d.children),
        }};
    }
    return support::fail("unknown node kind");
}

} // namespace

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

constexpr std::string_view kind_names[] = {"group", "rect", "ellipse", "path",  "text",  "tline", "tspan",
                                           "move",  "line", "cubic",   "close", "image", "layer"};

constexpr std::string_view layout_names[] = {"center", "column", "row", "grid"};

constexpr std::string_view text_align_names[] = {"left", "center", "right", "justify"};

// Readers of one NodeDef field, chosen by the field's type.
support::Status read_field(json::Reader& r, Kind& kind) {
    kind = PW_TRY(read_kind(r));
    return {};
}

support::Status read_field(json::Reader& r, std::optional<FrameId>& frame) {
    frame = PW_TRY(json::read_optional(r, basictypes::read_frame_id));
    return {};
}

template <class T> support::Status read_field(json::Reader& r, AttrExpr<T>& attr) {
    if (PW_TRY(r.read_null()))
        return {};
    attr.expr = std::make_unique<values::Expr<T>>(PW_TRY(values::read_expr<T>(r)));
    return {};
}

support::Status read_field(json::Reader& r, std::optional<SharedText>& text) {
    if (PW_TRY(r.read_null()))
        return {};
    text = std::make_shared<const std::string>(PW_TRY(r.read_string("a string")));
    return {};
}

support::Status read_field(json::Reader& r, std::optional<renderer_core::scene::TextAlign>& align) {
    align = PW_TRY(json::read_optional(r, read_text_align));
    return {};
}

support::Status read_field(json::Reader& r, std::optional<Layout>& layout) {
    layout = PW_TRY(json::read_optional(r, read_layout));
    return {};
}

support::Status read_field(json::Reader& r, std::vector<NodeId>& children) {
    return json::read_sequence(r, [&]() -> support::Status {
        children.push_back(PW_TRY(basictypes::read_node_id(r)));
        return {};
    });
}

support::Status read_field(json::Reader& r, std::optional<json::Value>& info) {
    if (!PW_TRY(r.read_null()))
        info = PW_TRY(r.read_value());
    return {};
}

template <auto Member> support::Status read_member(json::Reader& r, NodeDef& d) {
    return read_field(r, d.*Member);
}

// The keys of a node definition in the order of its array form, each with the reader of its field.
struct NodeField {
    std::string_view key;
    support::Status (*read)(json::Reader&, NodeDef&);
};

constexpr NodeField node_fields[] = {
    {"kind", read_member<&NodeDef::kind>},
    {"start", read_member<&NodeDef::start>},
    {"end", read_member<&NodeDef::end>},
    {"x", read_member<&NodeDef::x>},
    {"y", read_member<&NodeDef::y>},
    {"w", read_member<&NodeDef::w>},
    {"h", read_member<&NodeDef::h>},
    {"alpha", read_member<&NodeDef::alpha>},
    {"rotation", read_member<&NodeDef::rotation>},
    {"pivot_x", read_member<&NodeDef::pivot_x>},
    {"pivot_y", read_member<&NodeDef::pivot_y>},
    {"scale_x", read_member<&NodeDef::scale_x>},
    {"scale_y", read_member<&NodeDef::scale_y>},
    {"z", read_member<&NodeDef::z>},
    {"clip_x", read_member<&NodeDef::clip_x>},
    {"clip_y", read_member<&NodeDef::clip_y>},
    {"clip_w", read_member<&NodeDef::clip_w>},
    {"clip_h", read_member<&NodeDef::clip_h>},
    {"camera_zoom", read_member<&NodeDef::camera_zoom>},
    {"camera_x", read_member<&NodeDef::camera_x>},
    {"camera_y", read_member<&NodeDef::camera_y>},
    {"padding_top", read_member<&NodeDef::padding_top>},
    {"padding_right", read_member<&NodeDef::padding_right>},
    {"padding_bottom", read_member<&NodeDef::padding_bottom>},
    {"padding_left", read_member<&NodeDef::padding_left>},
    {"fill", read_member<&NodeDef::fill>},
    {"stroke", read_member<&NodeDef::stroke>},
    {"stroke_width", read_member<&NodeDef::stroke_width>},
    {"dash_on", read_member<&NodeDef::dash_on>},
    {"dash_off", read_member<&NodeDef::dash_off>},
    {"dash_offset", read_member<&NodeDef::dash_offset>},
    {"radius", read_member<&NodeDef::radius>},
    {"crop_start", read_member<&NodeDef::crop_start>},
    {"crop_end", read_member<&NodeDef::crop_end>},
    {"c1_x", read_member<&NodeDef::c1_x>},
    {"c1_y", read_member<&NodeDef::c1_y>},
    {"c2_x", read_member<&NodeDef::c2_x>},
    {"c2_y", read_member<&NodeDef::c2_y>},
    {"font", read_member<&NodeDef::font>},
    {"font_size", read_member<&NodeDef::font_size>},
    {"font_weight", read_member<&NodeDef::font_weight>},
    {"italic", read_member<&NodeDef::italic>},
    {"underline", read_member<&NodeDef::underline>},
    {"underline_color", read_member<&NodeDef::underline_color>},
    {"underline_width", read_member<&NodeDef::underline_width>},
    {"underline_offset", read_member<&NodeDef::underline_offset>},
    {"strike", read_member<&NodeDef::strike>},
    {"strike_color", read_member<&NodeDef::strike_color>},
    {"strike_width", read_member<&NodeDef::strike_width>},
    {"strike_offset", read_member<&NodeDef::strike_offset>},
    {"text", read_member<&NodeDef::text>},
    {"sh_language", read_member<&NodeDef::sh_language>},
    {"sh_theme", read_member<&NodeDef::sh_theme>},
    {"wrap", read_member<&NodeDef::wrap>},
    {"text_align", read_member<&NodeDef::text_align>},
    {"reveal", read_member<&NodeDef::reveal>},
    {"file", read_member<&NodeDef::file>},
    {"keep_aspect", read_member<&NodeDef::keep_aspect>},
    {"layer_name", read_member<&NodeDef::layer_name>},
    {"layout", read_member<&NodeDef::layout>},
    {"children", read_member<&NodeDef::children>},
    {"info", read_member<&NodeDef::info>},
};

template <std::size_t... I> json::RecordShape make_node_def_shape(std::index_sequence<I...>) {
    return json::RecordShape("struct NodeDef", {node_fields[I].key...}, {}, json::UnknownKeys::Refuse);
}

const json::RecordShape& node_def_shape() {
    static const json::RecordShape shape =
        make_node_def_shape(std::make_index_sequence<std::size(node_fields)>{});
    return shape;
}

// The fields of a column or row layout, from the buffered members after the tag.
template <class L> support::Result<Layout> read_line_layout(json::Reader& r, std::string_view expecting) {
    const json::RecordShape shape(expecting, {"gap", "align", "reserve"}, {"gap", "align", "reserve"});
    std::optional<values::FloatExpr> gap, align;
    bool reserve = false;
    PW_CHECK(json::read_record(r, shape, [&](std::size_t i) -> support::Status {
        if (i == 0)
            gap = PW_TRY(values::read_expr<double>(r));
        else if (i == 1)
            align = PW_TRY(values::read_expr<double>(r));
        else
            reserve = PW_TRY(r.read_bool("a boolean"));
        return {};
    }));
    return Layout{L{std::move(*gap), std::move(*align), reserve}};
}

support::Result<Layout> read_grid_layout(json::Reader& r) {
    const json::RecordShape shape("struct variant Layout::Grid", {"cols", "gap_x", "gap_y", "reserve"},
                                  {"cols", "gap_x", "gap_y", "reserve"});
    std::uint32_t cols = 0;
    std::optional<values::FloatExpr> gap_x, gap_y;
    bool reserve = false;
    PW_CHECK(json::read_record(r, shape, [&](std::size_t i) -> support::Status {
        if (i == 0)
            cols = PW_TRY(json::read_u32(r));
        else if (i == 1)
            gap_x = PW_TRY(values::read_expr<double>(r));
        else if (i == 2)
            gap_y = PW_TRY(values::read_expr<double>(r));
        else
            reserve = PW_TRY(r.read_bool("a boolean"));
        return {};
    }));
    return Layout{Layout::Grid{cols, std::move(*gap_x), std::move(*gap_y), reserve}};
}

} // namespace

support::Result<Kind> read_kind(json::Reader& r) {
    return static_cast<Kind>(PW_TRY(r.read_unit_variant(kind_names)));
}

support::Result<renderer_core::scene::TextAlign> read_text_align(json::Reader& r) {
    return static_cast<renderer_core::scene::TextAlign>(
        PW_TRY(json::read_variant_name(r, text_align_names, "a string")));
}

support::Result<Layout> read_layout(json::Reader& r) {
    auto tagged =
        PW_TRY(json::read_internally_tagged(r, "kind", layout_names, "internally tagged enum Layout"));
    // The fields come from the members buffered while the tag was looked for; errors in them point at the
    // end of the layout value.
    json::Reader fields(tagged.content, r);
    switch (tagged.variant) {
    case 0:
        return Layout{Layout::Center{}};
    case 1:
        return read_line_layout<Layout::Column>(fields, "struct variant Layout::Column");
    case 2:
        return read_line_layout<Layout::Row>(fields, "struct variant Layout::Row");
    default:
        return read_grid_layout(fields);
    }
}

support::Result<NodeDef> read_node_def(json::Reader& r) {
    NodeDef def;
    PW_CHECK(json::read_record(r, node_def_shape(),
                               [&](std::size_t index) { return node_fields[index].read(r, def); }));
    return def;
}

} // namespace engine::nodes
