/*
 * Writes node kinds, layouts, attribute expressions and id lists as readable text, appended to a
 * string the caller owns. The append_debug functions pick a name and a member list, Record writes
 * the braces and separators, and the put overloads print each member by its type. A put overload
 * prints its value directly, opens a nested Record, or goes back to append_debug, so nested values
 * come out depth first in the same string.
 */
#include "engine/nodes.hpp"

#include <iterator>

#include <fmt/format.h>

#include "support/debug_text.hpp"

namespace engine::nodes {

namespace {

// These overloads must be visible before Record::field is defined. Its call to put depends on a
// template argument: ordinary lookup sees just the declarations above it, and argument-dependent
// lookup does not search this unnamed namespace. Their bodies need Record and the field macros, so
// they follow further down. A new record type needs the same split.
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
// A raw pointer would convert to bool and be printed here as "true" or "false", so pointer-like
// members need an overload of their own.
void put(std::string& out, bool v) {
    out += v ? "true" : "false";
}
// An int or double argument fits this overload and the bool one equally well, so such a call is
// ambiguous and does not compile.
void put(std::string& out, std::uint32_t v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
// The pointer is dereferenced without a test, so it must point to a string. A text that may be
// absent belongs in the optional overload below.
void put(std::string& out, const SharedText& v) {
    support::debug_text::append_quoted(out, *v);
}

// Absent and empty text stay distinct: the first prints None, the second Some(...) around the
// quoted empty text.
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
    // The opening is written at once and the closing brace by the destructor. The uses here are
    // temporaries, so the brace comes at the end of the full expression, after the chained field
    // calls; a named Record would close only when its scope ends.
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
        // A nested record opens and closes within this call, which gives NodeBox { position:
        // Position { x: ..., y: ... }, size: ... } without a temporary string.
        put(out_, value);
        return *this;
    }
    ~Record() { out_ += " }"; }

private:
    std::string& out_;
    bool first_ = true;
};

// Turns (v, a, b) into .field("a", v.a).field("b", v.b): the debug texts name each member as it is
// declared, so a member is written once and its name cannot drift from it.
#define PW_RECORD_PARENS_ ()
// Each rescan of the argument lets one postponed step run. The nesting gives at least sixteen
// rescans, and the longest member list here has eleven names. A list too long for the rescans
// would leave PW_RECORD_AGAIN_ in the output and fail to compile.
#define PW_RECORD_EXPAND_(...)                                                                               \
    PW_RECORD_EXPAND2_(PW_RECORD_EXPAND2_(PW_RECORD_EXPAND2_(PW_RECORD_EXPAND2_(__VA_ARGS__))))
#define PW_RECORD_EXPAND2_(...)                                                                              \
    PW_RECORD_EXPAND1_(PW_RECORD_EXPAND1_(PW_RECORD_EXPAND1_(PW_RECORD_EXPAND1_(__VA_ARGS__))))
#define PW_RECORD_EXPAND1_(...) __VA_ARGS__
#define PW_RECORD_FIELDS_(v, ...) __VA_OPT__(PW_RECORD_EXPAND_(PW_RECORD_STEP_(v, __VA_ARGS__)))
// For (v, x, y) this yields .field("x", v.x) followed by PW_RECORD_AGAIN_ () (v, y). The
// preprocessor will not expand a macro inside its own expansion, so the next step is named
// indirectly and its parentheses are held back until the following rescan. __VA_OPT__ drops the
// tail after the last member.
#define PW_RECORD_STEP_(v, member, ...)                                                                      \
    .field(#member, v.member) __VA_OPT__(PW_RECORD_AGAIN_ PW_RECORD_PARENS_(v, __VA_ARGS__))
#define PW_RECORD_AGAIN_() PW_RECORD_STEP_

// Members print in the order they are listed in the macro call, so reordering that list changes
// the text.
void put(std::string& out, const Position& v) {
    Record(out, "Position") PW_RECORD_FIELDS_(v, x, y);
}
void put(std::string& out, const Size& v) {
    Record(out, "Size") PW_RECORD_FIELDS_(v, width, height);
}
void put(std::string& out, const NodeBox& v) {
    Record(out, "NodeBox")
        PW_RECORD_FIELDS_(v, position, size, z_level, rotation, pivot_x, pivot_y, scale_x, scale_y);
}
void put(std::string& out, const Style& v) {
    Record(out, "Style")
        PW_RECORD_FIELDS_(v, fill_color, stroke_color, stroke_width, alpha, dash_on, dash_off, dash_offset);
}
void put(std::string& out, const TextStyle& v) {
    Record(out, "TextStyle") PW_RECORD_FIELDS_(v, fill_color, stroke_color, stroke_width, alpha, font,
                                               font_size, font_weight, italic, underline, strike);
}
void put(std::string& out, const DecorationStyle& v) {
    Record(out, "DecorationStyle") PW_RECORD_FIELDS_(v, color, width, offset);
}
void put(std::string& out, const Camera& v) {
    Record(out, "Camera") PW_RECORD_FIELDS_(v, zoom, x, y);
}
void put(std::string& out, const Padding& v) {
    Record(out, "Padding") PW_RECORD_FIELDS_(v, top, right, bottom, left);
}

} // namespace

// The None form tells an attribute with no expression from one whose expression is a constant.
template <class T> void append_debug(std::string& out, const AttrExpr<T>& attr) {
    if (!attr.expr) {
        out += "AttrExpr(None)";
        return;
    }
    out += "AttrExpr(Some(";
    values::append_debug(out, *attr.expr);
    out += "))";
}

// The template's body is in this file, so other files link against these instantiations. Using
// another value type elsewhere needs a line here.
template void append_debug(std::string&, const AttrExpr<double>&);
template void append_debug(std::string&, const AttrExpr<SharedText>&);
template void append_debug(std::string&, const AttrExpr<values::Color>&);
template void append_debug(std::string&, const AttrExpr<values::Paint>&);
template void append_debug(std::string&, const AttrExpr<bool>&);

void append_debug(std::string& out, const std::vector<NodeId>& ids) {
    out += basictypes::debug_list(ids);
}

// Center has no members to print and appears as a bare name without braces. The last branch serves
// both Column and Row, which share their member names; a new alternative with those same members
// would be printed as "Row" unless it gets its own branch.
void append_debug(std::string& out, const Layout& layout) {
    std::visit(
        [&](const auto& l) {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, Layout::Center>)
                out += "Center";
            else if constexpr (std::is_same_v<L, Layout::Grid>)
                Record(out, "Grid") PW_RECORD_FIELDS_(l, cols, gap_x, gap_y, reserve);
            else
                Record(out, std::is_same_v<L, Layout::Column> ? "Column" : "Row")
                    PW_RECORD_FIELDS_(l, gap, align, reserve);
        },
        layout.value);
}

