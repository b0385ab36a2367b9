/*
 * Reads attribute expressions from JSON into typed values. read_expr looks at the next value's
 * kind: an array becomes an op call, an object a keyframe track, and anything else but null a
 * constant. For a call, read_call takes the op name and hands over to the parse_seq of the value
 * type's op set, which reads the operands; number operands come back to read_expr, so calls can
 * nest. All of them advance the same reader, so operands must be read in the order they are
 * written, and the first error ends the parse.
 */
#include "engine/values.hpp"

#include <fmt/format.h>

namespace engine::values {

// Empty text is a colour in its own right, with all four components zero, and does not reach the
// CSS parser. An empty result means that the parser refused the text; the callers turn that into
// an error.
std::optional<Color> color_from_string(std::string_view text) {
    if (text.empty())
        return Color{{0, 0, 0, 0}};
    auto parsed = parse_css_color(text);
    if (!parsed)
        return {};
    return Color{*parsed};
}

// ---- Readers ----

namespace json = support::json;

namespace {

constexpr std::string_view expected_expression =
    R"(a constant, an ["op", ...] expression, or a {"k": [...]} keyframes object)";

// The message is formatted before r.error is entered, so text may still be a view into the
// reader's own buffer.
support::Error invalid_color(json::Reader& r, std::string_view text) {
    return r.error(fmt::format("invalid color '{}'", text));
}

template <class T> support::Result<T> read_constant(json::Reader& r) {
    if constexpr (std::is_same_v<T, double>) {
        return json::read_f64(r, "f64");
    } else if constexpr (std::is_same_v<T, bool>) {
        return r.read_bool("a boolean");
    } else if constexpr (std::is_same_v<T, SharedText>) {
        std::string_view text = PW_TRY(r.read_string("a string"));
        // The constant owns a copy of the text, so it does not depend on the reader afterwards.
        return std::make_shared<const std::string>(text);
    } else {
        std::string_view text = PW_TRY(r.read_string("a string"));
        auto color = color_from_string(text);
        if (!color)
            return std::unexpected(invalid_color(r, text));
        // Color and Paint share this branch: a plain colour string is also a valid paint and
        // becomes a Solid.
        if constexpr (std::is_same_v<T, Color>) {
            return *color;
        } else {
            // Built in place: moving a fresh Paint through the result trips GCC's maybe-uninitialized.
            support::Result<Paint> paint(std::in_place);
            paint->value.template emplace<Paint::Solid>(*color);
            return paint;
        }
    }
}

// Ends an op array after its last operand: one more element is refused.
support::Status end_operands(json::Reader& r, std::string_view name) {
    if (PW_TRY(r.next_element())) {
        // The surplus value is consumed first, so a failure inside it is reported rather than the
        // count. For ["+", 1, 2, 3] the 3 is read past and the op is refused.
        PW_CHECK(r.skip());
        return std::unexpected(r.error(fmt::format("too many arguments for op `{}`", name)));
    }
    return r.end_array();
}

// Moves to the next operand, refusing an array that ended early.
support::Status next_operand(json::Reader& r, std::string_view name) {
    if (PW_TRY(r.next_element()))
        return {};
    PW_CHECK(r.end_array());
    return std::unexpected(r.error(fmt::format("not enough arguments for op `{}`", name)));
}

// The operand is a whole expression, not just a number, so ["+", 1, ["*", 2, 3]] comes back
// through read_expr for the inner array.
support::Result<FloatExpr> read_float_operand(json::Reader& r, std::string_view name) {
    PW_CHECK(next_operand(r, name));
    return read_expr<double>(r);
}

support::Result<NodeId> read_node_operand(json::Reader& r, std::string_view name) {
    PW_CHECK(next_operand(r, name));
    return basictypes::read_node_id(r);
}

// Each operand is read into a named local to fix the order. Reading both inside the make_unique
// call would leave it to the compiler which one takes the first value. Op decides just the wrapper
// type; the operand shape is the same for each op read this way.
template <class Op> support::Result<FloatCall> read_pair(json::Reader& r, std::string_view name) {
    FloatExpr a = PW_TRY(read_float_operand(r, name));
    FloatExpr b = PW_TRY(read_float_operand(r, name));
    PW_CHECK(end_operands(r, name));
    return FloatCall{Op{std::make_unique<FloatParamsPair>(std::move(a), std::move(b))}};
}

// The array is ["map_x", source, target, x, y]: two node ids, then two number expressions.
template <class Op> support::Result<FloatCall> read_map(json::Reader& r, std::string_view name) {
    NodeId source = PW_TRY(read_node_operand(r, name));
    NodeId target = PW_TRY(read_node_operand(r, name));
    FloatExpr x = PW_TRY(read_float_operand(r, name));
    FloatExpr y = PW_TRY(read_float_operand(r, name));
    PW_CHECK(end_operands(r, name));
    return FloatCall{Op{std::make_unique<CallParamsMap>(source, target, std::move(x), std::move(y))}};
}

template <class Op> support::Result<FloatCall> read_node_op(json::Reader& r, std::string_view name) {
    NodeId node = PW_TRY(read_node_operand(r, name));
    PW_CHECK(end_operands(r, name));
    return FloatCall{Op{node}};
}

template <class Op> support::Result<FloatCall> read_path_point(json::Reader& r, std::string_view name) {
    NodeId node = PW_TRY(read_node_operand(r, name));
    FloatExpr t = PW_TRY(read_float_operand(r, name));
    PW_CHECK(end_operands(r, name));
    return FloatCall{Op{std::make_unique<CallParamsPathPoint>(node, std::move(t))}};
}

// Reads [[offset, "color"], ...] and keeps the stops in listed order. The inner callback runs once
// per tuple position, so offset and color live outside it and the pair is stored after both are
// read. An empty list passes here and is refused by the gradient op.
support::Result<std::vector<std::pair<double, Color>>> read_stops(json::Reader& r) {
    std::vector<std::pair<double, Color>> stops;
    PW_CHECK(json::read_sequence(r, [&]() -> support::Status {
        double offset = 0;
        Color color{};
        PW_CHECK(json::read_tuple(r, 2, [&](std::size_t i) -> support::Status {
            if (i == 0) {
                offset = PW_TRY(json::read_f64(r, "f64"));
                return {};
            }
            std::string_view text = PW_TRY(r.read_string("a string"));
            auto parsed = color_from_string(text);
            if (!parsed)
                return std::unexpected(invalid_color(r, text));
            color = *parsed;
            return {};
        }));
        stops.emplace_back(offset, color);
        return {};
    }));
    return stops;
}

template <class T> support::Result<typename Expr<T>::Call> read_call(json::Reader& r) {
    // The array is opened here but closed elsewhere: parse_seq must read up to and including its
    // end, which the operand readers do through end_operands. An op that returned without doing so
    // would leave the reader inside the array.
    PW_CHECK(r.begin_array(expected_expression));
    if (!PW_TRY(r.next_element())) {
        PW_CHECK(r.end_array());
        return std::unexpected(r.error(R"(invalid length 0, expected an ["op", ...] expression)"));
    }
    // The reader's string is only valid until its next call.
    std::string name(PW_TRY(r.read_string("a string")));
    auto op = PW_TRY(OpSet<T>::parse_seq(name, r));
    return typename Expr<T>::Call{std::move(op)};
}

} // namespace

// Serves value types whose op set has no ops, so any name is refused.
support::Result<NoCall> NoCall::parse_seq(std::string_view name, json::Reader& r) {
    return std::unexpected(r.error(fmt::format("op `{}` is not valid for this attribute type", name)));
}

// The name picks two things: the op type, as template argument, and the reader that fixes the
// operand count and kinds. A new op needs both to fit. An unknown name fails before its operands
// are read.
support::Result<FloatCall> FloatCall::parse_seq(std::string_view name, json::Reader& r) {
    using F = FloatCall;
    if (name == "map_x")
        return read_map<F::MapX>(r, name);
    if (name == "map_y")
        return read_map<F::MapY>(r, name);
    if (name == "+")
        return read_pair<F::Add>(r, name);
    if (name == "-")
        return read_pair<F::Sub>(r, name);
    if (name == "*")
        return read_pair<F::Mul>(r, name);
    if (name == "/")
        return read_pair<F::Div>(r, name);
    if (name == "norm")
        return read_pair<F::Norm>(r, name);
    if (name == "max")
        return read_pair<F::Max>(r, name);
    if (name == "auto_w")
        return read_node_op<F::AutoWidth>(r, name);
    if (name == "auto_h")
        return read_node_op<F::AutoHeight>(r, name);
    if (name == "auto_x")
        return read_node_op<F::AutoX>(r, name);
    if (name == "auto_y")
        return read_node_op<F::AutoY>(r, name);
    if (name == "path_len")
        return read_node_op<F::PathLength>(r, name);
    if (name == "path_x")
        return read_path_point<F::PathX>(r, name);
    if (name == "path_y")
        return read_path_point<F::PathY>(r, name);
    return std::unexpected(r.error(fmt::format("unknown op `{}`", name)));
}

support::Result<PaintCall> PaintCall::parse_seq(std::string_view name, json::Reader& r) {
    if (name != "gradient")
        return std::unexpected(r.error(fmt::format("unknown op `{}`", name)));
    PW_CHECK(next_operand(r, name));
    auto stops = PW_TRY(read_stops(r));
    PW_CHECK(next_operand(r, name));
    // The angle is a plain number, not an expression.
    double angle = PW_TRY(json::read_f64(r, "f64"));
    // Checked after the angle is read, so a missing or malformed angle is reported before an empty
    // stop list, while surplus arguments are reported after it. A full call looks like
    // ["gradient", [[0, "red"], [1, "blue"]], 90].
    if (stops.empty())
        return std::unexpected(r.error("gradient needs at least one stop"));
    PW_CHECK(end_operands(r, name));
    return PaintCall{Gradient{std::make_unique<GradientParams>(std::move(stops), angle)}};
}

template <class T> support::Result<Expr<T>> read_expr(json::Reader& r) {
    using E = Expr<T>;
    switch (PW_TRY(r.peek())) {
    // Null is refused here so that the error lists all the accepted forms, where read_constant
    // would name only the constant's type.
    case json::Kind::Null:
        return std::unexpected(r.invalid_type(expected_expression));
    case json::Kind::Array: {
        if constexpr (std::is_same_v<OpSet<T>, NoCall>) {
            // NoCall::parse_seq never succeeds; this only reads the array's head for its message.
            auto call = read_call<T>(r);
            return std::unexpected(std::move(call).error());
        } else {
            return E{PW_TRY(read_call<T>(r))};
        }
    }
    case json::Kind::Object: {
        auto track = PW_TRY(avalue::read_keyframes<T>(r));
        return E{typename E::AnimValue{std::make_unique<avalue::AnimatedValue<T>>(std::move(track))}};
    }
    // Strings, numbers and booleans all arrive here, and read_constant refuses those that do not
    // suit T.
    default:
        return E{typename E::Const{PW_TRY(read_constant<T>(r))}};
    }
}

// The template's body is in this file, so a further value type used from elsewhere needs its own
// instantiation here.
template support::Result<Expr<double>> read_expr(json::Reader&);
template support::Result<Expr<SharedText>> read_expr(json::Reader&);
template support::Result<Expr<Color>> read_expr(json::Reader&);
template support::Result<Expr<Paint>> read_expr(json::Reader&);
template support::Result<Expr<bool>> read_expr(json::Reader&);

} // namespace engine::values
