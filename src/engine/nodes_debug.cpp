#include "engine/nodes.hpp"

#include <iterator>

#include <fmt/format.h>

#include "support/debug_text.hpp"

namespace engine::nodes {

namespace {

void put(std::string& out, const Position& v);
void put(std::string& out, const Size& v);
void put(std::string& out, const NodeBox& v);
void put(std::string& out, const Style& v);
void put(std::string& out, const TextStyle& v);
void put(std::string& out, const DecorationStyle& v);
void put(std::string& out, const Camera& v);
void put(std::string& out, const Padding& v);

template <class T> void put(std::string& out, const AttrExpr<T>& v) {
    append_debug(out, v);
}
void put(std::string& out, const Layout& v) {
    append_debug(out, v);
}
void put(std::string& out, const std::vector<NodeId>& v) {
    append_debug(out, v);
}
void put(std::string& out, const values::FloatExpr& v) {
    values::append_debug(out, v);
}
void put(std::string& out, bool v) {
    out += v ? "true" : "false";
}
void put(std::string& out, std::uint32_t v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
void put(std::string& out, const SharedText& v) {
    support::debug_text::append_quoted(out, *v);
}

void put(std::string& out, const std::optional<SharedText>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *v);
    out += ')';
}

void put(std::string& out, const std::optional<renderer_core::scene::TextAlign>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    out += renderer_core::scene::debug_name(*v);
    out += ')';
}

// Prints "Name { field: value, ... }".
class Record {
public:
    Record(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += " { ";
    }
    template <class T> Record& field(std::string_view name, const T& value) {
        if (!first_)
            out_ += ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        put(out_, value);
        return *this;
    }
    ~Record() { out_ += " }"; }

private:
    std::string& out_;
    bool first_ = true;
};

void put(std::string& out, const Position& v) {
    Record(out, "Position").field("x", v.x).field("y", v.y);
}
void put(std::string& out, const Size& v) {
    Record(out, "Size").field("width", v.width).field("height", v.height);
}
void put(std::string& out, const NodeBox& v) {
    Record(out, "NodeBox")
        .field("position", v.position)
        .field("size", v.size)
        .field("z_level", v.z_level)
        .field("rotation", v.rotation)
        .field("pivot_x", v.pivot_x)
        .field("pivot_y", v.pivot_y)
        .field("scale_x", v.scale_x)
        .field("scale_y", v.scale_y);
}
void put(std::string& out, const Style& v) {
    Record(out, "Style")
        .field("fill_color", v.fill_color)
        .field("stroke_color", v.stroke_color)
        .field("stroke_width", v.stroke_width)
        .field("alpha", v.alpha)
        .field("dash_on", v.dash_on)
        .field("dash_off", v.dash_off)
        .field("dash_offset", v.dash_offset);
}
void put(std::string& out, const TextStyle& v) {
    Record(out, "TextStyle")
        .field("fill_color", v.fill_color)
        .field("stroke_color", v.stroke_color)
        .field("stroke_width", v.stroke_width)
        .field("alpha", v.alpha)
        .field("font", v.font)
        .field("font_size", v.font_size)
        .field("font_weight", v.font_weight)
        .field("italic", v.italic)
        .field("underline", v.underline)
        .field("strike", v.strike);
}
void put(std::string& out, const DecorationStyle& v) {
    Record(out, "DecorationStyle").field("color", v.color).field("width", v.width).field("offset", v.offset);
}
void put(std::string& out, const Camera& v) {
    Record(out, "Camera").field("zoom", v.zoom).field("x", v.x).field("y", v.y);
}
void put(std::string& out, const Padding& v) {
    Record(out, "Padding")
        .field("top", v.top)
        .field("right", v.right)
        .field("bottom", v.bottom)
        .field("left", v.left);
}

} // namespace

template <class T> void append_debug(std::string& out, const AttrExpr<T>& attr) {
    if (!attr.expr) {
        out += "AttrExpr(None)";
        return;
    }
    out += "AttrExpr(Some(";
    values::append_debug(out, *attr.expr);
    out += "))";
}

template void append_debug(std::string&, const AttrExpr<double>&);
template void append_debug(std::string&, const AttrExpr<SharedText>&);
template void append_debug(std::string&, const AttrExpr<values::Color>&);
template void append_debug(std::string&, const AttrExpr<values::Paint>&);
template void append_debug(std::string&, const AttrExpr<bool>&);

void append_debug(std::string& out, const std::vector<NodeId>& ids) {
    out += basictypes::debug_list(ids);
}

void append_debug(std::string& out, const Layout& layout) {
    std::visit(
        [&](const auto& l) {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, Layout::Center>)
                out += "Center";
            else if constexpr (std::is_same_v<L, Layout::Grid>)
                Record(out, "Grid")
                    .field("cols", l.cols)
                    .field("gap_x", l.gap_x)
                    .field("gap_y", l.gap_y)
                    .field("reserve", l.reserve);
            else
                Record(out, std::is_same_v<L, Layout::Column> ? "Column" : "Row")
                    .field("gap", l.gap)
                    .field("align", l.align)
                    .field("reserve", l.reserve);
        },
        layout.value);
}

