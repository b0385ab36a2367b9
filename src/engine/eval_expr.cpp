/*
 * Turns expression trees and keyframe tracks into plain values at the context's frame. An
 * expression is a constant, an operation or a track; operations evaluate their operands, and
 * tracks their keyframe values, through the same entry point, so the two namespaces recurse into
 * each other until constants or node measurements end the descent. Operations about nodes hand
 * over to the automatic sizes and positions, the path code and the point mapping. All of them
 * share the context, which limits depth and is charged for copied stops and long scans. The first
 * error stops the evaluation and travels up as it is.
 */
#include "engine/eval_expr.hpp"

#include <cmath>
#include <cstdlib>
#include <iterator>

#include "engine/easing.hpp"
#include "engine/eval.hpp"
#include "engine/eval_auto_position.hpp"
#include "engine/eval_auto_size.hpp"
#include "engine/node_transform.hpp"
#include "engine/paths.hpp"
#include "support/log.hpp"

namespace engine::values {

using eval::EvalCtx;
using support::Result;

namespace {

template <class T> Result<T> eval_call(const OpSet<T>& call, const EvalCtx& ctx) {
    if constexpr (std::is_same_v<T, double>) {
        return eval(call, ctx);
    } else if constexpr (std::is_same_v<T, Paint>) {
        const auto& params = *std::get<PaintCall::Gradient>(call.op).params;
        // Each evaluation copies the stops, and the scene keeps them.
        PW_CHECK(ctx.spend(params.first.size()));
        // Both charges come before the copy, so a refused one returns without having allocated
        // anything.
        PW_CHECK(ctx.grow_scene(params.first.size(), sizeof(renderer_core::scene::GradientStop)));
        return Paint{Paint::LinearGradient{params.first, params.second}};
    } else {
        // Text, colour and bool have no operations: no value of their op set exists.
        std::abort();
    }
}

// A path or point-mapping operation: cut when it meets itself with nothing changed (see PlainScope). The
// automatic sizes and positions need no entry of their own here: the node's own entry, pushed right after,
// is met again wherever this one would be.
template <class F> Result<double> eval_node_op(const FloatCall& call, const EvalCtx& ctx, F&& body) {
    // The scope is keyed by the address of the operation and must stay alive until the body has
    // returned, since that is how a nested visit to the same operation is recognised.
    eval::PlainScope plain(ctx, &call);
    // A cycle reads as 0 instead of failing, so the outer evaluation still completes with a
    // number.
    if (plain.repeats())
        return 0.0;
    return std::forward<F>(body)();
}

// For the scene root this is the scene's own width or height expression. For other nodes it is the
// automatic size, even where the node sets an explicit one.
Result<double> eval_node_size(NodeId id, const EvalCtx& ctx, bool width) {
    if (id.is_scene_root())
        return eval::eval_guarded(width ? ctx.scene.width : ctx.scene.height, ctx);
    const nodes::Node* node = PW_TRY(ctx.node(id));
    return width ? nodes::auto_width(*node, ctx) : nodes::auto_height(*node, ctx);
}

// The scene root is the origin, so both of its coordinates are 0 and no node is looked up.
Result<double> eval_node_position(NodeId id, const EvalCtx& ctx, bool x) {
    if (id.is_scene_root())
        return 0.0;
    const nodes::Node* node = PW_TRY(ctx.node(id));
    return x ? nodes::auto_x(*node, ctx) : nodes::auto_y(*node, ctx);
}

// Both input coordinates are evaluated even though one result is returned: once a rotation is
// involved, each mapped coordinate depends on both of them.
Result<double> eval_map(const CallParamsMap& params, const EvalCtx& ctx, bool x) {
    double px = PW_TRY(eval(params.x, ctx));
    double py = PW_TRY(eval(params.y, ctx));
    auto mapped = PW_TRY(eval::map_point(ctx, params.source, params.target, px, py));
    return x ? mapped.first : mapped.second;
}

// The value of t is passed on as evaluated; no range is enforced here.
Result<double> eval_path_point(const CallParamsPathPoint& params, const EvalCtx& ctx, bool x) {
    double t = PW_TRY(eval(params.t, ctx));
    auto point = PW_TRY(paths::point_in_path(ctx, params.node, t));
    return x ? point.first : point.second;
}

} // namespace

template <class T> Result<T> eval(const Expr<T>& expr, const EvalCtx& ctx) {
    // The level is held while the operands below are evaluated, so an expression nested too deeply
    // ends in an error instead of exhausting the stack.
    eval::DepthScope level(ctx);
    if (!level.entered())
        return level.error();
    return std::visit(
        [&](const auto& form) -> Result<T> {
            using F = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<F, typename Expr<T>::Const>)
                return form.value;
            else if constexpr (std::is_same_v<F, typename Expr<T>::Call>)
                return eval_call<T>(form.op, ctx);
            else
                return avalue::eval(*form.track, ctx);
        },
        expr.form);
}

