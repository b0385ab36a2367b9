/*
 * Builds the scene tree of one frame by walking a node and its visible descendants and filling
 * scene nodes with evaluated attributes. The public entry for a node calls eval_into, which
 * dispatches on the kind: groups recurse and build their children in place, the other drawable
 * kinds are built as values and moved in. An attribute that is set is evaluated, mostly under the
 * guard; an unset one takes a constant, an automatic position or size, or half of a length. That
 * last default fixes an order: a box's size must be known before its pivots and before a group's
 * camera. Any error, including a refused charge to the context, ends the walk and no tree is
 * returned.
 */
#include "engine/eval_node.hpp"

#include "engine/eval.hpp"
#include "engine/eval_auto_position.hpp"
#include "engine/eval_auto_size.hpp"
#include "engine/eval_expr.hpp"
#include "engine/eval_style.hpp"
#include "engine/eval_text.hpp"
#include "engine/image_lookup.hpp"
#include "support/log.hpp"

namespace engine::nodes {

using eval::EvalCtx;
using support::Result;
using support::Status;

namespace {

// Guarded evaluation of an optional expression; `unset` is called only when it is absent.
template <class T, class Unset>
Result<T> eval_attr(const values::Expr<T>* expr, const EvalCtx& ctx, Unset&& unset) {
    // The default is a callable because an automatic size or position takes work and can fail; an
    // attribute that is set must not pay for it or inherit its error.
    if (!expr)
        return std::forward<Unset>(unset)();
    return eval::eval_guarded(*expr, ctx);
}

// An unset paint becomes a default-constructed one and takes the same conversion as a set one.
Result<scene::Paint> eval_paint_or_zero(const AttrExpr<values::Paint>& attr, const EvalCtx& ctx) {
    values::Paint paint = PW_TRY(eval_or(attr, ctx, values::Paint{}));
    return eval::to_scene_paint(paint);
}

// The group's own attributes, kept out of eval_group's frame: that frame stays on the stack for every
// level of a nested tree.
[[gnu::noinline]] Status eval_group_attributes(const Node& node, const NodeKind::Group& group,
                                               const EvalCtx& ctx, scene::GroupNode& out) {
    // The box has to come first: the camera's default position is the middle of the width and
    // height evaluated here.
    out.node_box = PW_TRY(eval_node_box(node, group.node_box, ctx));
    out.camera = PW_TRY(eval(group.camera, ctx, out.node_box.width, out.node_box.height));
    out.alpha = PW_TRY(eval_or(group.alpha, ctx, 1.0));
    out.clip_x = PW_TRY(eval_or(group.clip_x, ctx, 0.0));
    out.clip_y = PW_TRY(eval_or(group.clip_y, ctx, 0.0));
    out.clip_w = PW_TRY(eval_or(group.clip_w, ctx, 1.0));
    out.clip_h = PW_TRY(eval_or(group.clip_h, ctx, 1.0));
    // Clipping depends on whether an attribute is present, not on its value. Setting only clip_w
    // to 0.5 switches it on, with 0, 0 and 1 for the other three.
    out.clip_enabled = group.clip_x.expr || group.clip_y.expr || group.clip_w.expr || group.clip_h.expr;
    return {};
}

// Declared ahead because groups and eval_into call each other.
Status eval_into(const Node& node, const EvalCtx& ctx, scene::Node& out);

// Children are built in place in the group's list, so a nested tree keeps no scene node on the stack
// per level.
Status eval_group(const Node& node, const NodeKind::Group& group, const EvalCtx& ctx, scene::GroupNode& out) {
    PW_CHECK(eval_group_attributes(node, group, ctx, out));
    // Counting first lets the whole child list be charged before it is allocated and reserved at
    // its final size, so finished subtrees are not moved by a growing list.
    const std::size_t visible = PW_TRY(eval::count_visible(ctx, group.children));
    PW_CHECK(ctx.grow_scene(visible, sizeof(scene::Node)));
    out.children.reserve(visible);
    for (NodeId id : group.children) {
        const Node* child = PW_TRY(ctx.node(id));
        // Skipped children are not evaluated at all, so errors in their attributes do not affect
        // this frame.
        if (!ctx.visible(*child))
            continue;
        // The empty node is appended first and then filled through the reference. This is sound
        // because only this loop appends to the list; the recursion works on the child's own list.
        // If it fails, the half-filled child goes away with the rest of the tree.
        PW_CHECK(eval_into(*child, ctx, out.children.emplace_back()));
    }
    return {};
}

// The automatic position and size need the node itself, which is why it is passed along with its
// kind.
Result<scene::RectNode> eval_rect(const Node& node, const NodeKind::Rect& rect, const EvalCtx& ctx) {
    scene::RectNode out;
    out.node_box = PW_TRY(eval_node_box(node, rect.node_box, ctx));
    out.style = PW_TRY(eval(rect.style, ctx));
    out.radius = PW_TRY(eval_or(rect.radius, ctx, 0.0));
    return out;
}

Result<scene::EllipseNode> eval_ellipse(const Node& node, const NodeKind::Ellipse& ellipse,
                                        const EvalCtx& ctx) {
    scene::EllipseNode out;
    out.node_box = PW_TRY(eval_node_box(node, ellipse.node_box, ctx));
    out.style = PW_TRY(eval(ellipse.style, ctx));
    return out;
}

// Turns one child of a path into a drawing command that carries the node's id. A kind that is no
// path command is an error, not skipped.
Result<scene::PathCommand> eval_path_command(const Node& node, const EvalCtx& ctx) {
    std::uint64_t id = node.id.value;
    return visit_kind(
        [&](const auto& kind) -> Result<scene::PathCommand> {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, NodeKind::Move>) {
                auto [x, y] = PW_TRY(eval(kind.position, node, ctx));
                return scene::MoveCommand{id, x, y};
            } else if constexpr (std::is_same_v<K, NodeKind::Line>) {
                auto [x, y] = PW_TRY(eval(kind.position, node, ctx));
                return scene::LineCommand{id, x, y};
            } else if constexpr (std::is_same_v<K, NodeKind::Cubic>) {
                // Only the end point can fall back to an automatic position; unset control point
                // coordinates are 0.
                auto [x, y] = PW_TRY(eval(kind.position, node, ctx));
                scene::CubicCommand cubic{id, x, y};
                cubic.c1_x = PW_TRY(eval_or(kind.c1_x, ctx, 0.0));
                cubic.c1_y = PW_TRY(eval_or(kind.c1_y, ctx, 0.0));
                cubic.c2_x = PW_TRY(eval_or(kind.c2_x, ctx, 0.0));
                cubic.c2_y = PW_TRY(eval_or(kind.c2_y, ctx, 0.0));
                return cubic;
            } else if constexpr (std::is_same_v<K, NodeKind::Close>) {
                // Closing needs no coordinates, so nothing is evaluated.
                return scene::CloseCommand{id};
            } else {
                return support::fail("expected path command node, got {}", node.id);
            }
        },
        node.kind);
}

// A path has no box of its own, so its z level is evaluated here directly. Unset crop values, 0
// and 1, are the full range.
Result<scene::PathNode> eval_path(const Node& node, const NodeKind::Path& path, const EvalCtx& ctx) {
    scene::PathNode out;
    out.style = PW_TRY(eval(path.style, ctx));
    out.z_level = PW_TRY(eval::eval_z(ctx, node));
    out.crop_start = PW_TRY(eval_or(path.crop_start, ctx, 0.0));
    out.crop_end = PW_TRY(eval_or(path.crop_end, ctx, 1.0));
    // Every listed command takes part at every frame: no visibility test.
    PW_CHECK(ctx.spend(path.children.size()));
    // The list is charged as a whole before the reserve, so a refused charge leaves nothing
    // allocated.
    PW_CHECK(ctx.grow_scene(path.children.size(), sizeof(scene::PathCommand)));
    out.children.reserve(path.children.size());
    for (NodeId id : path.children) {
        const Node* child = PW_TRY(ctx.node(id));
        out.children.push_back(PW_TRY(eval_path_command(*child, ctx)));
    }
    return out;
}

// One empty list is shared by the images without labels, so all_svg_layers is filled with a list
// in either case and readers need no null case.
scene::SharedStringList no_labels() {
    // Never destroyed: frames may still be evaluated on other threads while the process exits.
    static const auto* none = new scene::SharedStringList(std::make_shared<const std::vector<std::string>>());
    return *none;
}

// The caller has already tested visibility and charged the scene for this layer.
Result<scene::ImageLayer> eval_layer(const Node& node, const NodeKind::Layer& layer, const EvalCtx& ctx) {
    scene::ImageLayer out;
    out.id = node.id.value;
    out.layer_name = layer.layer_name ? layer.layer_name : eval::empty_text();
    out.node_box = PW_TRY(eval_node_box(node, layer.node_box, ctx));
    out.z_level = PW_TRY(eval::eval_z(ctx, node));
    out.alpha = PW_TRY(eval_or(layer.alpha, ctx, 1.0));
    return out;
}

// Splits the layer children into those drawn at this frame and the names of those that are not.
// With A and C visible and B not, layers holds A and C and hidden_layers holds B, each list in
// child order.
Result<scene::ImageNode> eval_image(const Node& node, const NodeKind::Image& image, const EvalCtx& ctx) {
    scene::ImageNode out;
    out.node_box = PW_TRY(eval_node_box(node, image.node_box, ctx));
    out.alpha = PW_TRY(eval_or(image.alpha, ctx, 1.0));
    out.path = PW_TRY(eval_or(image.path, ctx, eval::empty_text()));
    out.keep_aspect = PW_TRY(eval_or(image.keep_aspect, ctx, true));
    // Two passes over the children.
    PW_CHECK(ctx.spend(2 * image.children.size()));
    for (NodeId id : image.children) {
        const Node* child = PW_TRY(ctx.node(id));
        if (!ctx.visible(*child))
            continue;
        auto* layer = child->kind.get_if<NodeKind::Layer>();
        // A visible child of another kind is an error, whereas the second pass passes over
        // invisible ones.
        if (!layer)
            return support::fail("expected layer node, got {}", child->id);
        // Charged one at a time, because the number of visible layers is not counted beforehand.
        PW_CHECK(ctx.grow_scene(1, sizeof(scene::ImageLayer)));
        out.layers.push_back(PW_TRY(eval_layer(*child, *layer, ctx)));
    }
    // The layers not drawn at this frame; other invisible children are ignored.
    for (NodeId id : image.children) {
        const Node* child = PW_TRY(ctx.node(id));
        if (ctx.visible(*child))
            continue;
        if (auto* layer = child->kind.get_if<NodeKind::Layer>()) {
            PW_CHECK(ctx.grow_scene(1, sizeof(scene::SharedString)));
            out.hidden_layers.push_back(layer->layer_name ? layer->layer_name : eval::empty_text());
        }
    }
    // The file is evaluated again (it may be animated like any attribute); the image cache decodes it once.
    values::SharedText file = PW_TRY(eval_or(image.path, ctx, eval::empty_text()));
    auto loaded = image_lookup::look_up(*file);
    // A file that could not be looked up, or has no labels, gives an empty list here and not an
    // error.
    out.all_svg_layers = loaded && loaded->labels ? loaded->labels : no_labels();
    return out;
}

// The leaf kinds, out of eval_into's frame, which stays on the stack for every level of a tree.
template <class Kind, class F> [[gnu::noinline]] Status eval_leaf(scene::Node& out, F&& build) {
    // The built value is moved in only on success; after an error out.kind is left as it was.
    Kind kind = PW_TRY(std::forward<F>(build)());
    out.kind = std::move(kind);
    return {};
}

// Fills one scene node and, for a group, everything below it. Visibility is not tested here:
// groups filter their children, and the node handed to the public entry is built in any case.
Status eval_into(const Node& node, const EvalCtx& ctx, scene::Node& out) {
    auto span = PW_SPAN_TRACE("engine::eval", "node.eval", ("node_id", node.id.value));
    // Held until the whole subtree is done, so the nesting of groups is limited just as that of
    // expressions is.
    eval::DepthScope level(ctx);
    if (!level.entered())
        return level.error();
    // Tested once per node, so a frame that is given up stops at the next node instead of
    // finishing the tree.
    if (ctx.abandoned())
        return support::fail("frame abandoned");
    out.id = node.id.value;
    // Layers also end in the last branch: they are built only by eval_image, as path commands are
    // only by eval_path.
    return visit_kind(
        [&](const auto& kind) -> Status {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, NodeKind::Group>)
                return eval_group(node, kind, ctx, out.kind.emplace<scene::GroupNode>());
            else if constexpr (std::is_same_v<K, NodeKind::Rect>)
                return eval_leaf<scene::RectNode>(out, [&] { return eval_rect(node, kind, ctx); });
            else if constexpr (std::is_same_v<K, NodeKind::Ellipse>)
                return eval_leaf<scene::EllipseNode>(out, [&] { return eval_ellipse(node, kind, ctx); });
            else if constexpr (std::is_same_v<K, NodeKind::Path>)
                return eval_leaf<scene::PathNode>(out, [&] { return eval_path(node, kind, ctx); });
            else if constexpr (std::is_same_v<K, NodeKind::Text>)
                return eval_leaf<scene::TextNode>(out, [&] { return eval_text_node(node, kind, ctx); });
            else if constexpr (std::is_same_v<K, NodeKind::Image>)
                return eval_leaf<scene::ImageNode>(out, [&] { return eval_image(node, kind, ctx); });
            else
                return support::fail("path command / text-internal nodes cannot appear as scene tree nodes");
        },
        node.kind);
}

} // namespace