void append_debug(std::string& out, const NodeKind& kind) {
    using K = NodeKind;
    visit_kind(
        [&](const auto& k) {
            using V = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<V, K::Group>)
                Record(out, "Group")
                    .field("node_box", k.node_box)
                    .field("alpha", k.alpha)
                    .field("clip_x", k.clip_x)
                    .field("clip_y", k.clip_y)
                    .field("clip_w", k.clip_w)
                    .field("clip_h", k.clip_h)
                    .field("padding", k.padding)
                    .field("layout", k.layout)
                    .field("camera", k.camera)
                    .field("children", k.children);
            else if constexpr (std::is_same_v<V, K::Rect>)
                Record(out, "Rect")
                    .field("node_box", k.node_box)
                    .field("style", k.style)
                    .field("radius", k.radius);
            else if constexpr (std::is_same_v<V, K::Ellipse>)
                Record(out, "Ellipse").field("node_box", k.node_box).field("style", k.style);
            else if constexpr (std::is_same_v<V, K::Path>)
                Record(out, "Path")
                    .field("style", k.style)
                    .field("z_level", k.z_level)
                    .field("crop_start", k.crop_start)
                    .field("crop_end", k.crop_end)
                    .field("children", k.children);
            else if constexpr (std::is_same_v<V, K::Text>)
                Record(out, "Text")
                    .field("node_box", k.node_box)
                    .field("keep_aspect", k.keep_aspect)
                    .field("wrap", k.wrap)
                    .field("text_align", k.text_align)
                    .field("text_style", k.text_style)
                    .field("underline_style", k.underline_style)
                    .field("strike_style", k.strike_style)
                    .field("sh_language", k.sh_language)
                    .field("sh_theme", k.sh_theme)
                    .field("reveal", k.reveal)
                    .field("children", k.children);
            else if constexpr (std::is_same_v<V, K::TextGroup>)
                Record(out, "TextGroup")
                    .field("node_box", k.node_box)
                    .field("text_style", k.text_style)
                    .field("underline_style", k.underline_style)
                    .field("strike_style", k.strike_style)
                    .field("text_align", k.text_align)
                    .field("children", k.children);
            else if constexpr (std::is_same_v<V, K::TextSpan>)
                Record(out, "TextSpan")
                    .field("node_box", k.node_box)
                    .field("text_style", k.text_style)
                    .field("underline_style", k.underline_style)
                    .field("strike_style", k.strike_style)
                    .field("text", k.text);
            else if constexpr (std::is_same_v<V, K::Move>)
                Record(out, "Move").field("position", k.position);
            else if constexpr (std::is_same_v<V, K::Line>)
                Record(out, "Line").field("position", k.position);
            else if constexpr (std::is_same_v<V, K::Cubic>)
                Record(out, "Cubic")
                    .field("position", k.position)
                    .field("c1_x", k.c1_x)
                    .field("c1_y", k.c1_y)
                    .field("c2_x", k.c2_x)
                    .field("c2_y", k.c2_y);
            else if constexpr (std::is_same_v<V, K::Close>)
                out += "Close";
            else if constexpr (std::is_same_v<V, K::Image>)
                Record(out, "Image")
                    .field("node_box", k.node_box)
                    .field("alpha", k.alpha)
                    .field("path", k.path)
                    .field("keep_aspect", k.keep_aspect)
                    .field("children", k.children);
            else
                Record(out, "Layer")
                    .field("node_box", k.node_box)
                    .field("alpha", k.alpha)
                    .field("layer_name", k.layer_name)
                    .field("children", k.children);
        },
        kind);
}

} // namespace engine::nodes
