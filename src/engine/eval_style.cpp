/*
 * Finds z values and text style values for a node, looking along its ancestors for what the node
 * leaves unset, and records with each result whether it was set or inherited. eval_z and
 * eval_text_inherited follow the same order: the node's own expression, then the nearest ancestor
 * that sets one, then a fallback. Each expression is evaluated under a guard, so one that leads
 * back to itself gives a neutral value. The ancestor walks go through nearest_ancestor_known,
 * which keeps answers per Question, so a Question must stay paired with one predicate. Decorations
 * are evaluated plainly, without guard or inheritance.
 */
#include "engine/eval_style.hpp"

#include "engine/eval.hpp"
#include "engine/eval_expr.hpp"

namespace engine::eval {

using nodes::Node;
using nodes::NodeKind;
using support::Result;

namespace {

// The node's own z attribute, for the kinds that carry one.
const nodes::Number* z_attribute(const Node& node) {
    return nodes::visit_kind(
        [](const auto& kind) -> const nodes::Number* {
            using K = std::decay_t<decltype(kind)>;
            // The named kinds must be tested before the general node_box case: lines and spans
            // have a box too, and would otherwise answer with its z.
            if constexpr (std::is_same_v<K, NodeKind::Path>)
                return &kind.z_level;
            else if constexpr (std::is_same_v<K, NodeKind::TextGroup> ||
                               std::is_same_v<K, NodeKind::TextSpan>)
                return nullptr; // their box's z takes no part: they follow their ancestors
            else if constexpr (requires { kind.node_box; })
                return &kind.node_box.z_level;
            else
                return nullptr;
        },
        node.kind);
}

const nodes::TextStyle* text_style_of(const Node& node) {
    return nodes::visit_kind(
        [](const auto& kind) -> const nodes::TextStyle* {
            // Decided at compile time by whether the kind has a text_style member, so a new kind
            // with one takes part without a change here.
            if constexpr (requires { kind.text_style; })
                return &kind.text_style;
            else
                return nullptr;
        },
        node.kind);
}

bool is_text_node(const Node& node) {
    return node.kind.holds<NodeKind::Text>();
}

// Paints and colors have their own scene types; every other attribute type is its own scene type.
template <class T>
using SceneValue = std::conditional_t<std::is_same_v<T, values::Paint>, scene::Paint,
                                      std::conditional_t<std::is_same_v<T, values::Color>, scene::Color, T>>;

template <class T> SceneValue<T> to_scene(T value) {
    if constexpr (std::is_same_v<T, values::Paint>)
        return to_scene_paint(value);
    else if constexpr (std::is_same_v<T, values::Color>)
        return value.color;
    else
        return value;
}

// One text style attribute of a text node, line or span, with the inheritance walk: up through the
// enclosing lines and spans to the text node, ending at the first that sets the attribute.
// The questions whose answers the walks keep (nearest_ancestor_known): one per text style attribute, in
// the style's order, then z.
enum Question {
    FillColor,
    StrokeColor,
    StrokeWidth,
    Alpha,
    Font,
    FontSize,
    FontWeight,
    Italic,
    Underline,
    Strike,
    Z
};

// question and field must name the same attribute, since the walk's answer is kept under question
// alone. For example, a span without a font size, in a line that sets 20, in a text that sets 30,
// gets 20 marked as inherited.
template <class T>
Result<scene::Inheritable<SceneValue<T>>>
eval_text_inherited(const EvalCtx& ctx, const Node& node, Question question,
                    nodes::AttrExpr<T> nodes::TextStyle::*field, const T& fallback) {
    using Out = scene::Inheritable<SceneValue<T>>;
    const nodes::TextStyle* own = text_style_of(node);
    if (own && (own->*field).expr) {
        T value = PW_TRY(eval_guarded(*(own->*field).expr, ctx));
        return Out::set(to_scene(std::move(value)));
    }
    // A text node is where inheritance starts, so its unset attribute counts as set to the
    // fallback and nothing above it is asked.
    if (is_text_node(node))
        return Out::set(to_scene(fallback));
    // Besides a node that sets the attribute, the walk ends at the text node and at a node without
    // a text style, so no value comes from outside the text.
    const Node* stop = PW_TRY(nearest_ancestor_known(ctx, node, question, [&](const Node& n) {
        const nodes::TextStyle* style = text_style_of(n);
        return !style || (style->*field).expr || is_text_node(n);
    }));
    const nodes::TextStyle* style = stop ? text_style_of(*stop) : nullptr;
    // The walk may have found nothing, a node without a text style, or a text node that leaves the
    // attribute unset: all three give the fallback.
    if (!style || !(style->*field).expr)
        return Out::inherited(to_scene(fallback));
    const values::Expr<T>& expr = *(style->*field).expr;
    // The guard is on the ancestor's expression. If that expression is already being evaluated
    // further up, as when it depends on this very value, the neutral value ends the loop.
    GuardScope guard(ctx, &expr);
    if (!guard.entered())
        return Out::set(to_scene(neutral_value<T>()));
    T value = PW_TRY(values::eval(expr, ctx));
    return Out::inherited(to_scene(std::move(value)));
}

values::SharedText sans_serif() {
    // Never destroyed: frames may still be evaluated on other threads while the process exits.
    static const auto* text = new values::SharedText(std::make_shared<const std::string>("sans-serif"));
    return *text;
}

} // namespace

// A shape without a z in a group whose z is 3 gets 3, marked as inherited. A line or span passes
// over the lines around it, because z_attribute gives null for them as well.
Result<scene::Inheritable<double>> eval_z(const EvalCtx& ctx, const Node& node) {
    using Out = scene::Inheritable<double>;
    if (const nodes::Number* own = z_attribute(node); own && own->expr)
        return Out::set(PW_TRY(eval_guarded(*own->expr, ctx)));
    const Node* setter = PW_TRY(nearest_ancestor_known(ctx, node, Z, [](const Node& n) {
        const nodes::Number* z = z_attribute(n);
        return z && z->expr;
    }));
    if (!setter)
        return Out::inherited(0.0);
    // The predicate accepted only nodes whose z is set, so both dereferences hold.
    const values::FloatExpr& z = *z_attribute(*setter)->expr;
    GuardScope guard(ctx, &z);
    if (!guard.entered())
        return Out::set(0.0);
    return Out::inherited(PW_TRY(values::eval(z, ctx)));
}

} // namespace engine::eval