// The fallback stands in only for an unset attribute. One that is set but fails to evaluate
// returns its error.
template <class T> Result<T> eval_or(const AttrExpr<T>& attr, const EvalCtx& ctx, const T& fallback) {
    return eval_attr(attr.expr.get(), ctx, [&]() -> Result<T> { return fallback; });
}

// AttrExpr types that are read through eval_or need a line here, since the template is defined in
// this file.
template Result<double> eval_or(const AttrExpr<double>&, const EvalCtx&, const double&);
template Result<bool> eval_or(const AttrExpr<bool>&, const EvalCtx&, const bool&);
template Result<SharedText> eval_or(const AttrExpr<SharedText>&, const EvalCtx&, const SharedText&);
template Result<values::Color> eval_or(const AttrExpr<values::Color>&, const EvalCtx&, const values::Color&);
template Result<values::Paint> eval_or(const AttrExpr<values::Paint>&, const EvalCtx&, const values::Paint&);

// The length must already be evaluated by the caller. An unset pivot on a box 300 wide becomes
// 150.
Result<double> eval_or_else(const Number& attr, const EvalCtx& ctx, double length) {
    return eval_attr(attr.expr.get(), ctx, [&]() -> Result<double> { return length * 0.5; });
}

Result<scene::Node> eval(const Node& node, const EvalCtx& ctx) {
    scene::Node out;
    PW_CHECK(eval_into(node, ctx, out));
    return out;
}