// The template body lives in this file, so other files can link only against the types listed
// here. A new value type needs a line here, one in the track list below and its own interpolate
// overload.
template Result<double> eval(const Expr<double>&, const EvalCtx&);
template Result<SharedText> eval(const Expr<SharedText>&, const EvalCtx&);
template Result<Color> eval(const Expr<Color>&, const EvalCtx&);
template Result<Paint> eval(const Expr<Paint>&, const EvalCtx&);
template Result<bool> eval(const Expr<bool>&, const EvalCtx&);

Result<std::pair<double, double>> eval(const FloatParamsPair& pair, const EvalCtx& ctx) {
    // The order decides which error is reported: if a fails, b is not evaluated.
    double a = PW_TRY(eval(pair.a, ctx));
    double b = PW_TRY(eval(pair.b, ctx));
    return std::pair{a, b};
}

Result<double> eval(const FloatCall& call, const EvalCtx& ctx) {
    return std::visit(
        [&](const auto& op) -> Result<double> {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, FloatCall::MapX> || std::is_same_v<Op, FloatCall::MapY>) {
                return eval_node_op(call, ctx, [&] {
                    return eval_map(*op.params, ctx, std::is_same_v<Op, FloatCall::MapX>);
                });
            } else if constexpr (std::is_same_v<Op, FloatCall::AutoWidth> ||
                                 std::is_same_v<Op, FloatCall::AutoHeight>) {
                return eval_node_size(op.node, ctx, std::is_same_v<Op, FloatCall::AutoWidth>);
            } else if constexpr (std::is_same_v<Op, FloatCall::AutoX> ||
                                 std::is_same_v<Op, FloatCall::AutoY>) {
                return eval_node_position(op.node, ctx, std::is_same_v<Op, FloatCall::AutoX>);
            } else if constexpr (std::is_same_v<Op, FloatCall::PathLength>) {
                return eval_node_op(call, ctx, [&] { return paths::path_length(ctx, op.node); });
            } else if constexpr (std::is_same_v<Op, FloatCall::PathX> ||
                                 std::is_same_v<Op, FloatCall::PathY>) {
                return eval_node_op(call, ctx, [&] {
                    return eval_path_point(*op.params, ctx, std::is_same_v<Op, FloatCall::PathX>);
                });
            } else {
                // Both operands are evaluated before the operation is looked at, so there is no
                // short cut: 0 times a failing operand still fails.
                auto [a, b] = PW_TRY(eval(*op.params, ctx));
                if constexpr (std::is_same_v<Op, FloatCall::Add>) {
                    return a + b;
                } else if constexpr (std::is_same_v<Op, FloatCall::Sub>) {
                    return a - b;
                } else if constexpr (std::is_same_v<Op, FloatCall::Mul>) {
                    return a * b;
                } else if constexpr (std::is_same_v<Op, FloatCall::Div>) {
                    // A divisor closer to zero than 0.000001 gives 0, not a huge number or
                    // infinity: 6 / 0.0000005 is 0, while 6 / 0.000001 is still about 6000000.
                    return std::abs(b) < 0.000001 ? 0.0 : a / b;
                } else if constexpr (std::is_same_v<Op, FloatCall::Norm>) {
                    // The first component of the vector (a, b) scaled to length 1: for (3, 4), s
                    // is 25 and the result 3 / 5 = 0.6; swapping the operands gives the other
                    // component, 0.8. Vectors shorter than 0.01 give 0, which also avoids dividing
                    // by zero.
                    double s = a * a + b * b;
                    return s < 0.0001 ? 0.0 : a / std::sqrt(s);
                } else {
                    // Any operation without a branch above stops the build here instead of being
                    // treated as a maximum.
                    static_assert(std::is_same_v<Op, FloatCall::Max>);
                    // A NaN operand loses to the other one; the result is NaN only when both are.
                    if (std::isnan(a))
                        return b;
                    if (std::isnan(b))
                        return a;
                    return a < b ? b : a;
                }
            }
        },
        call.op);
}

