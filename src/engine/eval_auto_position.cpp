/*
 * Computes where a node sits when its position is automatic. auto_x and auto_y share one guarded
 * path: a text run is looked up in the laid-out lines of its text ancestor, while a box is placed
 * by its parent group's layout or centred in the scene. Box placement combines outer sizes,
 * padding and the bounding box offset, and reads row, column and grid offsets through caches in
 * the context, so siblings can share one measuring pass. The text half maps a run's first glyph
 * into the text node's box and finds how far an explicit coordinate shifts a run from that
 * default.
 */
#include "engine/eval_auto_position.hpp"

#include <algorithm>
#include <cmath>

#include "engine/eval.hpp"
#include "engine/eval_auto_size.hpp"
#include "engine/eval_expr.hpp"
#include "engine/eval_node.hpp"
#include "engine/layout.hpp"
#include "engine/layout_scope.hpp"

namespace engine::nodes {

using eval::EvalCtx;
using layout::Axis;
using support::Result;

namespace {

// Offsets along the main axis of a row (x) or column (y) group's children, one per entry of `children`.
Result<eval::SharedFloats> flow_offsets(const EvalCtx& ctx, NodeId group, const std::vector<NodeId>& children,
                                        bool reserve, double gap, bool x_axis) {
    // The cache holds nothing across this computation: it measures children, which may fill other entries.
    return ctx.flow_offsets_cached(group, [&]() -> Result<eval::SharedFloats> {
        // Spending sits inside the callback, so the cost belongs to computing the list and not to
        // reading it from the cache.
        PW_CHECK(ctx.spend(children.size()));
        std::vector<double> offsets;
        offsets.reserve(children.size());
        double running = 0;
        for (NodeId id : children) {
            // The offset is pushed before the counted test so that the list keeps one entry per
            // child and node.position can index it. Widths 10, 20 and 30 with gap 5 give 0, 15 and
            // 40; if the second child is not counted they give 0, 15 and 15.
            offsets.push_back(running);
            const Node* child = PW_TRY(ctx.node(id));
            if (!layout::counted(*child, ctx, reserve))
                continue;
            double outer = PW_TRY(x_axis ? get_outer_width(*child, ctx) : get_outer_height(*child, ctx));
            // A gap is added after the last child too, but no entry follows that would show it.
            running = running + (gap + outer);
        }
        return std::make_shared<const std::vector<double>>(std::move(offsets));
    });
}

// Placement of a box node by its parent's layout along one axis.
Result<double> place(const Node& node, const EvalCtx& ctx, bool x_axis) {
    // The layout places the bounding box while the result is the node's own position, so the
    // offset between the two is subtracted in the formulas below. An offset of -50, for a box that
    // reaches 50 to the left of its position, moves the node 50 to the right.
    auto [ax, ay] = PW_TRY(aabb_offset(node, ctx));
    PaddingValues padding = PW_TRY(parent_padding(node.parent, ctx));
    double lead = x_axis ? padding.left : padding.top;
    double trail = x_axis ? padding.right : padding.bottom;
    double offset = x_axis ? ax : ay;

    auto centred = [&](auto&& align) -> Result<double> {
        double extent =
            PW_TRY(x_axis ? get_parent_width(node.parent, ctx) : get_parent_height(node.parent, ctx));
        double outer = PW_TRY(x_axis ? get_outer_width(node, ctx) : get_outer_height(node, ctx));
        double fraction = PW_TRY(align());
        // The fraction shares out the space left between the paddings. With extent 100, paddings
        // 10 and 20, outer size 30 and fraction 0.5 this is 10 + 40 * 0.5 = 30, less the offset. A
        // box larger than the space makes the free part negative and so starts before the padding
        // edge.
        return lead + (extent - lead - trail - outer) * fraction - offset;
    };
    auto half = []() -> Result<double> { return 0.5; };

    const NodeKind::Group* group = nullptr;
    if (node.parent) {
        const Node* parent = PW_TRY(ctx.node(*node.parent));
        group = parent->kind.get_if<NodeKind::Group>();
    }
    // A box held by something other than a group has no layout to follow: it is placed as a root node is,
    // centred in the scene.
    if (!group) {
        // Padding plays no part here: parent_padding also gives zeros without a parent group.
        double extent = PW_TRY(eval::eval_guarded(x_axis ? ctx.scene.width : ctx.scene.height, ctx));
        double outer = PW_TRY(x_axis ? get_outer_width(node, ctx) : get_outer_height(node, ctx));
        return 0 + (extent - 0 - 0 - outer) * 0.5 - offset;
    }

    auto along_flow = [&](bool reserve, const values::FloatExpr& gap_expr) -> Result<double> {
        // The cache is handed the group alone as key. Gap, reserve and axis need no place in it
        // because they follow from the group's layout: a row flows only along x and a column only
        // along y.
        double gap = PW_TRY(values::eval(gap_expr, ctx));
        eval::SharedFloats offsets =
            PW_TRY(flow_offsets(ctx, *node.parent, group->children, reserve, gap, x_axis));
        // The node's parent link comes from this very list, so it stands in it.
        if (node.position >= offsets->size())
            return 0.0;
        return lead + (*offsets)[node.position] - offset;
    };

    return std::visit(
        [&](const auto& layout) -> Result<double> {
            using L = std::decay_t<decltype(layout)>;
            if constexpr (std::is_same_v<L, Layout::Center>) {
                return centred(half);
            } else if constexpr (std::is_same_v<L, Layout::Column>) {
                // A column stacks along y, so x is its cross axis, where align supplies the
                // fraction. The row below mirrors this.
                if (x_axis)
                    return centred([&] { return values::eval(layout.align, ctx); });
                return along_flow(layout.reserve, layout.gap);
            } else if constexpr (std::is_same_v<L, Layout::Row>) {
                if (!x_axis)
                    return centred([&] { return values::eval(layout.align, ctx); });
                return along_flow(layout.reserve, layout.gap);
            } else {
                std::uint32_t cols = std::max<std::uint32_t>(layout.cols, 1);
                // The final true asks for outer sizes and also makes grid_dims fill
                // columns_before, rows_before and indices, which the steps below depend on.
                auto [dims, index] = PW_TRY(layout::grid_dims(ctx, *node.parent, group->children, cols,
                                                              layout.reserve, true, node.id, true));
                // A node that the grid does not count has no cell and gets plain 0, without
                // padding or offset.
                if (!index)
                    return 0.0;
                // With 3 columns, index 4 is column 1 of row 1. For column widths 50 and 40,
                // columns_before holds 0, 50 and 90, so x becomes lead + 50 + one gap_x, less the
                // offset.
                std::size_t cell = x_axis ? *index % cols : *index / cols;
                const auto& before = x_axis ? *dims.columns_before : *dims.rows_before;
                double sum = before[std::min(cell, before.size() - 1)];
                double gap = PW_TRY(values::eval(x_axis ? layout.gap_x : layout.gap_y, ctx));
                return lead + sum + gap * static_cast<double>(cell) - offset;
            }
        },
        group->layout.value);
}

Result<double> auto_position(const Node& node, const EvalCtx& ctx, bool x_axis) {
    auto op = x_axis ? layout::AutoOp::X : layout::AutoOp::Y;
    auto cut = []() -> Result<double> { return 0.0; };
    return layout::guarded_step<double>(
        node, ctx, op,
        [&]() -> Result<double> {
            // Runs must be tested first: layout_box gives null for them, so the test below would
            // send them to 0.
            if (is_text_run(node)) {
                auto pos = PW_TRY(layout::text_default_pos(node, ctx));
                return double{x_axis ? pos.first : pos.second};
            }
            // Paths, path commands and image layers have no automatic position.
            if (!layout_box(node) || node.kind.holds<NodeKind::Layer>())
                return 0.0;
            return place(node, ctx, x_axis);
        },
        cut);
}

} // namespace

Result<double> auto_x(const Node& node, const EvalCtx& ctx) {
    return auto_position(node, ctx, true);
}

Result<double> auto_y(const Node& node, const EvalCtx& ctx) {
    return auto_position(node, ctx, false);
}

// The transform is built at position 0, 0, so the result is relative to the node and can be used
// while its position is still being computed. The sizes come first because the pivot evaluation
// takes them too.
Result<std::pair<double, double>> aabb_offset(const Node& node, const EvalCtx& ctx) {
    const NodeBox* box = layout_box(node);
    if (!box)
        return std::pair{0.0, 0.0};
    double w = PW_TRY(get_width(node, ctx));
    double h = PW_TRY(get_height(node, ctx));
    double sx = PW_TRY(eval_or(box->scale_x, ctx, 1.0));
    double sy = PW_TRY(eval_or(box->scale_y, ctx, 1.0));
    double rotation = PW_TRY(eval_or(box->rotation, ctx, 0.0));
    double px = PW_TRY(eval_or_else(box->pivot_x, ctx, w));
    double py = PW_TRY(eval_or_else(box->pivot_y, ctx, h));
    return layout::aabb_offset(w, h, layout::OwnTransform::make(0, 0, sx, sy, rotation, px, py));
}

Result<PaddingValues> parent_padding(std::optional<NodeId> parent, const EvalCtx& ctx) {
    PaddingValues out;
    if (!parent)
        return out;
    const Node* node = PW_TRY(ctx.node(*parent));
    const auto* group = node->kind.get_if<NodeKind::Group>();
    if (!group)
        return out;
    // An unset side counts as 0, so a group may set some sides and leave out others.
    out.left = PW_TRY(eval_or(group->padding.left, ctx, 0.0));
    out.top = PW_TRY(eval_or(group->padding.top, ctx, 0.0));
    out.right = PW_TRY(eval_or(group->padding.right, ctx, 0.0));
    out.bottom = PW_TRY(eval_or(group->padding.bottom, ctx, 0.0));
    return out;
}

// Turns a missing ancestor into an error, so a caller that gets a pointer can read its kind as
// Text without a null check.
Result<const Node*> text_ancestor(const Node& node, const EvalCtx& ctx) {
    const Node* text = PW_TRY(
        eval::nearest_ancestor(ctx, node, [](const Node& n) { return n.kind.holds<NodeKind::Text>(); }));
    if (!text)
        return support::fail("node {} has no Text ancestor", node.id);
    return text;
}

} // namespace engine::nodes

