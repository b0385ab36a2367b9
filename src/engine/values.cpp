#include "engine/values.hpp"

#include <iterator>

#include <fmt/format.h>

#include "support/debug_text.hpp"

namespace engine::values {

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
        return std::make_shared<const std::string>(text);
    } else {
        std::string_view text = PW_TRY(r.read_string("a string"));
        auto color = color_from_string(text);
        if (!color)
            return std::unexpected(invalid_color(r, text));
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

support::Result<FloatExpr> read_float_operand(json::Reader& r, std::string_view name) {
    PW_CHECK(next_operand(r, name));
    return read_expr<double>(r);
}

support::Result<NodeId> read_node_operand(json::Reader& r, std::string_view name) {
    PW_CHECK(next_operand(r, name));
    return basictypes::read_node_id(r);
}

template <class Op> support::Result<FloatCall> read_pair(json::Reader& r, std::string_view name) {
    FloatExpr a = PW_TRY(read_float_operand(r, name));
    FloatExpr b = PW_TRY(read_float_operand(r, name));
    PW_CHECK(end_operands(r, name));
    return FloatCall{Op{std::make_unique<FloatParamsPair>(std::move(a), std::move(b))}};
}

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

support::Result<NoCall> NoCall::parse_seq(std::string_view name, json::Reader& r) {
    return std::unexpected(r.error(fmt::format("op `{}` is not valid for this attribute type", name)));
}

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
    if (stops.empty())
        return std::unexpected(r.error("gradient needs at least one stop"));
    PW_CHECK(end_operands(r, name));
    return PaintCall{Gradient{std::make_unique<GradientParams>(std::move(stops), angle)}};
}

template <class T> support::Result<Expr<T>> read_expr(json::Reader& r) {
    using E = Expr<T>;
    switch (PW_TRY(r.peek())) {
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
    default:
        return E{typename E::Const{PW_TRY(read_constant<T>(r))}};
    }
}

template support::Result<Expr<double>> read_expr(json::Reader&);
template support::Result<Expr<SharedText>> read_expr(json::Reader&);
template support::Result<Expr<Color>> read_expr(json::Reader&);
template support::Result<Expr<Paint>> read_expr(json::Reader&);
template support::Result<Expr<bool>> read_expr(json::Reader&);

// ---- Debug texts ----

namespace {

template <class T> void append_const(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>)
        out += value ? "true" : "false";
    else if constexpr (std::is_same_v<T, SharedText>)
        support::debug_text::append_quoted(out, value ? std::string_view(*value) : std::string_view());
    else
        values::append_debug(out, value);
}

void append_stops(std::string& out, const std::vector<std::pair<double, Color>>& stops) {
    out += '[';
    for (std::size_t i = 0; i < stops.size(); ++i) {
        if (i)
            out += ", ";
        out += '(';
        append_debug(out, stops[i].first);
        out += ", ";
        append_debug(out, stops[i].second);
        out += ')';
    }
    out += ']';
}

void append_pair(std::string& out, const FloatParamsPair& p) {
    out += "FloatParamsPair { a: ";
    append_debug(out, p.a);
    out += ", b: ";
    append_debug(out, p.b);
    out += " }";
}

void append_map(std::string& out, const CallParamsMap& p) {
    out += "CallParamsMap { source: ";
    append_debug(out, p.source);
    out += ", target: ";
    append_debug(out, p.target);
    out += ", x: ";
    append_debug(out, p.x);
    out += ", y: ";
    append_debug(out, p.y);
    out += " }";
}

void append_path_point(std::string& out, const CallParamsPathPoint& p) {
    out += "CallParamsPathPoint { node: ";
    append_debug(out, p.node);
    out += ", t: ";
    append_debug(out, p.t);
    out += " }";
}

