/*
 * Works out the widths and heights of nodes. The get functions prefer an explicit size and
 * otherwise measure by kind: groups from their children, text from its laid-out lines, images from
 * their natural size; the outer variants then apply scale and rotation. Measuring a group calls
 * the get functions again for its children, so evaluation descends the tree, with guarded_step
 * around each automatic size and spend charging for the children visited. Laid-out text and grid
 * dimensions are remembered through the context, which lets the position code reuse them.
 */
#include "engine/eval_auto_size.hpp"

#include <cmath>

#include "engine/eval.hpp"
#include "engine/eval_expr.hpp"
#include "engine/eval_node.hpp"
#include "engine/eval_text.hpp"
#include "engine/image_lookup.hpp"
#include "engine/layout.hpp"
#include "engine/layout_scope.hpp"

namespace engine::nodes {

using eval::EvalCtx;
using support::Result;

namespace {

// Whether an explicit size is exactly ["auto_w", id] (width) or ["auto_h", id] (height) of the node: the
// self-reference that a text or image size resolves by the measured size.
bool is_self_size(const Number& attr, NodeId id, bool width) {
    if (!attr.expr)
        return false;
    // Only the outermost form is examined, so a sum that contains the call is an ordinary
    // expression. The call must also match the dimension: the automatic height used as a width is
    // no self-reference.
    const auto* call = std::get_if<values::FloatExpr::Call>(&attr.expr->form);
    if (!call)
        return false;
    if (width) {
        const auto* op = std::get_if<values::FloatCall::AutoWidth>(&call->op.op);
        return op && op->node == id;
    }
    const auto* op = std::get_if<values::FloatCall::AutoHeight>(&call->op.op);
    return op && op->node == id;
}

// The explicit other dimension of a text or image as a plain value, or none when it is unset or the exact
// self-reference.
Result<std::optional<double>> eval_explicit_other(const Node& node, const NodeBox& box, const EvalCtx& ctx,
                                                  bool width) {
    const Number& other = width ? box.size.height : box.size.width;
    // If both sizes are self-references, evaluating them here would lead from width to height and
    // back again. Treating the other one as unset ends that, and the measured size decides.
    if (!other.expr || is_self_size(other, node.id, !width))
        return std::optional<double>{};
    return std::optional<double>{PW_TRY(values::eval(*other.expr, ctx))};
}

// Children are measured through the get functions, so an explicit child size takes precedence over
// its content.
Result<double> size(const Node& node, const EvalCtx& ctx, bool width) {
    return width ? get_width(node, ctx) : get_height(node, ctx);
}

// Content size of a group along one axis.
Result<double> group_content(const Node& node, const NodeKind::Group& group, const EvalCtx& ctx, bool width) {
    PW_CHECK(ctx.spend(group.children.size()));
    // Takes in all children without asking counted. Starting from 0 makes an empty group measure 0
    // and keeps negative sizes from having an effect, and a child whose size is NaN is passed
    // over.
    auto max_of_all = [&]() -> Result<double> {
        double out = 0;
        for (NodeId id : group.children) {
            const Node* child = PW_TRY(ctx.node(id));
            out = layout::max_ignoring_nan(out, PW_TRY(size(*child, ctx, width)));
        }
        return out;
    };
    auto sum_of_counted = [&](bool reserve, const values::FloatExpr& gap) -> Result<double> {
        double sum = 0;
        std::size_t n = 0;
        for (NodeId id : group.children) {
            const Node* child = PW_TRY(ctx.node(id));
            if (!layout::counted(*child, ctx, reserve))
                continue;
            sum += PW_TRY(size(*child, ctx, width));
            ++n;
        }
        // Leaving here keeps the unsigned n - 1 from wrapping round and leaves the gap
        // unevaluated.
        if (n == 0)
            return 0.0;
        double g = PW_TRY(values::eval(gap, ctx));
        // Gaps lie only between counted children: 10, 20 and 30 with gap 5 give 60 + 2 * 5 = 70.
        return sum + g * static_cast<double>(n - 1);
    };
    return std::visit(
        [&](const auto& layout) -> Result<double> {
            using L = std::decay_t<decltype(layout)>;
            if constexpr (std::is_same_v<L, Layout::Center>) {
                return max_of_all();
            } else if constexpr (std::is_same_v<L, Layout::Column>) {
                // A column is as wide as its widest child and as high as the stack of its counted
                // ones; a row swaps the two.
                return width ? max_of_all() : sum_of_counted(layout.reserve, layout.gap);
            } else if constexpr (std::is_same_v<L, Layout::Row>) {
                return width ? sum_of_counted(layout.reserve, layout.gap) : max_of_all();
            } else {
                std::uint32_t cols = std::max<std::uint32_t>(layout.cols, 1);
                // The two false flags ask for no cell index and for plain sizes instead of outer
                // ones. The other layouts also use plain sizes, so scaling or rotating a child
                // does not by itself resize the group.
                auto [dims, index] = PW_TRY(layout::grid_dims(ctx, node.id, group.children, cols,
                                                              layout.reserve, false, node.id, false));
                const auto& rows = *dims.row_heights;
                // There are no rows when no child counts, and rows.size() - 1 would then wrap
                // round.
                if (rows.empty())
                    return 0.0;
                const auto& lengths = width ? *dims.column_widths : rows;
                double sum = 0;
                for (double length : lengths)
                    sum += length;
                // With 4 columns, a single child of width 50 and gap_x 10 the width is 50 + 3 * 10
                // = 80. Rows exist only where children fill them, so 5 children in 3 columns make
                // 2 rows and one vertical gap. Raising cols to at least 1 above keeps count - 1
                // from wrapping.
                double gap = PW_TRY(values::eval(width ? layout.gap_x : layout.gap_y, ctx));
                // Every column counts in the gaps, occupied or not.
                const std::size_t count = width ? std::size_t{cols} : rows.size();
                return sum + gap * static_cast<double>(count - 1);
            }
        },
        group.layout.value);
}

// Padding is added outside the content even when that is 0, so an empty group with paddings 10 and
// 20 measures 30.
Result<double> group_size(const Node& node, const NodeKind::Group& group, const EvalCtx& ctx, bool width) {
    double content = PW_TRY(group_content(node, group, ctx, width));
    double first = PW_TRY(eval_or(width ? group.padding.left : group.padding.top, ctx, 0.0));
    double second = PW_TRY(eval_or(width ? group.padding.right : group.padding.bottom, ctx, 0.0));
    return content + first + second;
}

Result<double> text_size(const Node& node, const NodeKind::Text& text, const EvalCtx& ctx, bool width) {
    const auto laid = PW_TRY(layout::laid_text(node, text, ctx));
    auto other = PW_TRY(eval_explicit_other(node, text.node_box, ctx, width));
    double mw = laid->layout.width;
    double mh = laid->layout.height;
    // The asked dimension goes in first and its counterpart second, hence the swap for the height.
    // The explicit counterpart, if there is one, goes in last.
    return width ? layout::aspect_size(mw, mh, other) : layout::aspect_size(mh, mw, other);
}

// Measures the run by itself, with no wrap width and left alignment, so the result does not depend
// on how the enclosing text breaks its lines.
Result<double> run_size(const Node& node, const EvalCtx& ctx, bool width) {
    scene::TextChild child = PW_TRY(eval_as_text_child_for_layout(node, ctx));
    // The span views the local child without copying it, so child has to outlive this call.
    auto measured = layout::measure_text(std::span<const scene::TextChild>(&child, 1), std::nullopt,
                                         scene::TextAlign::Left);
    return width ? double{measured.width} : double{measured.height};
}

Result<double> image_size(const Node& node, const NodeKind::Image& image, const EvalCtx& ctx, bool width) {
    values::SharedText path = PW_TRY(eval_or(image.path, ctx, eval::empty_text()));
    auto loaded = image_lookup::look_up(*path);
    // An image that cannot be looked up measures 0 in both dimensions, even if one of them is set
    // explicitly.
    if (!loaded)
        return 0.0;
    double nw = loaded->width;
    double nh = loaded->height;
    auto other = PW_TRY(eval_explicit_other(node, image.node_box, ctx, width));
    return width ? layout::aspect_size(nw, nh, other) : layout::aspect_size(nh, nw, other);
}

// A layer takes the natural size of its parent image, not the size set on that image. Without an
// image as direct parent, or when the look-up fails, it is 0.
Result<double> layer_size(const Node& node, const EvalCtx& ctx, bool width) {
    if (!node.parent)
        return 0.0;
    const Node* parent = PW_TRY(ctx.node(*node.parent));
    const auto* image = parent->kind.get_if<NodeKind::Image>();
    if (!image)
        return 0.0;
    values::SharedText path = PW_TRY(eval_or(image->path, ctx, eval::empty_text()));
    auto natural = image_lookup::look_up(*path);
    if (!natural)
        return 0.0;
    return width ? double{natural->width} : double{natural->height};
}

// Ignores an explicit value for the asked dimension, which is the callers' business. Width and
// height use different AutoOp values, so guarded_step can tell the two steps of one node apart.
// The value supplied for a cut step is 0.
Result<double> auto_size(const Node& node, const EvalCtx& ctx, bool width) {
    auto op = width ? layout::AutoOp::Width : layout::AutoOp::Height;
    auto cut = []() -> Result<double> { return 0.0; };
    return layout::guarded_step<double>(
        node, ctx, op,
        [&]() -> Result<double> {
            return visit_kind(
                [&](const auto& kind) -> Result<double> {
                    using K = std::decay_t<decltype(kind)>;
                    // Kinds without a branch here end at 0; a rectangle or ellipse has a box but
                    // no content to measure.
                    if constexpr (std::is_same_v<K, NodeKind::Group>)
                        return group_size(node, kind, ctx, width);
                    else if constexpr (std::is_same_v<K, NodeKind::Text>)
                        return text_size(node, kind, ctx, width);
                    else if constexpr (std::is_same_v<K, NodeKind::TextGroup> ||
                                       std::is_same_v<K, NodeKind::TextSpan>)
                        return run_size(node, ctx, width);
                    else if constexpr (std::is_same_v<K, NodeKind::Image>)
                        return image_size(node, kind, ctx, width);
                    else if constexpr (std::is_same_v<K, NodeKind::Layer>)
                        return layer_size(node, ctx, width);
                    else
                        return 0.0;
                },
                node.kind);
        },
        cut);
}

// layout_box gives null for text runs, so a size set on a line or span is not read here and the
// run is measured. The automatic size is passed as a lambda, so nothing is measured unless
// explicit_or calls it.
Result<double> explicit_or_auto(const Node& node, const EvalCtx& ctx, bool width) {
    if (const NodeBox* box = layout_box(node)) {
        return explicit_or(width ? box->size.width : box->size.height, ctx,
                           [&] { return auto_size(node, ctx, width); });
    }
    return auto_size(node, ctx, width);
}

// Both plain dimensions are needed for either outer one, because rotation mixes them: after a
// quarter turn, a box 100 wide and 20 high takes up a width of 20.
Result<double> outer_size(const Node& node, const EvalCtx& ctx, bool width) {
    const NodeBox* box = layout_box(node);
    if (!box)
        return explicit_or_auto(node, ctx, width);
    double first = PW_TRY(explicit_or_auto(node, ctx, width));
    double sx = PW_TRY(eval_or(box->scale_x, ctx, 1.0));
    double sy = PW_TRY(eval_or(box->scale_y, ctx, 1.0));
    double rotation = PW_TRY(eval_or(box->rotation, ctx, 0.0));
    double second = PW_TRY(explicit_or_auto(node, ctx, !width));
    // Position and pivot are 0 because they move the bounding box without changing its extent.
    const auto own = layout::OwnTransform::make(0, 0, sx, sy, rotation, 0, 0);
    // first is the asked dimension, so for the height the arguments are swapped back to width,
    // then height.
    return width ? layout::outer_width(first, second, own) : layout::outer_height(second, first, own);
}

// The parent's own scale and rotation are left out, since its children are placed inside it before
// those apply. The result includes the padding, which is why centring subtracts it again.
Result<double> parent_size(std::optional<NodeId> parent, const EvalCtx& ctx, bool width) {
    if (!parent)
        return eval::eval_guarded(width ? ctx.scene.width : ctx.scene.height, ctx);
    const Node* node = PW_TRY(ctx.node(*parent));
    return explicit_or_auto(*node, ctx, width);
}

} // namespace

// The returned pointer refers into the node and is valid only as long as the node. Text lines and
// spans give null although they carry a box; run_box serves those, and no kind is accepted by
// both.
const NodeBox* layout_box(const Node& node) {
    return visit_kind(
        [](const auto& kind) -> const NodeBox* {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, NodeKind::Group> || std::is_same_v<K, NodeKind::Rect> ||
                          std::is_same_v<K, NodeKind::Ellipse> || std::is_same_v<K, NodeKind::Text> ||
                          std::is_same_v<K, NodeKind::Image> || std::is_same_v<K, NodeKind::Layer>)
                return &kind.node_box;
            else
                return nullptr;
        },
        node.kind);
}