// Position and size fall back to the automatic values one by one, so a node may set its width and
// still take its height from its content.
Result<scene::NodeBox> eval_node_box(const Node& node, const NodeBox& box, const EvalCtx& ctx) {
    scene::NodeBox out;
    out.x = PW_TRY(eval_attr(box.position.x.expr.get(), ctx, [&] { return auto_x(node, ctx); }));
    out.y = PW_TRY(eval_attr(box.position.y.expr.get(), ctx, [&] { return auto_y(node, ctx); }));
    out.width = PW_TRY(eval_attr(box.size.width.expr.get(), ctx, [&] { return auto_width(node, ctx); }));
    out.height = PW_TRY(eval_attr(box.size.height.expr.get(), ctx, [&] { return auto_height(node, ctx); }));
    out.z_level = PW_TRY(eval::eval_z(ctx, node));
    out.scale_x = PW_TRY(eval_or(box.scale_x, ctx, 1.0));
    out.scale_y = PW_TRY(eval_or(box.scale_y, ctx, 1.0));
    out.rotation = PW_TRY(eval_or(box.rotation, ctx, 0.0));
    // Must follow the width and height above. The default is the middle of the unscaled box: width
    // 80 with scale_x 2 gives a pivot of 40, not 80.
    out.pivot_x = PW_TRY(eval_or_else(box.pivot_x, ctx, out.width));
    out.pivot_y = PW_TRY(eval_or_else(box.pivot_y, ctx, out.height));
    return out;
}

