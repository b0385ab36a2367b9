#pragma once
// Text nodes and their lines and spans as scene nodes at an evaluation context's frame: decorations,
// reveal, wrap and alignment, highlighting names, and the position and transform overrides of spans whose
// runs set them.

#include <vector>

#include "engine/basictypes.hpp"
#include "engine/nodes.hpp"
#include "scene/scene.hpp"
#include "support/error.hpp"

namespace engine::eval {
class EvalCtx;
}

namespace engine::nodes {

namespace scene = renderer_core::scene;

// The text kind of a scene node.
support::Result<scene::TextNode> eval_text_node(const Node& node, const NodeKind::Text& text,
                                                const eval::EvalCtx& ctx);

// A tline or tspan as a text child for measuring: no position or transform overrides.
support::Result<scene::TextChild> eval_as_text_child_for_layout(const Node& node, const eval::EvalCtx& ctx);
// A tline or tspan as the text child of a scene, with a span's position and transform overrides.
support::Result<scene::TextChild> eval_as_text_child(const Node& node, const eval::EvalCtx& ctx);
// The text children with these ids, in order, for measuring.
support::Result<std::vector<scene::TextChild>> eval_text_children_for_layout(const std::vector<NodeId>& ids,
                                                                             const eval::EvalCtx& ctx);

} // namespace engine::nodes