namespace engine::layout {

using eval::EvalCtx;
using nodes::Node;
using nodes::NodeKind;
using support::Result;

namespace {

// text_node is borrowed, while raw and measured are copies that do not depend on the laid-out text
// staying alive.
struct RunInText {
    const Node* text_node;
    std::pair<float, float> raw;
    text_layout::TextSize measured;
};

Result<RunInText> locate_run(const Node& run, const EvalCtx& ctx) {
    const Node* t = PW_TRY(nodes::text_ancestor(run, ctx));
    const auto& text = t->kind.get<NodeKind::Text>();
    const auto laid = PW_TRY(laid_text(*t, text, ctx));
    const RunStarts& starts = laid->run_starts();
    auto found = starts.find(run.id.value);
    // A run without an entry in the map is put at 0, 0 instead of failing.
    const std::pair<float, float> raw = found == starts.end() ? std::pair{0.0f, 0.0f} : found->second;
    return RunInText{t, raw, {laid->layout.width, laid->layout.height}};
}

} // namespace

// Stops at the coordinates of the lines, so it evaluates neither the box size nor keep_aspect of
// the text node.
Result<std::pair<float, float>> text_raw_pos(const Node& run, const EvalCtx& ctx) {
    RunInText located = PW_TRY(locate_run(run, ctx));
    return located.raw;
}

Result<std::pair<float, float>> text_default_pos(const Node& run, const EvalCtx& ctx) {
    RunInText located = PW_TRY(locate_run(run, ctx));
    auto [rx, ry] = located.raw;
    float mw = located.measured.width;
    float mh = located.measured.height;
    // Lines without width or height have no ratio to the box, so the raw point is returned
    // unmapped and the box size is not evaluated.
    if (mw == 0 || mh == 0)
        return located.raw;
    const Node& t = *located.text_node;
    // These honour an explicit size, so the box can differ from the measured lines; text_box_point
    // receives both sizes to relate them.
    double w = PW_TRY(nodes::get_width(t, ctx));
    double h = PW_TRY(nodes::get_height(t, ctx));
    const auto& text = t.kind.get<NodeKind::Text>();
    bool keep = PW_TRY(nodes::eval_or(text.keep_aspect, ctx, true));
    return text_box_point(rx, ry, mw, mh, w, h, keep);
}

Result<std::optional<double>> nearest_position_override_delta(const EvalCtx& ctx, const Node& node,
                                                              Axis axis) {
    auto coordinate = [axis](const nodes::NodeBox& box) -> const nodes::Number& {
        return axis == Axis::X ? box.position.x : box.position.y;
    };
    const Node* carrier = PW_TRY(
        nearest_run(ctx, node, [&](const nodes::NodeBox& box) { return coordinate(box).expr != nullptr; }));
    // An empty result differs from a delta of 0, which means an explicit coordinate equal to the
    // default.
    if (!carrier)
        return std::optional<double>{};
    // The predicate above accepted the carrier because this expression is set, so it can be
    // dereferenced.
    double v = PW_TRY(values::eval(*coordinate(*nodes::run_box(*carrier)).expr, ctx));
    auto pos = PW_TRY(text_default_pos(*carrier, ctx));
    // The default is the carrier's, not the node's. A line set to x = 120 with default 100 gives
    // 20, for itself and for a span inside it that sets no x.
    return std::optional<double>{v - double{axis == Axis::X ? pos.first : pos.second}};
}

} // namespace engine::layout