// t is not clamped, so an easing that leaves the range 0 to 1 overshoots: from 10 to 20 with t =
// 1.1 gives 21.
double interpolate(double a, double b, double t) {
    return a + (b - a) * t;
}

// Alpha is blended like the other channels, without premultiplying, and results are not clamped:
// from 0.5 to 1 with t = 1.2 a channel reaches 1.1.
Color interpolate(const Color& a, const Color& b, double t) {
    float f = static_cast<float>(t);
    auto blend = [f](float l, float r) { return l + (r - l) * f; };
    return Color{{blend(a.color.r, b.color.r), blend(a.color.g, b.color.g), blend(a.color.b, b.color.b),
                  blend(a.color.a, b.color.a)}};
}

Paint interpolate(const Paint& a, const Paint& b, double t) {
    auto* solid_a = std::get_if<Paint::Solid>(&a.value);
    auto* solid_b = std::get_if<Paint::Solid>(&b.value);
    if (solid_a && solid_b)
        return Paint{Paint::Solid{interpolate(solid_a->color, solid_b->color, t)}};
    auto* grad_a = std::get_if<Paint::LinearGradient>(&a.value);
    auto* grad_b = std::get_if<Paint::LinearGradient>(&b.value);
    // Stops are paired by index, so gradients with different stop counts count as forms that do
    // not blend.
    if (grad_a && grad_b && grad_a->stops.size() == grad_b->stops.size()) {
        // The angle and the first half of each stop stay those of the left gradient for the whole
        // span; only the second halves move towards the right one.
        Paint::LinearGradient out{{}, grad_a->angle};
        out.stops.reserve(grad_a->stops.size());
        for (std::size_t i = 0; i < grad_a->stops.size(); ++i)
            out.stops.emplace_back(grad_a->stops[i].first,
                                   interpolate(grad_a->stops[i].second, grad_b->stops[i].second, t));
        return Paint{std::move(out)};
    }
    // Forms that do not blend switch over at the end (NaN counts as the end).
    return t < 1 ? a : b;
}

// The text changes only on the right keyframe's own frame, where that keyframe has become the left
// entry of the track.
SharedText interpolate(const SharedText& a, const SharedText&, double) {
    return a;
}

bool interpolate(bool a, bool, double) {
    return a;
}

// A null text compares like an empty one, so a set holds at most one of the two, whichever came
// first.
bool SharedTextLess::operator()(const SharedText& a, const SharedText& b) const {
    std::string_view left = a ? std::string_view(*a) : std::string_view();
    std::string_view right = b ? std::string_view(*b) : std::string_view();
    return left < right;
}

// Keyframe values can be tracks themselves, hence the recursion. Holds carry no text and are
// skipped.
void collect_strings(const TextExpr& expr, SharedTextSet& out) {
    if (auto* constant = std::get_if<TextExpr::Const>(&expr.form)) {
        out.insert(constant->value);
    } else if (auto* anim = std::get_if<TextExpr::AnimValue>(&expr.form)) {
        for (const auto& [frame, value] : anim->track->values)
            if (auto* key = std::get_if<avalue::KeyFrame<SharedText>>(&value))
                collect_strings(key->value, out);
    }
}

} // namespace engine::values

