#pragma once
// Tree nodes at an evaluation context's frame: attributes with their defaults, node boxes, shape styles,
// cameras, positions, and the scene node of a tree node with its whole subtree.

#include <utility>

#include "engine/eval_expr.hpp"
#include "engine/nodes.hpp"
#include "engine/values.hpp"
#include "scene/scene.hpp"
#include "support/error.hpp"

namespace engine::eval {
class EvalCtx;
}

namespace engine::nodes {

namespace scene = renderer_core::scene;

// Guarded evaluation of an attribute: unset gives `fallback`; already under evaluation further up the
// chain gives the neutral value of the type; otherwise the expression's value or error.
template <class T>
support::Result<T> eval_or(const AttrExpr<T>& attr, const eval::EvalCtx& ctx, const T& fallback);
// As eval_or, unset giving length × 0.5 (a centre).
support::Result<double> eval_or_else(const Number& attr, const eval::EvalCtx& ctx, double length);
// An explicit attribute as a plain value (without the self-reference guard) if set, else `automatic()`:
// how layouts, point mapping and node bounds read a position or size. Fails as either does.
template <class Auto>
support::Result<double> explicit_or(const Number& attr, const eval::EvalCtx& ctx, Auto&& automatic) {
    if (attr.expr)
        return values::eval(*attr.expr, ctx);
    return std::forward<Auto>(automatic)();
}

// The scene node of a tree node (group, rect, ellipse, path, text, image) with its whole subtree.
support::Result<scene::Node> eval(const Node& node, const eval::EvalCtx& ctx);
support::Result<scene::NodeBox> eval_node_box(const Node& node, const NodeBox& box, const eval::EvalCtx& ctx);
support::Result<scene::Style> eval(const Style& style, const eval::EvalCtx& ctx);
// Unset x and y give the centre of the box of the given width and height.
support::Result<scene::Camera> eval(const Camera& camera, const eval::EvalCtx& ctx, double width,
                                    double height);
// The same from the three attributes wherever they are held (a group's camera, the scene's own); null
// for an unset one.
support::Result<scene::Camera> eval_camera(const values::FloatExpr* zoom, const values::FloatExpr* x,
                                           const values::FloatExpr* y, const eval::EvalCtx& ctx, double width,
                                           double height);
// Explicit coordinates as plain expressions, else the node's automatic position.
support::Result<std::pair<double, double>> eval(const Position& position, const Node& node,
                                                const eval::EvalCtx& ctx);

} // namespace engine::nodes
