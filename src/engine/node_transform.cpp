/*
 * Carries points between the spaces of nodes by climbing from the source to the lowest shared
 * ancestor and then descending to the target, one own transform per step. The ancestor chains are
 * walked anew for each mapping, while an own transform is looked up among the context's remembered
 * records before it is computed. Walks made with a context are charged to it through spend, so
 * long chains count towards the frame's work. Errors from a walk, a charge or an attribute end the
 * mapping and reach the caller as a failed Result.
 */
#include "engine/node_transform.hpp"

#include "engine/eval.hpp"
#include "engine/eval_auto_position.hpp"
#include "engine/eval_auto_size.hpp"
#include "engine/eval_node.hpp"
#include "engine/layout_scope.hpp"
#include "support/log.hpp"

namespace engine::eval {

using paths::Point;

// With position (5, 0), pivot (10, 0), scale 2 and no rotation, the point (12, 0) has dx = 2 and
// lands at x = 5 + 10 + 2 * 2 = 19.
Point to_parent_space(const OwnTransform& t, Point p) {
    double dx = p.x - t.pivot_x;
    double dy = p.y - t.pivot_y;
    return {t.x + t.pivot_x + t.a() * dx + t.c() * dy, t.y + t.pivot_y + t.b() * dx + t.d() * dy};
}

// Undoes the steps in reverse order: position and pivot come off first, the rotation is turned
// back by swapping the sign of sin, and the scale is divided out last. For the example above, x =
// 19 gives ex = 4, then 10 + 4 / 2 = 12.
Point to_local_space(const OwnTransform& t, Point p) {
    double ex = p.x - t.x - t.pivot_x;
    double ey = p.y - t.y - t.pivot_y;
    return {t.pivot_x + (t.cos * ex + t.sin * ey) / t.scale_x,
            t.pivot_y + (t.cos * ey - t.sin * ex) / t.scale_y};
}

namespace {

// The walk of ancestor_chain; `visited` counts the nodes it looked up.
support::Result<std::vector<basictypes::NodeId>> walk_ancestors(const animdef::NodeTable& table,
                                                                basictypes::NodeId id, std::size_t& visited) {
    std::vector<basictypes::NodeId> chain;
    // The scene has no transform of its own, so its chain is empty and the table is not consulted.
    if (id.is_scene_root())
        return chain;
    std::optional<basictypes::NodeId> current = id;
    // Without a loop the walk meets each node at most once, so more lookups than nodes mean a loop.
    for (visited = 0; current; ++visited) {
        const nodes::Node* node = table.find(*current);
        if (!node)
            break;
        // Tested after a successful lookup, so a straight chain through all 3 nodes of a 3-node
        // table passes: it ends with `current` empty at visited = 3. Only a fourth node found
        // fails.
        if (visited == table.size())
            return support::fail("parent links above node {} form a loop", id);
        const auto& kind = node->kind;
        // Nodes of other kinds are stepped over but still counted in `visited`.
        if (kind.holds<nodes::NodeKind::Group>() || kind.holds<nodes::NodeKind::Image>() ||
            kind.holds<nodes::NodeKind::Layer>())
            chain.push_back(*current);
        current = node->parent;
    }
    return chain;
}

} // namespace

support::Result<std::vector<basictypes::NodeId>> ancestor_chain(const animdef::NodeTable& table,
                                                                basictypes::NodeId id) {
    std::size_t visited = 0;
    return walk_ancestors(table, id, visited);
}

support::Result<std::vector<basictypes::NodeId>> ancestor_chain(const EvalCtx& ctx, basictypes::NodeId id) {
    std::size_t visited = 0;
    auto chain = PW_TRY(walk_ancestors(ctx.nodes, id, visited));
    // Charges the nodes looked up, not the chain's length, since stepped-over nodes cost a lookup
    // too. A walk that fails is not charged.
    PW_CHECK(ctx.spend(visited));
    return chain;
}

namespace {

// Needs a non-null `box`, which node_own_transform checks. The automatic x and y are handed over
// as lambdas, so that explicit_or decides whether that work is done.
support::Result<OwnTransform> compute_own_transform(const nodes::Node& node, const nodes::NodeBox* box,
                                                    const EvalCtx& ctx) {
    const double x =
        PW_TRY(nodes::explicit_or(box->position.x, ctx, [&] { return nodes::auto_x(node, ctx); }));
    const double y =
        PW_TRY(nodes::explicit_or(box->position.y, ctx, [&] { return nodes::auto_y(node, ctx); }));
    const double scale_x = PW_TRY(nodes::eval_or(box->scale_x, ctx, 1.0));
    const double scale_y = PW_TRY(nodes::eval_or(box->scale_y, ctx, 1.0));
    const double rotation = PW_TRY(nodes::eval_or(box->rotation, ctx, 0.0));
    const double width = PW_TRY(nodes::get_width(node, ctx));
    const double height = PW_TRY(nodes::get_height(node, ctx));
    const double pivot_x = PW_TRY(nodes::eval_or_else(box->pivot_x, ctx, width));
    const double pivot_y = PW_TRY(nodes::eval_or_else(box->pivot_y, ctx, height));
    return OwnTransform::make(x, y, scale_x, scale_y, rotation, pivot_x, pivot_y);
}

} // namespace

support::Result<OwnTransform> node_own_transform(const nodes::Node& node, const EvalCtx& ctx) {
    // The box is checked before the records are consulted, so a node without one fails here and
    // never gets a record.
    const nodes::NodeBox* box = nodes::layout_box(node);
    if (!box)
        return support::fail("node {} is not box", node.kind);
    // Point mapping asks for the transforms of a node's ancestors at every operation.
    const int step = static_cast<int>(layout::AutoOp::OwnTransform);
    // The step number keeps this record apart from others remembered about the same node, such as
    // its laid-out text.
    const auto t = PW_TRY(layout::remembered_record<OwnTransform>(
        node, ctx, step, [&] { return compute_own_transform(node, box, ctx); }));
    return *t;
}

support::Result<Point> node_transform(NodeId source, NodeId target, const EvalCtx& ctx, Point point) {
    auto span = PW_SPAN_TRACE("engine::eval", "node_transform", ("source", source.value),
                              ("target", target.value), ("x", point.x), ("y", point.y));
    // Returns before any walk, so equal ids succeed even for a missing node or one under looping
    // parents.
    if (source == target)
        return point;
    std::vector<NodeId> up = PW_TRY(ancestor_chain(ctx, source));
    std::vector<NodeId> down = PW_TRY(ancestor_chain(ctx, target));
    // Chains run from the node up to the root, so shared ancestors stand at the back. [A, G, R]
    // and [B, G, R] shrink to [A] and [B]. Going through G and R would cost two transforms each
    // way, and a zero scale in either would spoil the point.
    while (!up.empty() && !down.empty() && up.back() == down.back()) {
        up.pop_back();
        down.pop_back();
    }
    PW_CHECK(ctx.spend(up.size() + down.size()));
    // Innermost first: each result is in the parent's space, which is what the next transform
    // takes as input.
    for (NodeId id : up) {
        const nodes::Node* node = PW_TRY(ctx.node(id));
        point = to_parent_space(PW_TRY(node_own_transform(*node, ctx)), point);
    }
    // The chain starts at the target, so it is read backwards to enter the outermost space first.
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
        const nodes::Node* node = PW_TRY(ctx.node(*it));
        point = to_local_space(PW_TRY(node_own_transform(*node, ctx)), point);
    }
    return point;
}

support::Result<std::pair<double, double>> map_point(const EvalCtx& ctx, NodeId source, NodeId target,
                                                     double x, double y) {
    Point p = PW_TRY(node_transform(source, target, ctx, {x, y}));
    return std::pair{p.x, p.y};
}

} // namespace engine::eval