template <class Variant> constexpr std::string_view float_call_name() {
    using V = Variant;
    if constexpr (std::is_same_v<V, FloatCall::MapX>)
        return "MapX";
    else if constexpr (std::is_same_v<V, FloatCall::MapY>)
        return "MapY";
    else if constexpr (std::is_same_v<V, FloatCall::Add>)
        return "Add";
    else if constexpr (std::is_same_v<V, FloatCall::Sub>)
        return "Sub";
    else if constexpr (std::is_same_v<V, FloatCall::Mul>)
        return "Mul";
    else if constexpr (std::is_same_v<V, FloatCall::Div>)
        return "Div";
    else if constexpr (std::is_same_v<V, FloatCall::Norm>)
        return "Norm";
    else if constexpr (std::is_same_v<V, FloatCall::Max>)
        return "Max";
    else if constexpr (std::is_same_v<V, FloatCall::AutoWidth>)
        return "AutoWidth";
    else if constexpr (std::is_same_v<V, FloatCall::AutoHeight>)
        return "AutoHeight";
    else if constexpr (std::is_same_v<V, FloatCall::AutoX>)
        return "AutoX";
    else if constexpr (std::is_same_v<V, FloatCall::AutoY>)
        return "AutoY";
    else if constexpr (std::is_same_v<V, FloatCall::PathLength>)
        return "PathLength";
    else if constexpr (std::is_same_v<V, FloatCall::PathX>)
        return "PathX";
    else
        return "PathY";
}

} // namespace

void append_debug(std::string& out, double value) {
    support::debug_text::append_f64(out, value);
}

void append_debug(std::string& out, NodeId id) {
    fmt::format_to(std::back_inserter(out), "{}", id);
}

void append_debug(std::string& out, const Color& color) {
    out += "Color(";
    renderer_core::color::append_debug_text(out, color.color);
    out += ')';
}

void append_debug(std::string& out, const Paint& paint) {
    if (auto* solid = std::get_if<Paint::Solid>(&paint.value)) {
        out += "Solid(";
        append_debug(out, solid->color);
        out += ')';
        return;
    }
    const auto& gradient = std::get<Paint::LinearGradient>(paint.value);
    out += "LinearGradient { stops: ";
    append_stops(out, gradient.stops);
    out += ", angle: ";
    append_debug(out, gradient.angle);
    out += " }";
}

void append_debug(std::string& out, const FloatCall& call) {
    std::visit(
        [&](const auto& op) {
            using V = std::decay_t<decltype(op)>;
            out += float_call_name<V>();
            if constexpr (requires { op.node; }) {
                out += " { node: ";
                append_debug(out, op.node);
                out += " }";
            } else {
                out += '(';
                if constexpr (std::is_same_v<decltype(*op.params), const FloatParamsPair&> ||
                              std::is_same_v<decltype(*op.params), FloatParamsPair&>)
                    append_pair(out, *op.params);
                else if constexpr (requires { op.params->source; })
                    append_map(out, *op.params);
                else
                    append_path_point(out, *op.params);
                out += ')';
            }
        },
        call.op);
}

void append_debug(std::string& out, const PaintCall& call) {
    const auto& gradient = std::get<PaintCall::Gradient>(call.op);
    out += "Gradient((";
    append_stops(out, gradient.params->first);
    out += ", ";
    append_debug(out, gradient.params->second);
    out += "))";
}

template <class T> void append_debug(std::string& out, const Expr<T>& expr) {
    using E = Expr<T>;
    if (auto* c = std::get_if<typename E::Const>(&expr.form)) {
        out += "Const(";
        append_const(out, c->value);
        out += ')';
    } else if (auto* a = std::get_if<typename E::AnimValue>(&expr.form)) {
        out += "AnimValue(";
        avalue::append_debug(out, *a->track);
        out += ')';
    } else if constexpr (!std::is_same_v<OpSet<T>, NoCall>) {
        out += "Call(";
        append_debug(out, std::get<typename E::Call>(expr.form).op);
        out += ')';
    }
}

template void append_debug(std::string&, const Expr<double>&);
template void append_debug(std::string&, const Expr<SharedText>&);
template void append_debug(std::string&, const Expr<Color>&);
template void append_debug(std::string&, const Expr<Paint>&);
template void append_debug(std::string&, const Expr<bool>&);

} // namespace engine::values
