#pragma once
// Automatic positions at an evaluation context's frame: a box node is placed by its parent group's layout
// (or centred in the scene) so that the bounding box of its rotated and scaled box lands on the computed
// spot; a text run takes the position of its first glyph in its text node's laid-out lines.

#include <optional>
#include <utility>

#include "engine/basictypes.hpp"
#include "engine/nodes.hpp"
#include "support/error.hpp"

namespace engine::eval {
class EvalCtx;
}

namespace engine::nodes {

// The automatic position; always the automatic value, also for a node that sets the attribute.
support::Result<double> auto_x(const Node& node, const eval::EvalCtx& ctx);
support::Result<double> auto_y(const Node& node, const eval::EvalCtx& ctx);

// Offset of the bounding box's top-left corner from the node's position; (0, 0) for non-box kinds.
support::Result<std::pair<double, double>> aabb_offset(const Node& node, const eval::EvalCtx& ctx);

struct PaddingValues {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};
// The padding of a parent group; zeros without a parent or for a parent that is not a group.
support::Result<PaddingValues> parent_padding(std::optional<NodeId> parent, const eval::EvalCtx& ctx);

// The nearest text node above a node: "node NodeId(7) has no Text ancestor" when there is none.
support::Result<const Node*> text_ancestor(const Node& node, const eval::EvalCtx& ctx);

} // namespace engine::nodes

namespace engine::layout {

// Where the first glyph of a tline or tspan lies in its text node's laid-out lines.
support::Result<std::pair<float, float>> text_raw_pos(const nodes::Node& run, const eval::EvalCtx& ctx);
// The same point in the text node's box (before the node's own rotation and scale).
support::Result<std::pair<float, float>> text_default_pos(const nodes::Node& run, const eval::EvalCtx& ctx);

enum class Axis { X, Y };
// For a tline or tspan: the nearest explicit coordinate on the axis, on the run or an enclosing run, minus
// that run's default coordinate; none when no such coordinate is set.
support::Result<std::optional<double>> nearest_position_override_delta(const eval::EvalCtx& ctx,
                                                                       const nodes::Node& node, Axis axis);

} // namespace engine::layout
