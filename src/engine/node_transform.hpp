#pragma once
// Point mapping between the spaces of nodes, the geometry behind the number operations "map_x" and
// "map_y", all 64-bit: a node's own transform (remembered for the frame, EvalCtx::recalled_record) and the
// chains of ancestors a point is carried through (walked for every operation).

#include <utility>
#include <vector>

#include "engine/animdef.hpp"
#include "engine/basictypes.hpp"
#include "engine/paths.hpp"
#include "scene/transform.hpp"
#include "support/error.hpp"

namespace engine::eval {

class EvalCtx;

// A node's own placement in its parent's space (renderer_core::transform::OwnTransform in 64 bits).
using OwnTransform = renderer_core::transform::OwnTransform<double>;

// From the node's local space into its parent's: about the pivot, scale, then rotate, then place.
paths::Point to_parent_space(const OwnTransform& t, paths::Point p);
// The exact inverse of to_parent_space; a zero scale gives non-finite coordinates, not an error.
paths::Point to_local_space(const OwnTransform& t, paths::Point p);

// The group, image and layer nodes from `id` (itself included) up to the root, following parent links;
// empty for the scene (-1). A missing node ends the walk. Parent links that loop (possible only among
// nodes the scene's tree never reaches) fail with "parent links above node {} form a loop".
support::Result<std::vector<basictypes::NodeId>> ancestor_chain(const animdef::NodeTable& table,
                                                                basictypes::NodeId id);
support::Result<std::vector<basictypes::NodeId>> ancestor_chain(const EvalCtx& ctx, basictypes::NodeId id);

// The placement of a box node (group, rect, ellipse, text, image, layer) at the context's frame; any other
// kind fails with "node {} is not box" (the kind data).
support::Result<OwnTransform> node_own_transform(const nodes::Node& node, const EvalCtx& ctx);

// Carries a point from the source node's space into the target's (the scene's for -1): up through the
// source's group, image and layer ancestors below the common one, then down through the target's. A node
// of another kind stands for its nearest such ancestor; a missing node for the scene. The operations
// "map_x" and "map_y" reach it through map_point.
support::Result<paths::Point> node_transform(basictypes::NodeId source, basictypes::NodeId target,
                                             const EvalCtx& ctx, paths::Point point);

// Maps a point from a node's space into another's (the scene for the scene root id).
support::Result<std::pair<double, double>> map_point(const EvalCtx& ctx, basictypes::NodeId source,
                                                     basictypes::NodeId target, double x, double y);

} // namespace engine::eval
