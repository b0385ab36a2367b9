#pragma once
// Automatic sizes at an evaluation context's frame: the content size of a group from its layout, the
// measured size of a text or a text run, the natural size of an image or layer, and the derived sizes that
// layouts read (explicit or automatic size, outer size of the rotated and scaled box, parent size, grid
// dimensions).
//
// Every size or position of a child inside a layout is read as a plain value (explicit attributes are
// evaluated without the self-reference guard); padding, scales, rotation and pivots go through the guard.
// Cycles among plain values are cut where an automatic value meets itself again (see PlainScope).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/basictypes.hpp"
#include "engine/layout.hpp"
#include "engine/nodes.hpp"
#include "scene/scene.hpp"
#include "support/error.hpp"
#include "text/text_layout.hpp"

namespace engine::eval {
class EvalCtx;
struct GridDims;
} // namespace engine::eval

namespace engine::nodes {

// The box of the kinds placed and sized by a box of their own (group, rect, ellipse, text, image, layer), as
// layouts, point mapping and bounds read it; null for text runs, paths and path commands.
const NodeBox* layout_box(const Node& node);
// The box of a text run (tline or tspan), else null.
const NodeBox* run_box(const Node& node);
// Whether the node is a text run (tline or tspan).
bool is_text_run(const Node& node);

// The automatic size; always the automatic value, also for a node that sets the attribute.
support::Result<double> auto_width(const Node& node, const eval::EvalCtx& ctx);
support::Result<double> auto_height(const Node& node, const eval::EvalCtx& ctx);

// Explicit size as a plain value if set (box kinds only), else the automatic size.
support::Result<double> get_width(const Node& node, const eval::EvalCtx& ctx);
support::Result<double> get_height(const Node& node, const eval::EvalCtx& ctx);
// Size of the node's rotated and scaled box.
support::Result<double> get_outer_width(const Node& node, const eval::EvalCtx& ctx);
support::Result<double> get_outer_height(const Node& node, const eval::EvalCtx& ctx);
// Size of the parent, or of the scene without one.
support::Result<double> get_parent_width(std::optional<NodeId> parent, const eval::EvalCtx& ctx);
support::Result<double> get_parent_height(std::optional<NodeId> parent, const eval::EvalCtx& ctx);

} // namespace engine::nodes

namespace engine::layout {

namespace scene = renderer_core::scene;
namespace text_layout = renderer_core::text_layout;
using basictypes::NodeId;

// Dimensions of a grid group (column widths, row heights) through the context's grid cache, measuring
// children by their sizes (`placing` false) or their outer sizes (true); with `want_index` while placing,
// also the position of `child` among the counted children.
support::Result<std::pair<eval::GridDims, std::optional<std::size_t>>>
grid_dims(const eval::EvalCtx& ctx, NodeId grid, const std::vector<NodeId>& children, std::uint32_t cols,
          bool reserve, bool want_index, NodeId child, bool placing);

// A text node's children as text children for measuring, with its wrap width and alignment: what its
// measured size and the positions of its runs are laid out from.
struct TextInput {
    std::vector<scene::TextChild> children;
    std::optional<float> wrap;
    scene::TextAlign align = scene::TextAlign::Left;
};
support::Result<TextInput> text_input(const nodes::NodeKind::Text& text, const eval::EvalCtx& ctx);

// A text node's input laid out, remembered for the frame (EvalCtx::recalled_record): its measured size is the
// layout's, and its runs' positions come from its lines.
struct LaidText {
    TextInput input;
    text_layout::TextLayout layout;

    // Its runs' raw positions, found on first use in one pass over the lines.
    const RunStarts& run_starts() const {
        if (!starts)
            starts = find_run_starts(input.children, layout);
        return *starts;
    }

private:
    // A record belongs to one evaluation context, which one thread uses.
    mutable std::optional<RunStarts> starts;
};
support::Result<std::shared_ptr<const LaidText>>
laid_text(const nodes::Node& node, const nodes::NodeKind::Text& text, const eval::EvalCtx& ctx);

} // namespace engine::layout