namespace engine::avalue {

using eval::EvalCtx;
using support::Result;

namespace {

// Maps linear progress to eased progress. Step returns t unchanged, but the track evaluation below
// returns before easing a step.
double ease(Transition tr, double t) {
    switch (tr) {
    case Transition::In:
        return easing::remap("in", t);
    case Transition::Out:
        return easing::remap("out", t);
    case Transition::InOut:
        return easing::remap("in_out", t);
    case Transition::OutBack:
        return easing::remap("out_back", t);
    case Transition::Step:
    case Transition::Linear:
        break;
    }
    return t;
}

} // namespace

// Finds the entries around the frame and blends them with the transition stored on the right one.
// With linear keyframes 0 at frame 10 and 100 at frame 20, frame 15 gives t = 5 / 10 and the value
// 50.
template <class T> Result<T> eval(const AnimatedValue<T>& track, const EvalCtx& ctx) {
    auto span = PW_SPAN_TRACE("engine::avalue", "av.eval");
    const std::uint32_t f = ctx.frame;
    const auto& entries = track.values;

    // The right entry is the first one past f; the left one is the last at or before f.
    auto right = entries.upper_bound(FrameId{f});
    const values::Expr<T>* left_expr = nullptr;
    std::uint32_t left_frame = 0;
    if (right != entries.begin()) {
        auto left = std::prev(right);
        // This is the hold's frame when the left entry is a hold, so blending starts where the
        // hold stands. With 5 at frame 0, a hold at 10 and a linear keyframe 15 at 20, frame 15
        // has t = 0.5 and gives 10.
        left_frame = left->first.value;
        // A hold keeps the nearest keyed value before it, from its own frame on.
        std::size_t passed = 0;
        // Starts one past the left entry because the loop steps back before testing. The counter
        // advances only for holds stepped over, so a keyframe found at once costs nothing.
        for (auto it = std::next(left); it != entries.begin(); ++passed) {
            --it;
            if (auto* key = std::get_if<KeyFrame<T>>(&it->second)) {
                left_expr = &key->value;
                break;
            }
        }
        PW_CHECK(ctx.spend(passed));
    }
    if (!left_expr) {
        // Before the first entry the track has the first entry's value. A track with no keyframe up to
        // here that starts with a hold, and an empty track, have no value: they give the neutral one.
        if (entries.empty())
            return eval::neutral_value<T>();
        // A first entry that is a keyframe means f lies before it; otherwise the scan would have
        // found it.
        if (auto* first = std::get_if<KeyFrame<T>>(&entries.begin()->second))
            return values::eval(first->value, ctx);
        return eval::neutral_value<T>();
    }

    // Keyframe values are expressions evaluated at the current frame, not at the keyframe's, so
    // they can themselves move during the span.
    T left_value = PW_TRY(values::eval(*left_expr, ctx));
    if (f == left_frame) {
        PW_LOG_TRACE("engine::avalue", "exact keyframe", ("frame", f));
        return left_value;
    }
    if (right == entries.end()) {
        PW_LOG_TRACE("engine::avalue", "holding (no right keyframe)", ("frame", f), ("left_f", left_frame));
        return left_value;
    }
    // A right entry that is a hold or a step leaves the left value in place until its frame. Its
    // value is not evaluated, so an error in it does not surface yet.
    const auto* right_key = std::get_if<KeyFrame<T>>(&right->second);
    if (!right_key || right_key->tr == Transition::Step) {
        PW_LOG_TRACE("engine::avalue", "sharp or hold, no interpolation", ("frame", f));
        return left_value;
    }
    T right_value = PW_TRY(values::eval(right_key->value, ctx));
    std::uint32_t right_frame = right->first.value;
    // Here left_frame < f < right_frame, so the unsigned differences cannot wrap, the divisor is
    // not zero and t lies strictly between 0 and 1 before easing.
    double t = static_cast<double>(f - left_frame) / static_cast<double>(right_frame - left_frame);
    t = ease(right_key->tr, t);
    PW_LOG_TRACE("engine::avalue", "interpolating", ("frame", f), ("left_f", left_frame),
                 ("right_f", right_frame), ("t", t));
    return values::interpolate(left_value, right_value, t);
}

template Result<double> eval(const AnimatedValue<double>&, const EvalCtx&);
template Result<values::SharedText> eval(const AnimatedValue<values::SharedText>&, const EvalCtx&);
template Result<values::Color> eval(const AnimatedValue<values::Color>&, const EvalCtx&);
template Result<values::Paint> eval(const AnimatedValue<values::Paint>&, const EvalCtx&);
template Result<bool> eval(const AnimatedValue<bool>&, const EvalCtx&);

} // namespace engine::avalue
