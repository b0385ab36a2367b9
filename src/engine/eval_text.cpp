/*
 * Builds the scene form of a text node and, recursively, of its lines and spans. eval_text_node
 * evaluates the node's own values and then hands its child ids to text_children_into, which fills
 * each child in place through text_child_into; a line leads back to text_children_into with its
 * own children. The with_overrides flag travels down unchanged: it is true for the scene and false
 * for measuring, where positions and transforms of runs are left out. Results are written through
 * references to keep the stack small for deep nesting, and the first error ends the whole
 * evaluation.
 */
#include "engine/eval_text.hpp"

#include "engine/eval.hpp"
#include "engine/eval_auto_position.hpp"
#include "engine/eval_auto_size.hpp"
#include "engine/eval_expr.hpp"
#include "engine/eval_node.hpp"
#include "engine/eval_style.hpp"
#include "engine/layout_scope.hpp"
#include "scene/transform.hpp"

namespace engine::nodes {

using eval::EvalCtx;
using support::Result;
using support::Status;

namespace {

// Joins the two separate results into the single record the scene keeps; absent values stay
// absent.
void set_decorations(scene::TextDecoration& out, DecorationValues underline, DecorationValues strike) {
    out.underline_color = std::move(underline.color);
    out.underline_width = underline.width;
    out.underline_offset = underline.offset;
    out.strike_color = std::move(strike.color);
    out.strike_width = strike.width;
    out.strike_offset = strike.offset;
}

// The run that carries the rotation, scale or pivot applying to a span: the span itself or the nearest
// enclosing line or span that sets one of them.
Result<const Node*> transform_carrier(const Node& span, const EvalCtx& ctx) {
    return layout::nearest_run(ctx, span, [](const NodeBox& box) {
        return box.rotation.expr || box.scale_x.expr || box.scale_y.expr || box.pivot_x.expr ||
               box.pivot_y.expr;
    });
}

// Empty when neither the span nor a run around it sets a rotation, scale or pivot.
Result<std::optional<scene::AffineTransform>> transform_override(const Node& span, const EvalCtx& ctx) {
    const Node* carrier = PW_TRY(transform_carrier(span, ctx));
    if (!carrier)
        return std::optional<scene::AffineTransform>{};
    // nearest_run chose the carrier by testing its box, so run_box has one to give.
    const NodeBox& box = *run_box(*carrier);
    // Size and position are the carrier's, not the span's, so all spans that share a rotated line
    // turn around the same point. An unset pivot is the middle: a carrier 80 wide gets a pivot x
    // of 40.
    double w = PW_TRY(auto_width(*carrier, ctx));
    double h = PW_TRY(auto_height(*carrier, ctx));
    auto [rx, ry] = PW_TRY(layout::text_raw_pos(*carrier, ctx));
    double rotation = PW_TRY(eval_or(box.rotation, ctx, 0.0));
    double sx = PW_TRY(eval_or(box.scale_x, ctx, 1.0));
    double sy = PW_TRY(eval_or(box.scale_y, ctx, 1.0));
    double px = PW_TRY(eval_or_else(box.pivot_x, ctx, w));
    double py = PW_TRY(eval_or_else(box.pivot_y, ctx, h));
    auto placed = renderer_core::transform::positional_transform(scene::AffineTransform::identity(), rx, ry,
                                                                 sx, sy, rotation, static_cast<float>(px),
                                                                 static_cast<float>(py));
    // placed is built at the carrier's raw position; combining it with the opposite translation
    // makes the override relative to that position.
    return std::optional{scene::AffineTransform::translate(-rx, -ry).concat(placed)};
}

// The axes are looked up separately and may come from different runs. If only x is overridden, by
// 12, the offset is 12 and 0; if neither is, there is no offset at all.
Result<std::optional<scene::RunOffset>> position_override(const Node& span, const EvalCtx& ctx) {
    auto dx = PW_TRY(layout::nearest_position_override_delta(ctx, span, layout::Axis::X));
    auto dy = PW_TRY(layout::nearest_position_override_delta(ctx, span, layout::Axis::Y));
    if (!dx && !dy)
        return std::optional<scene::RunOffset>{};
    return std::optional{
        scene::RunOffset{static_cast<float>(dx.value_or(0)), static_cast<float>(dy.value_or(0))}};
}

// Declared early because lines and their children call each other.
Status text_child_into(const Node& node, const EvalCtx& ctx, bool with_overrides, scene::TextChild& out);

// Lines and spans belong to their text at every frame: no visibility test. Children are built in place in
// the list, so nested lines keep no text child on the stack per level.
Status text_children_into(const std::vector<NodeId>& ids, const EvalCtx& ctx, bool with_overrides,
                          std::vector<scene::TextChild>& out) {
    // Both growth checks come before the reserve, so a refusal returns before memory is taken for
    // the list.
    PW_CHECK(ctx.grow_text(ids.size()));
    PW_CHECK(ctx.grow_scene(ids.size(), sizeof(scene::TextChild)));
    // With the full size reserved, finished children and their subtrees are not moved as the list
    // grows.
    out.reserve(ids.size());
    for (NodeId id : ids) {
        const Node* child = PW_TRY(ctx.node(id));
        PW_CHECK(text_child_into(*child, ctx, with_overrides, out.emplace_back()));
    }
    return {};
}

// The line's own values, kept out of text_line_into's frame, which stays on the stack for every level of
// nested lines.
[[gnu::noinline]] Status text_line_attributes(const Node& node, const NodeKind::TextGroup& line,
                                              const EvalCtx& ctx, scene::TextLine& out) {
    out.id = node.id.value;
    DecorationValues underline = PW_TRY(eval(line.underline_style, ctx));
    DecorationValues strike = PW_TRY(eval(line.strike_style, ctx));
    set_decorations(out.decoration, std::move(underline), std::move(strike));
    out.text_style = PW_TRY(eval_as_inheritable(ctx, node));
    // Copied without a default here, unlike the text node's alignment, which falls back to Left.
    out.text_align = line.text_align;
    return {};
}

Status text_line_into(const Node& node, const NodeKind::TextGroup& line, const EvalCtx& ctx,
                      bool with_overrides, scene::TextLine& out) {
    // The line's own values are finished before its children start, so their temporaries are off
    // the stack during the descent.
    PW_CHECK(text_line_attributes(node, line, ctx, out));
    return text_children_into(line.children, ctx, with_overrides, out.children);
}

[[gnu::noinline]] Status text_span_into(const Node& node, const NodeKind::TextSpan& span, const EvalCtx& ctx,
                                        bool with_overrides, scene::TextSpan& out) {
    out.id = node.id.value;
    DecorationValues underline = PW_TRY(eval(span.underline_style, ctx));
    DecorationValues strike = PW_TRY(eval(span.strike_style, ctx));
    set_decorations(out.decoration, std::move(underline), std::move(strike));
    // Measuring ignores explicit positions and transforms, so a run's own position never changes a size.
    if (with_overrides) {
        out.override_offset = PW_TRY(position_override(node, ctx));
        out.override_transform = PW_TRY(transform_override(node, ctx));
    }
    // The text is evaluated under the guard, so a span whose text refers to itself ends with a
    // neutral value instead of looping.
    out.text = PW_TRY(eval_or(span.text, ctx, eval::empty_text()));
    out.text_style = PW_TRY(eval_as_inheritable(ctx, node));
    return {};
}

Status text_child_into(const Node& node, const EvalCtx& ctx, bool with_overrides, scene::TextChild& out) {
    // The two forms are guarded under different operations: measuring a run while its scene form
    // is being built is not mistaken for a repeat.
    auto op = with_overrides ? layout::AutoOp::TextChild : layout::AutoOp::TextChildForLayout;
    // A line that holds itself, through a loop of children lists outside the scene's tree, has no end.
    auto repeated = []() -> Status { return eval::too_deep(); };
    return layout::guarded_step<void>(
        node, ctx, op,
        [&]() -> Status {
            // emplace first makes the child a line and then fills it through the reference, which
            // stays valid because nested children go into the line's own list.
            if (const auto* line = node.kind.get_if<NodeKind::TextGroup>())
                return text_line_into(node, *line, ctx, with_overrides, out.emplace<scene::TextLine>());
            if (const auto* span = node.kind.get_if<NodeKind::TextSpan>())
                return text_span_into(node, *span, ctx, with_overrides, out.emplace<scene::TextSpan>());
            return support::fail("expected tline or tspan node, got {}", node.id);
        },
        repeated);
}

// Gives the in-place result by value; on failure the partly filled child is dropped.
Result<scene::TextChild> text_child(const Node& node, const EvalCtx& ctx, bool with_overrides) {
    scene::TextChild out;
    PW_CHECK(text_child_into(node, ctx, with_overrides, out));
    return out;
}

} // namespace

Result<scene::TextChild> eval_as_text_child(const Node& node, const EvalCtx& ctx) {
    return text_child(node, ctx, true);
}

Result<scene::TextChild> eval_as_text_child_for_layout(const Node& node, const EvalCtx& ctx) {
    return text_child(node, ctx, false);
}

// Runs the same code as the scene's children, without overrides, so measured and drawn text have
// the same content and styles.
Result<std::vector<scene::TextChild>> eval_text_children_for_layout(const std::vector<NodeId>& ids,
                                                                    const EvalCtx& ctx) {
    std::vector<scene::TextChild> out;
    PW_CHECK(text_children_into(ids, ctx, false, out));
    return out;
}

Result<scene::TextNode> eval_text_node(const Node& node, const NodeKind::Text& text, const EvalCtx& ctx) {
    // The growth is checked before anything is evaluated, so a refused text node costs no further
    // work.
    PW_CHECK(ctx.grow_scene(1, sizeof(scene::TextStyle)));
    scene::TextNode out;
    DecorationValues underline = PW_TRY(eval(text.underline_style, ctx));
    DecorationValues strike = PW_TRY(eval(text.strike_style, ctx));
    double reveal = PW_TRY(eval_or(text.reveal, ctx, 1.0));
    // Most text nodes reveal everything and keep the default decorations: they carry no record.
    if (reveal < 0.999 || underline.color || strike.color) {
        scene::TextNodeUncommon uncommon;
        uncommon.reveal = reveal;
        set_decorations(uncommon.decoration, std::move(underline), std::move(strike));
        out.uncommon = std::move(uncommon);
    }
    out.node_box = PW_TRY(eval_node_box(node, text.node_box, ctx));
    out.keep_aspect = PW_TRY(eval_or(text.keep_aspect, ctx, true));
    // An unset wrap stays absent, so that no wrapping width is passed on as a number.
    if (text.wrap.expr)
        out.wrap = PW_TRY(values::eval(*text.wrap.expr, ctx));
    out.text_align = text.text_align.value_or(scene::TextAlign::Left);
    out.text_style = PW_TRY(eval_as_inheritable(ctx, node));
    out.sh_language = text.sh_language;
    out.sh_theme = text.sh_theme;
    // The children are built with overrides, since this is the form that is drawn.
    PW_CHECK(text_children_into(text.children, ctx, true, out.children));
    return out;
}

} // namespace engine::nodes