namespace engine::nodes {

using eval::EvalCtx;
using support::Result;

// Each attribute is walked separately, so one span can take its color from a line and its size
// from the text node. The last argument is the value used when no node on the way sets the
// attribute, and the first failure ends the whole style.
Result<scene::TextStyle> eval_as_inheritable(const EvalCtx& ctx, const Node& node) {
    scene::TextStyle out;
    using eval::eval_text_inherited;
    out.fill_color =
        PW_TRY(eval_text_inherited(ctx, node, eval::FillColor, &TextStyle::fill_color, values::Paint{}));
    out.stroke_color =
        PW_TRY(eval_text_inherited(ctx, node, eval::StrokeColor, &TextStyle::stroke_color, values::Color{}));
    out.stroke_width =
        PW_TRY(eval_text_inherited(ctx, node, eval::StrokeWidth, &TextStyle::stroke_width, 1.0));
    out.alpha = PW_TRY(eval_text_inherited(ctx, node, eval::Alpha, &TextStyle::alpha, 1.0));
    out.font_family =
        PW_TRY(eval_text_inherited(ctx, node, eval::Font, &TextStyle::font, eval::sans_serif()));
    out.font_size = PW_TRY(eval_text_inherited(ctx, node, eval::FontSize, &TextStyle::font_size, 16.0));
    out.font_weight =
        PW_TRY(eval_text_inherited(ctx, node, eval::FontWeight, &TextStyle::font_weight, 400.0));
    out.italic = PW_TRY(eval_text_inherited(ctx, node, eval::Italic, &TextStyle::italic, false));
    out.underline = PW_TRY(eval_text_inherited(ctx, node, eval::Underline, &TextStyle::underline, 0.0));
    out.strike = PW_TRY(eval_text_inherited(ctx, node, eval::Strike, &TextStyle::strike, 0.0));
    return out;
}

// An unset value stays absent instead of becoming a default, which lets eval_text_node tell
// whether a decoration color was given.
Result<DecorationValues> eval(const DecorationStyle& style, const EvalCtx& ctx) {
    DecorationValues out;
    if (style.color.expr)
        out.color = eval::to_scene_paint(PW_TRY(values::eval(*style.color.expr, ctx)));
    if (style.width.expr)
        out.width = PW_TRY(values::eval(*style.width.expr, ctx));
    if (style.offset.expr)
        out.offset = PW_TRY(values::eval(*style.offset.expr, ctx));
    return out;
}

} // namespace engine::nodes
