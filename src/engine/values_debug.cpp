/*
 * Turns expressions and their parts into one-line text by appending to a string the caller owns.
 * An expression writes its form and hands the content to the overload for a constant, a track or
 * an operation; operations write their operands as expressions again, so the output nests as
 * deeply as the tree. Nothing is cleared or returned, and the order of the appends is the order of
 * the text. Boxes are dereferenced without a check, so operands and tracks must be present.
 */
#include "engine/values.hpp"

#include <iterator>

#include <fmt/format.h>

#include "support/debug_text.hpp"

namespace engine::values {

namespace {

// Bool and shared text are handled here because they have no append_debug overload of their own; a
// bool could otherwise convert silently to a number. A null text pointer prints like an empty
// string.
template <class T> void append_const(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>)
        out += value ? "true" : "false";
    else if constexpr (std::is_same_v<T, SharedText>)
        support::debug_text::append_quoted(out, value ? std::string_view(*value) : std::string_view());
    else
        values::append_debug(out, value);
}

// Writes the stops in stored order as "[(offset, colour), ...]". The separator goes before every
// stop but the first, and an empty list gives "[]".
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

// Both operands are full expressions, so this recurses: constants 1 and 2 give "FloatParamsPair {
// a: Const(1.0), b: Const(2.0) }".
void append_pair(std::string& out, const FloatParamsPair& p) {
    out += "FloatParamsPair { a: ";
    append_debug(out, p.a);
    out += ", b: ";
    append_debug(out, p.b);
    out += " }";
}

// The two nodes are plain ids and print directly, while x and y are expressions and may nest
// further.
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

// As with the map parameters, the node is an id and t an expression.
void append_path_point(std::string& out, const CallParamsPathPoint& p) {
    out += "CallParamsPathPoint { node: ";
    append_debug(out, p.node);
    out += ", t: ";
    append_debug(out, p.t);
    out += " }";
}

// Picks the printed name at compile time from the operation's type. The last branch takes every
// type not listed above it, so a new number operation needs its own branch before it or it would
// print as "PathY".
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

// Constants, stop offsets and angles all pass through here, so numbers look alike throughout the
// text.
void append_debug(std::string& out, double value) {
    support::debug_text::append_f64(out, value);
}

// Writes the id bare; the field name in front comes from the caller.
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
    // With Solid ruled out, the gradient is the one alternative left, so this get is not expected
    // to throw.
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
            // The operations fall into two groups by their members. Those holding a node print in
            // braces, as "AutoX { node: ... }"; the others hold boxed params and print them in
            // parentheses.
            if constexpr (requires { op.node; }) {
                out += " { node: ";
                append_debug(out, op.node);
                out += " }";
            } else {
                out += '(';
                // Constness does not pass through a unique_ptr, so dereferencing yields a
                // non-const reference even though `op` is const; both spellings are accepted. Map
                // parameters are then recognised by their `source` member, and what is left is a
                // path point.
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
    // The doubled parentheses are deliberate in form: the outer pair belongs to Gradient, the
    // inner one to the (stops, angle) pair it holds.
    out += "Gradient((";
    append_stops(out, gradient.params->first);
    out += ", ";
    append_debug(out, gradient.params->second);
    out += "))";
}

// Tries the constant first, then the track, and treats the rest as an operation. Text, colour and
// bool have no operations, so for them the last branch is discarded at compile time; it could not
// compile, as NoCall has no append_debug.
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

// The header only declares the template and its body is in this file, so other files link against
// these five instantiations. A further value type needs a line here too.
template void append_debug(std::string&, const Expr<double>&);
template void append_debug(std::string&, const Expr<SharedText>&);
template void append_debug(std::string&, const Expr<Color>&);
template void append_debug(std::string&, const Expr<Paint>&);
template void append_debug(std::string&, const Expr<bool>&);

} // namespace engine::values