Result<scene::Style> eval(const Style& style, const EvalCtx& ctx) {
    scene::Style out;
    // A dash needs both lengths. With only one set there is no dash, and that one is not
    // evaluated.
    if (style.dash_on.expr && style.dash_off.expr) {
        double on = PW_TRY(eval_or(style.dash_on, ctx, 0.0));
        double off = PW_TRY(eval_or(style.dash_off, ctx, 0.0));
        out.dash = scene::Dash{on, off};
    }
    out.fill_color = PW_TRY(eval_paint_or_zero(style.fill_color, ctx));
    out.stroke_color = PW_TRY(eval_or(style.stroke_color, ctx, values::Color{})).color;
    // The default width is 1 even when no stroke colour is set.
    out.stroke_width = PW_TRY(eval_or(style.stroke_width, ctx, 1.0));
    out.alpha = PW_TRY(eval_or(style.alpha, ctx, 1.0));
    out.dash_offset = PW_TRY(eval_or(style.dash_offset, ctx, 0.0));
    return out;
}

// Takes bare expression pointers, null meaning unset, so it does not depend on the Camera type.
// Without x and y the camera looks at the middle: 960, 540 for an area of 1920 by 1080.
Result<scene::Camera> eval_camera(const values::FloatExpr* zoom, const values::FloatExpr* x,
                                  const values::FloatExpr* y, const EvalCtx& ctx, double width,
                                  double height) {
    scene::Camera out;
    out.camera_zoom = PW_TRY(eval_attr(zoom, ctx, []() -> Result<double> { return 1.0; }));
    out.camera_x = PW_TRY(eval_attr(x, ctx, [&]() -> Result<double> { return width * 0.5; }));
    out.camera_y = PW_TRY(eval_attr(y, ctx, [&]() -> Result<double> { return height * 0.5; }));
    return out;
}

Result<scene::Camera> eval(const Camera& camera, const EvalCtx& ctx, double width, double height) {
    return eval_camera(camera.zoom.expr.get(), camera.x.expr.get(), camera.y.expr.get(), ctx, width, height);
}

// Each coordinate falls back on its own: a position with only x set takes y from auto_y. x goes
// first, so its error is the one reported when both fail.
Result<std::pair<double, double>> eval(const Position& position, const Node& node, const EvalCtx& ctx) {
    double x = PW_TRY(explicit_or(position.x, ctx, [&] { return auto_x(node, ctx); }));
    double y = PW_TRY(explicit_or(position.y, ctx, [&] { return auto_y(node, ctx); }));
    return std::pair{x, y};
}

} // namespace engine::nodes