void append_debug(std::string& out, const NodeKind& kind) {
    using K = NodeKind;
    // Branches not taken are discarded at compile time, so each may name members that just its own
    // kind has. The final else stands for Layer: a new kind without a branch ends up there, and
    // compiles only if it has all the members listed. Children are printed as ids, so the text
    // does not descend into child nodes.
    visit_kind(
        [&](const auto& k) {
            using V = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<V, K::Group>)
                Record(out, "Group") PW_RECORD_FIELDS_(k, node_box, alpha, clip_x, clip_y, clip_w, clip_h,
                                                       padding, layout, camera, children);
            else if constexpr (std::is_same_v<V, K::Rect>)
                Record(out, "Rect") PW_RECORD_FIELDS_(k, node_box, style, radius);
            else if constexpr (std::is_same_v<V, K::Ellipse>)
                Record(out, "Ellipse") PW_RECORD_FIELDS_(k, node_box, style);
            else if constexpr (std::is_same_v<V, K::Path>)
                Record(out, "Path") PW_RECORD_FIELDS_(k, style, z_level, crop_start, crop_end, children);
            else if constexpr (std::is_same_v<V, K::Text>)
                Record(out, "Text")
                    PW_RECORD_FIELDS_(k, node_box, keep_aspect, wrap, text_align, text_style, underline_style,
                                      strike_style, sh_language, sh_theme, reveal, children);
            else if constexpr (std::is_same_v<V, K::TextGroup>)
                Record(out, "TextGroup") PW_RECORD_FIELDS_(k, node_box, text_style, underline_style,
                                                           strike_style, text_align, children);
            else if constexpr (std::is_same_v<V, K::TextSpan>)
                Record(out, "TextSpan")
                    PW_RECORD_FIELDS_(k, node_box, text_style, underline_style, strike_style, text);
            else if constexpr (std::is_same_v<V, K::Move>)
                Record(out, "Move") PW_RECORD_FIELDS_(k, position);
            else if constexpr (std::is_same_v<V, K::Line>)
                Record(out, "Line") PW_RECORD_FIELDS_(k, position);
            else if constexpr (std::is_same_v<V, K::Cubic>)
                Record(out, "Cubic") PW_RECORD_FIELDS_(k, position, c1_x, c1_y, c2_x, c2_y);
            else if constexpr (std::is_same_v<V, K::Close>)
                out += "Close";
            else if constexpr (std::is_same_v<V, K::Image>)
                Record(out, "Image") PW_RECORD_FIELDS_(k, node_box, alpha, path, keep_aspect, children);
            else
                Record(out, "Layer") PW_RECORD_FIELDS_(k, node_box, alpha, layer_name, children);
        },
        kind);
}

} // namespace engine::nodes
