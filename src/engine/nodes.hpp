#pragma once
// Node definitions as the document writes them (one flat record for every kind) and the runtime nodes
// built from them (kind data holding exactly the attributes of that kind).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/basictypes.hpp"
#include "engine/values.hpp"
#include "scene/scene.hpp"
#include "support/error.hpp"
#include "support/json_fields.hpp"
#include "support/json_reader.hpp"
#include "support/json_value.hpp"

namespace engine::nodes {

using basictypes::FrameId;
using basictypes::NodeId;
using values::SharedText;

// A node attribute: empty when its key was absent or null. The expression sits in its own allocation:
// most attributes of a node are unset, so an empty one costs a pointer, and a set one keeps its address
// (evaluation tells expressions apart by address) however the node is moved.
template <class T> struct AttrExpr { std::unique_ptr<values::Expr<T>> expr; };

using Number = AttrExpr<double>;

struct Position {
    Number x;
    Number y;
};

struct Size {
    Number width;
    Number height;
};

struct NodeBox {
    Position position;
    Size size;
    Number z_level;
    Number rotation;
    Number pivot_x;
    Number pivot_y;
    Number scale_x;
    Number scale_y;
};

struct Style {
    AttrExpr<values::Paint> fill_color;
    AttrExpr<values::Color> stroke_color;
    Number stroke_width;
    Number alpha;
    Number dash_on;
    Number dash_off;
    Number dash_offset;
};

struct TextStyle {
    AttrExpr<values::Paint> fill_color;
    AttrExpr<values::Color> stroke_color;
    Number stroke_width;
    Number alpha;
    AttrExpr<SharedText> font;
    Number font_size;
    Number font_weight;
    AttrExpr<bool> italic;
    Number underline;
    Number strike;
};

// An underline or a strike-through line.
struct DecorationStyle {
    AttrExpr<values::Paint> color;
    Number width;
    Number offset;
};

struct Camera {
    Number zoom;
    Number x;
    Number y;
};

struct Padding {
    Number top;
    Number right;
    Number bottom;
    Number left;
};

// How a group places its children. Its expressions are always present.
struct Layout {
    struct Center {};
    struct Column {
        values::FloatExpr gap;
        values::FloatExpr align;
        bool reserve;
    };
    struct Row {
        values::FloatExpr gap;
        values::FloatExpr align;
        bool reserve;
    };
    struct Grid {
        std::uint32_t cols;
        values::FloatExpr gap_x;
        values::FloatExpr gap_y;
        bool reserve;
    };
    std::variant<Center, Column, Row, Grid> value;
};

enum class Kind {
    Group,
    Rect,
    Ellipse,
    Path,
    Text,
    TextGroup,
    TextSpan,
    Move,
    Line,
    Cubic,
    Close,
    Image,
    Layer
};

// The kind data of a runtime node, one variant per kind in Kind order.
struct NodeKind {
    struct Group {
        NodeBox node_box;
        Number alpha;
        Number clip_x;
        Number clip_y;
        Number clip_w;
        Number clip_h;
        Padding padding;
        Layout layout;
        Camera camera;
        std::vector<NodeId> children;
    };
    struct Rect {
        NodeBox node_box;
        Style style;
        Number radius;
    };
    struct Ellipse {
        NodeBox node_box;
        Style style;
    };
    struct Path {
        Style style;
        Number z_level;
        Number crop_start;
        Number crop_end;
        std::vector<NodeId> children;
    };
    struct Text {
        NodeBox node_box;
        AttrExpr<bool> keep_aspect;
        Number wrap;
        std::optional<renderer_core::scene::TextAlign> text_align;
        TextStyle text_style;
        DecorationStyle underline_style;
        DecorationStyle strike_style;
        std::optional<SharedText> sh_language;
        std::optional<SharedText> sh_theme;
        Number reveal;
        std::vector<NodeId> children;
    };
    struct TextGroup {
        NodeBox node_box;
        TextStyle text_style;
        DecorationStyle underline_style;
        DecorationStyle strike_style;
        std::optional<renderer_core::scene::TextAlign> text_align;
        std::vector<NodeId> children;
    };
    struct TextSpan {
        NodeBox node_box;
        TextStyle text_style;
        DecorationStyle underline_style;
        DecorationStyle strike_style;
        AttrExpr<SharedText> text;
    };
    struct Move {
        Position position;
    };
    struct Line {
        Position position;
    };
    struct Cubic {
        Position position;
        Number c1_x;
        Number c1_y;
        Number c2_x;
        Number c2_y;
    };
    struct Close {};
    struct Image {
        NodeBox node_box;
        Number alpha;
        AttrExpr<SharedText> path;
        AttrExpr<bool> keep_aspect;
        std::vector<NodeId> children;
    };
    struct Layer {
        NodeBox node_box;
        Number alpha;
        SharedText layer_name;
        std::vector<NodeId> children;
    };
    // The kinds with many attributes sit in their own allocation, so that a node of any kind costs about
    // what a shape does: a scene's nodes are most of the memory a read document takes.
    template <class K>
    static constexpr bool boxed = std::is_same_v<K, Group> || std::is_same_v<K, Text> ||
                                  std::is_same_v<K, TextGroup> || std::is_same_v<K, TextSpan>;
    template <class K> using Slot = std::conditional_t<boxed<K>, values::Box<K>, K>;
    using Value = std::variant<Slot<Group>, Rect, Ellipse, Path, Slot<Text>, Slot<TextGroup>, Slot<TextSpan>,
                               Move, Line, Cubic, Close, Image, Layer>;
    Value value;

