#pragma once
// Automatic sizes and positions: nodes without an explicit size take the size of their content, nodes
// without an explicit position are placed by their group's layout, and text runs find where their first
// glyph lies in their text node's laid-out lines.
//
// Every size or position of a child inside a layout is read as a plain value (explicit attributes are
// evaluated without the self-reference guard); padding, scales, rotation and pivots go through the guard.
// Cycles among plain values are cut where an automatic value meets itself again (see PlainScope).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/basictypes.hpp"
#include "engine/nodes.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/text_layout.hpp"
#include "support/error.hpp"

namespace engine::eval {
class EvalCtx;
struct GridDims;
} // namespace engine::eval

namespace engine::layout {

namespace scene = renderer_core::scene;
namespace text_layout = renderer_core::text_layout;
using basictypes::NodeId;

// ---- Arithmetic over plain numbers ----

// The larger value, a NaN operand ignored (maxima of sizes start at 0, so they never become NaN).
double max_ignoring_nan(double a, double b);
// The smaller value, a NaN operand ignored.
double min_ignoring_nan(double a, double b);

// Size of the axis-aligned bounding box of a w × h box scaled by (sx, sy) and rotated by `rotation`
// degrees. Scales are not made absolute: a negative scale gives a negative outer size.
double outer_width(double w, double h, double sx, double sy, double rotation);
double outer_height(double w, double h, double sx, double sy, double rotation);

// Offset of the top-left corner of the bounding box of a box rotated and scaled about the pivot (px, py)
// from the box's position.
std::pair<double, double> aabb_offset(double w, double h, double sx, double sy, double rotation, double px,
                                      double py);

// The automatic size of a text or image along one axis from its measured (natural) size: the measure
// itself when the other axis has no explicit size, else the explicit other size scaled by the aspect
// ratio (0 when the other measure is 0).
double aspect_size(double measure, double other_measure, std::optional<double> explicit_other);

// Where a point (rx, ry) of laid-out text of size (mw, mh) lands in a text box of size (w, h): scaled to
// fill the box, uniformly and centred when `keep_aspect`. Text of zero size is not scaled.
std::pair<float, float> text_box_point(float rx, float ry, float mw, float mh, double w, double h,
                                       bool keep_aspect);

// Raw positions of the runs (tlines and tspans, by id) in laid-out lines (one per text child, in order):
// the first glyph of a run's spans, x as the line gives it, y from the top of the first line. A run is
// found in the first line holding a glyph of it, among the first stretch of consecutive spans there that
// are or lie inside it. Runs without a glyph are absent.
using RunStarts = std::unordered_map<std::uint64_t, std::pair<float, float>>;
RunStarts find_run_starts(std::span<const scene::TextChild> children, const text_layout::TextLayout& layout);

// ---- Text measuring as evaluation sees it ----

// The text layout that evaluation measures and lays out with. Tests install a font-independent one on
// their own thread; everything else uses renderer_core's layout on the calling thread's engine.
class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    virtual text_layout::TextLayout layout(std::span<const scene::TextChild> children,
                                           std::optional<float> wrap_width, scene::TextAlign align) = 0;
};

// The measurer installed on the calling thread, or null.
TextMeasurer* installed_measurer();

// Installs a measurer for the calling thread while it lives.
class ScopedTextMeasurer {
public:
    explicit ScopedTextMeasurer(TextMeasurer& measurer);
    ~ScopedTextMeasurer();
    ScopedTextMeasurer(const ScopedTextMeasurer&) = delete;
    ScopedTextMeasurer& operator=(const ScopedTextMeasurer&) = delete;

private:
    TextMeasurer* previous_;
};

text_layout::TextLayout layout_text(std::span<const scene::TextChild> children,
                                    std::optional<float> wrap_width, scene::TextAlign align);
text_layout::TextSize measure_text(std::span<const scene::TextChild> children,
                                   std::optional<float> wrap_width, scene::TextAlign align);

// ---- Layout operations at a context's frame ----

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

namespace engine::nodes {

namespace scene = renderer_core::scene;

// The box of the kinds placed and sized by a box of their own (group, rect, ellipse, text, image, layer), as
// layouts, point mapping and bounds read it; null for text runs, paths and path commands.
const NodeBox* layout_box(const Node& node);
// The box of a text run (tline or tspan), else null.
const NodeBox* run_box(const Node& node);
// Whether the node is a text run (tline or tspan).
bool is_text_run(const Node& node);

// Explicit size as a plain value if set (box kinds only), else the automatic size.
support::Result<double> get_width(const Node& node, const eval::EvalCtx& ctx);
support::Result<double> get_height(const Node& node, const eval::EvalCtx& ctx);
// Size of the node's rotated and scaled box.
support::Result<double> get_outer_width(const Node& node, const eval::EvalCtx& ctx);
support::Result<double> get_outer_height(const Node& node, const eval::EvalCtx& ctx);
// Size of the parent, or of the scene without one.
support::Result<double> get_parent_width(std::optional<NodeId> parent, const eval::EvalCtx& ctx);
support::Result<double> get_parent_height(std::optional<NodeId> parent, const eval::EvalCtx& ctx);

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

// A tline or tspan as a text child for measuring: no position or transform overrides.
support::Result<scene::TextChild> eval_as_text_child_for_layout(const Node& node, const eval::EvalCtx& ctx);
// A tline or tspan as the text child of a scene, with a span's position and transform overrides.
support::Result<scene::TextChild> eval_as_text_child(const Node& node, const eval::EvalCtx& ctx);
// The text children with these ids, in order, for measuring.
support::Result<std::vector<scene::TextChild>> eval_text_children_for_layout(const std::vector<NodeId>& ids,
                                                                             const eval::EvalCtx& ctx);

} // namespace engine::nodes
