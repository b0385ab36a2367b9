#pragma once
// Attribute expressions: constants, number and paint operations, and keyframe tracks, for the five value
// types of the animation document (number, text, colour, paint, bool). Plain data, immutable once read.
//
// Expressions are identified by address during evaluation (the self-reference guard), so every operand and
// keyframe value lives behind a heap box or in a node-based container and never moves after loading.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/avalue.hpp"
#include "engine/basictypes.hpp"
#include "scene/color.hpp"
#include "support/error.hpp"
#include "support/json_reader.hpp"

namespace engine::values {

using basictypes::NodeId;

// Immutable text shared between the model and the scene trees built from it.
using SharedText = std::shared_ptr<const std::string>;

template <class T> using Box = std::unique_ptr<T>;

// The document's colour: straight RGBA, nominally 0..1 per channel.
struct Color {
    renderer_core::color::Color color;
};

struct Paint {
    struct Solid {
        Color color;
    };
    struct LinearGradient {
        std::vector<std::pair<double, Color>> stops; // (offset, colour), in the order given
        double angle;                                // degrees
    };
    std::variant<Solid, LinearGradient> value;
};

template <class T> struct Expr;
using FloatExpr = Expr<double>;

struct FloatParamsPair;
struct CallParamsMap;
struct CallParamsPathPoint;

// The number operations, in tag order.
struct FloatCall {
    // Reads the operands of the op `name` from the rest of an ["op", ...] array, up to its closing bracket.
    static support::Result<FloatCall> parse_seq(std::string_view name, support::json::Reader& r);

    struct MapX {
        Box<CallParamsMap> params;
    };
    struct MapY {
        Box<CallParamsMap> params;
    };
    struct Add {
        Box<FloatParamsPair> params;
    };
    struct Sub {
        Box<FloatParamsPair> params;
    };
    struct Mul {
        Box<FloatParamsPair> params;
    };
    struct Div {
        Box<FloatParamsPair> params;
    };
    struct Norm {
        Box<FloatParamsPair> params;
    };
    struct Max {
        Box<FloatParamsPair> params;
    };
    struct AutoWidth {
        NodeId node;
    };
    struct AutoHeight {
        NodeId node;
    };
    struct AutoX {
        NodeId node;
    };
    struct AutoY {
        NodeId node;
    };
    struct PathLength {
        NodeId node;
    };
    struct PathX {
        Box<CallParamsPathPoint> params;
    };
    struct PathY {
        Box<CallParamsPathPoint> params;
    };
    std::variant<MapX, MapY, Add, Sub, Mul, Div, Norm, Max, AutoWidth, AutoHeight, AutoX, AutoY, PathLength,
                 PathX, PathY>
        op;
};

// The paint operations: only "gradient", with its stops and angle.
struct PaintCall {
    static support::Result<PaintCall> parse_seq(std::string_view name, support::json::Reader& r);
    using GradientParams = std::pair<std::vector<std::pair<double, Color>>, double>;
    struct Gradient {
        Box<GradientParams> params;
    };
    std::variant<Gradient> op;
};

// The op set of text, colour and bool expressions: it has no operations, so no value of it exists.
struct NoCall {
    NoCall() = delete;
    // Always fails: text, colour and bool expressions have no operations.
    static support::Result<NoCall> parse_seq(std::string_view name, support::json::Reader& r);
};

template <class T> struct OpSetOf { using type = NoCall; };
template <> struct OpSetOf<double> { using type = FloatCall; };
template <> struct OpSetOf<Paint> { using type = PaintCall; };
template <class T> using OpSet = typename OpSetOf<T>::type;

template <class T> struct Expr {
    struct Const {
        T value;
    };
    struct Call {
        OpSet<T> op;
    };
    struct AnimValue {
        Box<avalue::AnimatedValue<T>> track;
    };
    std::variant<Const, Call, AnimValue> form;
};

struct FloatParamsPair {
    FloatExpr a;
    FloatExpr b;
};

struct CallParamsMap {
    NodeId source;
    NodeId target;
    FloatExpr x;
    FloatExpr y;
};

struct CallParamsPathPoint {
    NodeId node;
    FloatExpr t;
};

using TextExpr = Expr<SharedText>;
using ColorExpr = Expr<Color>;
using PaintExpr = Expr<Paint>;
using BoolExpr = Expr<bool>;

// Reads an expression of value type T (double, SharedText, Color, Paint, bool) from the next JSON value:
// a constant, an ["op", ...] array or a {"k": [...]} keyframes object. Null is refused.
template <class T> support::Result<Expr<T>> read_expr(support::json::Reader& r);

// Reads an optional attribute: null gives nothing, any other value an expression.
template <class T> support::Result<std::optional<Expr<T>>> read_optional_expr(support::json::Reader& r) {
    if (PW_TRY(r.read_null()))
        return std::nullopt;
    return read_expr<T>(r);
}

// Parses a CSS colour string (named colours, `transparent`, #rgb, #rgba, #rrggbb, #rrggbbaa, rgb(), rgba(),
// hsl(), hsla(), hwb(); comma or blank separated, percentages allowed) into channels in 0..1, or nothing
// when the text is not a colour.
std::optional<renderer_core::color::Color> parse_css_color(std::string_view text);

// A colour constant of the document: the empty string is transparent black, anything else goes through the
// CSS parser; nothing when the parser refuses it.
std::optional<Color> color_from_string(std::string_view text);

// Debug texts (the single-line form that error messages embed), appended to `out`.
void append_debug(std::string& out, double value); // shortest round trip: 3.0, 0.0001, 1e-5, 1e16
void append_debug(std::string& out, NodeId id);
void append_debug(std::string& out, const Color& color);
void append_debug(std::string& out, const Paint& paint);
void append_debug(std::string& out, const FloatCall& call);
void append_debug(std::string& out, const PaintCall& call);
template <class T> void append_debug(std::string& out, const Expr<T>& expr);

// The debug text of anything that has an append_debug overload.
template <class T> std::string debug_text(const T& value) {
    std::string out;
    append_debug(out, value);
    return out;
}

} // namespace engine::values