    NodeKind() : value(Close{}) {}
    template <class K>
    requires std::is_constructible_v<Value, Slot<K>> NodeKind(K kind) {
        if constexpr (boxed<K>)
            value = std::make_unique<K>(std::move(kind));
        else
            value = std::move(kind);
    }

    // The kind data when the node is of kind K, else null.
    template <class K> const K* get_if() const {
        const auto* slot = std::get_if<Slot<K>>(&value);
        if constexpr (boxed<K>)
            return slot ? slot->get() : nullptr;
        else
            return slot;
    }
    template <class K> bool holds() const { return std::holds_alternative<Slot<K>>(value); }
    // The kind data of a node known to be of kind K.
    template <class K> const K& get() const {
        if constexpr (boxed<K>)
            return *std::get<Slot<K>>(value);
        else
            return std::get<K>(value);
    }

    // The children list of the kinds that own children (group, path, text, tline, image, layer), else null.
    const std::vector<NodeId>* children() const;
};

// std::visit over a node's kind data, boxed kinds unboxed.
template <class F> decltype(auto) visit_kind(F&& visitor, const NodeKind& kind) {
    return std::visit(
        [&](const auto& slot) -> decltype(auto) {
            if constexpr (requires {
                              slot.get();
                              *slot;
                          })
                return visitor(*slot);
            else
                return visitor(slot);
        },
        kind.value);
}

// One node as the document writes it: every key of every kind, all optional. Unset attributes stay empty.
struct NodeDef {
    Kind kind = Kind::Group;
    std::optional<FrameId> start;
    std::optional<FrameId> end;
    Number x, y, w, h;
    Number alpha;
    Number rotation;
    Number pivot_x, pivot_y;
    Number scale_x, scale_y;
    Number z;
    Number clip_x, clip_y, clip_w, clip_h;
    Number camera_zoom, camera_x, camera_y;
    Number padding_top, padding_right, padding_bottom, padding_left;
    AttrExpr<values::Paint> fill;
    AttrExpr<values::Color> stroke;
    Number stroke_width;
    Number dash_on, dash_off, dash_offset;
    Number radius;
    Number crop_start, crop_end;
    Number c1_x, c1_y, c2_x, c2_y;
    AttrExpr<SharedText> font;
    Number font_size;
    Number font_weight;
    AttrExpr<bool> italic;
    Number underline;
    AttrExpr<values::Paint> underline_color;
    Number underline_width, underline_offset;
    Number strike;
    AttrExpr<values::Paint> strike_color;
    Number strike_width, strike_offset;
    AttrExpr<SharedText> text;
    std::optional<SharedText> sh_language;
    std::optional<SharedText> sh_theme;
    Number wrap;
    std::optional<renderer_core::scene::TextAlign> text_align;
    Number reveal;
    AttrExpr<SharedText> file;
    AttrExpr<bool> keep_aspect;
    std::optional<SharedText> layer_name;
    std::optional<Layout> layout;
    std::vector<NodeId> children;
    std::optional<support::json::Value> info; // absent for a JSON null
};

// A runtime node of a scene, immutable once the scene is read.
struct Node {
    NodeKind kind;
    std::optional<NodeId> parent; // set by the scene reader from the children lists
    // Where the node first stands in its parent's children list (0 without a parent).
    std::uint32_t position = 0;
    FrameId start;
    std::optional<FrameId> end;
    NodeId id;

