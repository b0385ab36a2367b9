#pragma once
// Text styles with their inheritance through text lines and spans, decoration styles, and z values
// inherited from ancestors, at an evaluation context's frame.

#include <optional>

#include "engine/nodes.hpp"
#include "scene/scene.hpp"
#include "support/error.hpp"

namespace engine::eval {

class EvalCtx;

// The z value of any node: its own z when its kind has one and it is set, else the z of the nearest
// ancestor that sets one (inherited), else 0 (inherited).
support::Result<renderer_core::scene::Inheritable<double>> eval_z(const EvalCtx& ctx,
                                                                  const nodes::Node& node);

} // namespace engine::eval

namespace engine::nodes {

namespace scene = renderer_core::scene;

// The evaluated decoration of an underline or a strike-through; each value absent when unset.
struct DecorationValues {
    std::optional<scene::Paint> color;
    std::optional<double> width;
    std::optional<double> offset;
};
// Plain (unguarded) evaluation of the three values.
support::Result<DecorationValues> eval(const DecorationStyle& style, const eval::EvalCtx& ctx);

// The text style of a text node, line or span; a line or span inherits what it leaves unset from the
// nearest enclosing line, span or text node that sets it.
support::Result<scene::TextStyle> eval_as_inheritable(const eval::EvalCtx& ctx, const Node& node);

} // namespace engine::nodes