const NodeBox* run_box(const Node& node) {
    if (const auto* line = node.kind.get_if<NodeKind::TextGroup>())
        return &line->node_box;
    if (const auto* span = node.kind.get_if<NodeKind::TextSpan>())
        return &span->node_box;
    return nullptr;
}

bool is_text_run(const Node& node) {
    return run_box(node) != nullptr;
}

// For text and images the automatic width can still depend on an explicit height, and the height
// on an explicit width.
Result<double> auto_width(const Node& node, const EvalCtx& ctx) {
    return auto_size(node, ctx, true);
}
Result<double> auto_height(const Node& node, const EvalCtx& ctx) {
    return auto_size(node, ctx, false);
}
Result<double> get_width(const Node& node, const EvalCtx& ctx) {
    return explicit_or_auto(node, ctx, true);
}
Result<double> get_height(const Node& node, const EvalCtx& ctx) {
    return explicit_or_auto(node, ctx, false);
}
Result<double> get_outer_width(const Node& node, const EvalCtx& ctx) {
    return outer_size(node, ctx, true);
}
Result<double> get_outer_height(const Node& node, const EvalCtx& ctx) {
    return outer_size(node, ctx, false);
}
Result<double> get_parent_width(std::optional<NodeId> parent, const EvalCtx& ctx) {
    return parent_size(parent, ctx, true);
}
Result<double> get_parent_height(std::optional<NodeId> parent, const EvalCtx& ctx) {
    return parent_size(parent, ctx, false);
}

} // namespace engine::nodes

