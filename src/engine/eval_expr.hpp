#pragma once
// Expressions and keyframe tracks at an evaluation context's frame, the blending between keyframe values,
// and the texts a text expression can take.

#include <set>
#include <utility>

#include "engine/avalue.hpp"
#include "engine/values.hpp"
#include "support/error.hpp"

namespace engine::eval {
class EvalCtx;
}

namespace engine::values {

// Evaluation at the context's frame. Operands and keyframe values are evaluated directly, without the
// guard; the first error ends the expression and is returned unchanged.
template <class T> support::Result<T> eval(const Expr<T>& expr, const eval::EvalCtx& ctx);
support::Result<double> eval(const FloatCall& call, const eval::EvalCtx& ctx);
support::Result<std::pair<double, double>> eval(const FloatParamsPair& pair, const eval::EvalCtx& ctx);

// Blends a left and a right value by the fraction t: numbers in 64-bit floats, colours channel by channel
// in 32-bit floats, paints as colours when their forms match; texts and bools keep the left value.
double interpolate(double a, double b, double t);
Color interpolate(const Color& a, const Color& b, double t);
Paint interpolate(const Paint& a, const Paint& b, double t);
SharedText interpolate(const SharedText& a, const SharedText& b, double t);
bool interpolate(bool a, bool b, double t);

struct SharedTextLess {
    bool operator()(const SharedText& a, const SharedText& b) const;
};
// Texts compared by content.
using SharedTextSet = std::set<SharedText, SharedTextLess>;

// Every text that a text expression can take (constants and keyframe values, recursively); nothing is
// evaluated.
void collect_strings(const TextExpr& expr, SharedTextSet& out);

} // namespace engine::values

namespace engine::avalue {

template <class T> support::Result<T> eval(const AnimatedValue<T>& track, const eval::EvalCtx& ctx);

} // namespace engine::avalue
