#pragma once
// The scene tree: one evaluated frame as plain data, every attribute resolved, ready for the back ends
// and the JSON writer. Field order is the written order of the JSON form and must not change.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "scene/color.hpp"
#include "scene/transform.hpp"
#include "support/error.hpp"

namespace renderer_core::scene {

using color::Color;
using transform::AffineTransform;

// Immutable texts, shared (never copied) when a tree is cloned. Never null in a built tree.
using SharedString = std::shared_ptr<const std::string>;
// The image cache's list of layer names, shared with it.
using SharedStringList = std::shared_ptr<const std::vector<std::string>>;

inline SharedString make_shared_string(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// Equal texts, wherever they are held. Records that hold a shared text directly have no equality: a
// member-wise comparison would compare addresses.
inline bool same_text(const SharedString& a, const SharedString& b) {
    return a == b || (a && b && *a == *b);
}

// A heap box with value semantics: copying the box copies what it holds. Empty means absent.
template <class T> class CopyBox {
public:
    CopyBox() = default;
    CopyBox(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    CopyBox(const CopyBox& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    CopyBox(CopyBox&&) noexcept = default;
    CopyBox& operator=(const CopyBox& other) {
        if (this != &other)
            ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    CopyBox& operator=(CopyBox&&) noexcept = default;

    explicit operator bool() const { return ptr_ != nullptr; }
    const T& operator*() const { return *ptr_; }
    T& operator*() { return *ptr_; }
    const T* operator->() const { return ptr_.get(); }
    T* operator->() { return ptr_.get(); }
    const T* get() const { return ptr_.get(); }
    void reset() { ptr_.reset(); }

private:
    std::unique_ptr<T> ptr_;
};

// A heap box that holds a value, with value semantics: copying the box copies what it holds. Only a box
// moved from is empty, and may then only be assigned to or destroyed.
template <class T> class ValueBox {
public:
    ValueBox() : ptr_(std::make_unique<T>()) {}
    ValueBox(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    ValueBox(const ValueBox& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
    ValueBox(ValueBox&&) noexcept = default;
    ValueBox& operator=(const ValueBox& other) {
        if (this != &other)
            ptr_ = std::make_unique<T>(*other.ptr_);
        return *this;
    }
    ValueBox& operator=(ValueBox&&) noexcept = default;

    const T& operator*() const { return *ptr_; }
    T& operator*() { return *ptr_; }
    const T* operator->() const { return ptr_.get(); }
    T* operator->() { return ptr_.get(); }

private:
    std::unique_ptr<T> ptr_;
};

struct GradientStop {
    double offset = 0; // position 0..1 along the gradient line
    Color color;

    friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

struct LinearGradient {
    std::vector<GradientStop> stops;
    double angle = 0; // degrees, orients the gradient line

    friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

// Index 0 is the solid colour, index 1 the linear gradient.
using Paint = std::variant<Color, LinearGradient>;

// A resolved value with a flag: set on this very element, or taken from an enclosing element or a
// default. Both states carry the value, so consumers never look at ancestors; only the JSON writer (which
// writes set values only) and syntax highlighting (which colours only inherited fills) read the flag.
template <class T> struct Inheritable {
    enum class State : std::uint8_t { Value, Inherited };

    T value{};
    State state = State::Inherited;

    static Inheritable set(T v) { return {std::move(v), State::Value}; }
    static Inheritable inherited(T v) { return {std::move(v), State::Inherited}; }

    bool is_set() const { return state == State::Value; }

    friend bool operator==(const Inheritable& a, const Inheritable& b) {
        if (a.state != b.state)
            return false;
        if constexpr (std::is_same_v<T, SharedString>)
            return same_text(a.value, b.value);
        else
            return a.value == b.value;
    }
};

enum class TextAlign : std::uint8_t { Left, Center, Right, Justify };

// Indexed by the enum's value.
inline constexpr std::array<std::string_view, 4> text_align_json_names = {"left", "center", "right",
                                                                          "justify"};
inline constexpr std::array<std::string_view, 4> text_align_debug_names = {"Left", "Center", "Right",
                                                                           "Justify"};

inline std::string_view json_name(TextAlign align) {
    return text_align_json_names[static_cast<int>(align)];
}
inline std::string_view debug_name(TextAlign align) {
    return text_align_debug_names[static_cast<int>(align)];
}

// The point (camera_x, camera_y) of the content is shown at the centre of the box, magnified by
// camera_zoom.
struct Camera {
    double camera_zoom = 1;
    double camera_x = 0;
    double camera_y = 0;

    friend bool operator==(const Camera&, const Camera&) = default;
};

// A box point goes to the parent by: subtract the pivot, scale, rotate (degrees, clockwise on screen),
// then add (x + pivot_x, y + pivot_y).
struct NodeBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    Inheritable<double> z_level;
    double scale_x = 1;
    double scale_y = 1;
    double rotation = 0;
    double pivot_x = 0; // relative to (x, y), in unscaled box units
    double pivot_y = 0;

    friend bool operator==(const NodeBox&, const NodeBox&) = default;
};

struct Dash {
    double on = 0;
    double off = 0;

    friend bool operator==(const Dash&, const Dash&) = default;
};

struct Style {
    Paint fill_color;
    Color stroke_color;
    double stroke_width = 0;
    double alpha = 1;
    std::optional<Dash> dash; // absent for a solid stroke
    double dash_offset = 0;

    friend bool operator==(const Style&, const Style&) = default;
};

struct TextStyle {
    Inheritable<Paint> fill_color;
    Inheritable<Color> stroke_color;
    Inheritable<double> stroke_width;
    Inheritable<double> alpha;
    Inheritable<SharedString> font_family;
    Inheritable<double> font_size;
    Inheritable<double> font_weight;
    Inheritable<bool> italic;
    Inheritable<double> underline; // fraction of each span's width
    Inheritable<double> strike;

    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// The underline and strike-through overrides of a text node, line or span; an absent value keeps the
// default (the font's metrics, the fill colour).
struct TextDecoration {
    std::optional<Paint> underline_color;
    std::optional<double> underline_width;
    std::optional<double> underline_offset;
    std::optional<Paint> strike_color;
    std::optional<double> strike_width;
    std::optional<double> strike_offset;

    friend bool operator==(const TextDecoration&, const TextDecoration&) = default;
};

// Rarely set fields of a text node; an absent box means reveal 1 and no decoration overrides.
struct TextNodeUncommon {
    double reveal = 1; // fraction of all the node's glyphs, over all lines, that are drawn
    TextDecoration decoration;

    friend bool operator==(const TextNodeUncommon&, const TextNodeUncommon&) = default;
};

struct TextLine;
struct TextSpan;
// A child of a text node or of a text line: a line ("tline") or a run of text ("tspan").
using TextChild = std::variant<TextLine, TextSpan>;

struct TextLine {
    std::uint64_t id = 0;
    TextStyle text_style;
    std::optional<TextAlign> text_align; // overrides the node's alignment for this line
    TextDecoration decoration;
    std::vector<TextChild> children;
};

struct RunOffset {
    float x = 0;
    float y = 0;

    friend bool operator==(const RunOffset&, const RunOffset&) = default;
};

struct TextSpan {
    std::uint64_t id = 0;
    SharedString text;
    TextStyle text_style;
    std::optional<RunOffset> override_offset; // displacement set by explicit positions
    std::optional<AffineTransform> override_transform;
    TextDecoration decoration;
};

// Path commands, in the coordinates of the path node's parent.
struct MoveCommand {
    std::uint64_t id = 0;
    double x = 0;
    double y = 0;

    friend bool operator==(const MoveCommand&, const MoveCommand&) = default;
};

struct LineCommand {
    std::uint64_t id = 0;
    double x = 0;
    double y = 0;

    friend bool operator==(const LineCommand&, const LineCommand&) = default;
};

// (c1_x, c1_y) is relative to the segment's start point, (c2_x, c2_y) to its end point (x, y).
struct CubicCommand {
    std::uint64_t id = 0;
    double x = 0;
    double y = 0;
    double c1_x = 0;
    double c1_y = 0;
    double c2_x = 0;
    double c2_y = 0;

    friend bool operator==(const CubicCommand&, const CubicCommand&) = default;
};

struct CloseCommand {
    std::uint64_t id = 0;

    friend bool operator==(const CloseCommand&, const CloseCommand&) = default;
};

using PathCommand = std::variant<MoveCommand, LineCommand, CubicCommand, CloseCommand>;

// Override of one image layer, matched by name. The back ends apply only alpha and the box's x, y; the
// other box fields are carried for the editor. z_level repeats the box's z_level.
struct ImageLayer {
    std::uint64_t id = 0;
    SharedString layer_name;
    NodeBox node_box;
    double alpha = 1;
    Inheritable<double> z_level;
};

struct Node;

// The deepest that groups nest in a scene tree: frame evaluation builds no deeper tree (its nesting limit,
// engine::eval::EvalCtx::max_depth, is this bound), and drawing leaves out groups nested deeper.
inline constexpr int max_group_depth = 12000;

struct GroupNode {
    NodeBox node_box;
    double alpha = 1;
    // Clip rectangle as fractions of the box.
    double clip_x = 0;
    double clip_y = 0;
    double clip_w = 1;
    double clip_h = 1;
    bool clip_enabled = false;
    Camera camera;
    std::vector<Node> children;
};

struct RectNode {
    NodeBox node_box;
    Style style;
    double radius = 0;

    friend bool operator==(const RectNode&, const RectNode&) = default;
};

struct EllipseNode {
    NodeBox node_box;
    Style style;

    friend bool operator==(const EllipseNode&, const EllipseNode&) = default;
};

// A path has no box, so it carries its own z value.
struct PathNode {
    Style style;
    Inheritable<double> z_level;
    double crop_start = 0; // fractions of the path's length
    double crop_end = 1;
    std::vector<PathCommand> children;

    friend bool operator==(const PathNode&, const PathNode&) = default;
};

struct TextNode {
    NodeBox node_box;
    bool keep_aspect = false;
    std::optional<double> wrap; // line width in the text's own layout units; absent: no wrapping
    TextAlign text_align = TextAlign::Left;
    // Boxed: it is as large as all the other fields together, and every scene node takes the size of the
    // largest kind, so a tree of many shapes would pay for it in every node.
    ValueBox<TextStyle> text_style;
    std::optional<SharedString> sh_language; // absent: no highlighting
    std::optional<SharedString> sh_theme;    // absent: the back ends' default theme
    CopyBox<TextNodeUncommon> uncommon;
    std::vector<TextChild> children; // the lines
};

struct ImageNode {
    NodeBox node_box;
    double alpha = 1;
    SharedString path; // as the document gives it
    bool keep_aspect = false;
    std::vector<ImageLayer> layers;
    std::vector<SharedString> hidden_layers; // layers not drawn at this frame
    SharedStringList all_svg_layers;         // as the image cache reports them
};

using SceneNodeKind = std::variant<GroupNode, RectNode, EllipseNode, PathNode, TextNode, ImageNode>;

struct Node {
    std::uint64_t id = 0; // the document's node id, zero-extended
    SceneNodeKind kind;
};

struct Scene {
    double width = 0;
    double height = 0;
    Color fill_color; // painted over the whole canvas first
    Camera camera;
    std::vector<Node> children;

    // Scene tree JSON appended to the editor service's buffer. Fails only when the buffer cannot grow,
    // which may leave a partial text behind.
    support::Status serialize(std::string& out) const;
    // The same bytes appended to a byte vector, for the command line's frame files.
    void serialize_to_vec(std::vector<std::uint8_t>& out) const;
};

} // namespace renderer_core::scene