    // Moves the attributes that the definition's kind reads into the kind data and drops the others. A
    // group needs a layout and a layer a layer name. `info` is not looked at. The scene reader calls it as
    // soon as a definition is read and keeps the error for validation.
    static support::Result<Node> from_def(NodeDef&& def, NodeId id);

    // Whether the node exists at a scene-local frame: start <= frame < end.
    bool visible_at(FrameId frame) const { return start <= frame && (!end || frame < *end); }
};

// Readers of the document's forms. A node definition is an object (unknown keys refused) or an array of
// values in key order; a layout is internally tagged by "kind" (object) or its first value (array).
support::Result<NodeDef> read_node_def(support::json::Reader& r);
support::Result<Kind> read_kind(support::json::Reader& r);
support::Result<Layout> read_layout(support::json::Reader& r);
// "left", "center", "right" or "justify".
support::Result<renderer_core::scene::TextAlign> read_text_align(support::json::Reader& r);

// Debug texts, as error messages embed them.
void append_debug(std::string& out, const NodeKind& kind);
void append_debug(std::string& out, const Layout& layout);
void append_debug(std::string& out, const std::vector<NodeId>& ids); // [NodeId(0), NodeId(1)]
template <class T> void append_debug(std::string& out, const AttrExpr<T>& attr);

} // namespace engine::nodes

// The document's values as members of records read by field tables. An attribute's null leaves it empty.
template <class T> struct support::json::FieldReader<engine::values::Expr<T>> {
    static support::Result<engine::values::Expr<T>> read(Reader& r) {
        return engine::values::read_expr<T>(r);
    }
};
template <class T> struct support::json::FieldReader<engine::nodes::AttrExpr<T>> {
    static support::Result<engine::nodes::AttrExpr<T>> read(Reader& r) {
        if (PW_TRY(r.read_null()))
            return engine::nodes::AttrExpr<T>{};
        return engine::nodes::AttrExpr<T>{
            std::make_unique<engine::values::Expr<T>>(PW_TRY(engine::values::read_expr<T>(r)))};
    }
};
template <> struct support::json::FieldReader<engine::basictypes::NodeId> {
    static support::Result<engine::basictypes::NodeId> read(Reader& r) {
        return engine::basictypes::read_node_id(r);
    }
};
template <> struct support::json::FieldReader<engine::basictypes::FrameId> {
    static support::Result<engine::basictypes::FrameId> read(Reader& r) {
        return engine::basictypes::read_frame_id(r);
    }
};
template <> struct support::json::FieldReader<engine::values::SharedText> {
    static support::Result<engine::values::SharedText> read(Reader& r) {
        return std::make_shared<const std::string>(PW_TRY(r.read_string("a string")));
    }
};
template <> struct support::json::FieldReader<engine::nodes::Kind> {
    static support::Result<engine::nodes::Kind> read(Reader& r) { return engine::nodes::read_kind(r); }
};
template <> struct support::json::FieldReader<engine::nodes::Layout> {
    static support::Result<engine::nodes::Layout> read(Reader& r) { return engine::nodes::read_layout(r); }
};
template <> struct support::json::FieldReader<renderer_core::scene::TextAlign> {
    static support::Result<renderer_core::scene::TextAlign> read(Reader& r) {
        return engine::nodes::read_text_align(r);
    }
};

template <> struct fmt::formatter<engine::nodes::NodeKind> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const engine::nodes::NodeKind& kind, fmt::format_context& ctx) const {
        std::string out;
        engine::nodes::append_debug(out, kind);
        return std::copy(out.begin(), out.end(), ctx.out());
    }
};