namespace engine::layout {

using eval::EvalCtx;
using nodes::Node;
using support::Result;

Result<TextInput> text_input(const nodes::NodeKind::Text& text, const EvalCtx& ctx) {
    TextInput out;
    out.children = PW_TRY(nodes::eval_text_children_for_layout(text.children, ctx));
    // Without a wrap expression the field keeps the value TextInput starts with.
    if (text.wrap.expr)
        out.wrap = static_cast<float>(PW_TRY(values::eval(*text.wrap.expr, ctx)));
    out.align = text.text_align.value_or(scene::TextAlign::Left);
    return out;
}

// One record serves the text's width, its height and the positions of its runs, so these agree
// with each other. The separate AutoOp value keeps it apart from the node's other steps.
Result<std::shared_ptr<const LaidText>> laid_text(const Node& node, const nodes::NodeKind::Text& text,
                                                  const EvalCtx& ctx) {
    return remembered_record<LaidText>(
        node, ctx, static_cast<int>(AutoOp::LaidText), [&]() -> Result<LaidText> {
            LaidText laid;
            laid.input = PW_TRY(text_input(text, ctx));
            laid.layout = layout_text(laid.input.children, laid.input.wrap, laid.input.align);
            return laid;
        });
}

Result<std::pair<eval::GridDims, std::optional<std::size_t>>>
grid_dims(const EvalCtx& ctx, NodeId grid, const std::vector<NodeId>& children, std::uint32_t cols,
          bool reserve, bool want_index, NodeId child, bool placing) {
    // At least one column is needed, since the cell computation divides by this number.
    std::uint64_t c = std::max<std::uint32_t>(cols, 1);
    // The cache holds nothing across this computation: it measures children, which may fill other entries.
    eval::GridDims dims = PW_TRY(ctx.grid_dims_cached(grid, placing, [&]() -> Result<eval::GridDims> {
        PW_CHECK(ctx.spend(children.size()));
        // Children fill the cells row by row, so the occupied columns are the first ones.
        std::vector<double> widths;
        std::vector<double> heights;
        // Filled only when placing; it maps a child to its number among the counted children, not
        // to its place in the list.
        std::unordered_map<NodeId, std::size_t> indices;
        std::size_t i = 0;
        for (NodeId id : children) {
            const Node* node = PW_TRY(ctx.node(id));
            if (!counted(*node, ctx, reserve))
                continue;
            // With 3 columns, the fifth counted child has i = 4 and lands in row 1, column 1.
            // Children that are not counted leave i alone, so later ones close up the gap.
            std::size_t row = i / c;
            std::size_t column = i % c;
            if (heights.size() < row + 1)
                heights.resize(row + 1, 0.0);
            // Grows only as far as children reach: 2 children in 4 columns leave 2 widths, not 4.
            if (widths.size() < column + 1)
                widths.resize(column + 1, 0.0);
            // Placing uses outer sizes and measuring a group uses plain ones, so the two results
            // differ and placing is part of what the cache is asked for.
            double w = PW_TRY(placing ? nodes::get_outer_width(*node, ctx) : nodes::get_width(*node, ctx));
            double h = PW_TRY(placing ? nodes::get_outer_height(*node, ctx) : nodes::get_height(*node, ctx));
            widths[column] = max_ignoring_nan(widths[column], w);
            heights[row] = max_ignoring_nan(heights[row], h);
            // An id that occurs twice in the list keeps its first cell.
            if (placing)
                indices.try_emplace(id, i);
            ++i;
        }
        eval::GridDims out;
        if (placing) {
            // Sums up what lies before each cell: lengths 50 and 40 become 0, 50 and 90. The list
            // has one entry more than lengths and is never empty, which the clamp in the grid
            // placement relies on.
            auto running = [](const std::vector<double>& lengths) {
                std::vector<double> before{0.0};
                before.reserve(lengths.size() + 1);
                for (double length : lengths)
                    before.push_back(before.back() + length);
                return std::make_shared<const std::vector<double>>(std::move(before));
            };
            // The sums must be taken before widths and heights are moved into the result below.
            out.columns_before = running(widths);
            out.rows_before = running(heights);
            out.indices = std::make_shared<const std::unordered_map<NodeId, std::size_t>>(std::move(indices));
        }
        out.column_widths = std::make_shared<const std::vector<double>>(std::move(widths));
        out.row_heights = std::make_shared<const std::vector<double>>(std::move(heights));
        return out;
    }));
    std::optional<std::size_t> index;
    // The look-up stays outside the cached computation, so one set of dimensions serves every
    // child of the grid. indices is null when the dimensions were made for measuring.
    if (want_index && dims.indices) {
        if (auto found = dims.indices->find(child); found != dims.indices->end())
            index = found->second;
    }
    return std::pair{std::move(dims), index};
}

} // namespace engine::layout
