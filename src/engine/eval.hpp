#pragma once
// Frame evaluation: the per-frame context, and the evaluation of expressions, keyframe tracks, nodes,
// styles and z values at the context's frame.
//
// Evaluation reads the loaded animation through shared references and never copies a node or an
// expression: an expression's address is its identity for the self-reference guard. A context belongs to
// one thread and one frame; any number of contexts may evaluate one animation at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/animdef.hpp"
#include "engine/avalue.hpp"
#include "engine/basictypes.hpp"
#include "engine/nodes.hpp"
#include "engine/values.hpp"
#include "renderer_core/scene.hpp"
#include "support/error.hpp"

namespace engine::eval {

using basictypes::NodeId;
namespace scene = renderer_core::scene;

using SharedFloats = std::shared_ptr<const std::vector<double>>;

// Column widths (one per column) and row heights (one per row begun) of a grid group.
struct GridDims {
    SharedFloats column_widths;
    SharedFloats row_heights;
};

// The evaluation context of one scene at one scene-local frame. Evaluation only holds it by const
// reference; the guard set, the recursion bookkeeping and the layout caches change behind that.
class EvalCtx {
public:
    EvalCtx(const animdef::SingleScene& scene, std::uint32_t frame,
            const std::atomic<bool>* abandon = nullptr);
    EvalCtx(const EvalCtx&) = delete;
    EvalCtx& operator=(const EvalCtx&) = delete;

    const animdef::SingleScene& scene;
    const animdef::NodeTable& nodes;
    const std::uint32_t frame;

    // Whether the caller has given up on this frame (see AnimationDef::build_scene).
    bool abandoned() const { return abandon_ && abandon_->load(std::memory_order_relaxed); }

    // The node with this id, or "node NodeId(7) not found".
    support::Result<const nodes::Node*> node(NodeId id) const;

    // Whether a node exists at this frame.
    bool visible(const nodes::Node& node) const { return node.visible_at(basictypes::FrameId{frame}); }

    // Adds an expression to the set under evaluation: false when it is already there (further up this
    // call chain). Every end_eval pairs with a begin_eval that returned true; GuardScope does both.
    bool begin_eval(const void* expr) const;
    void end_eval(const void* expr) const;

    // Grid dimensions of a grid group, computed once per (grid, placing) and frame. `compute` runs with the
    // cache released, since it may look up or fill other entries; a failure stores nothing.
    template <class Compute>
    support::Result<GridDims> grid_dims_cached(NodeId grid, bool placing, Compute&& compute) const {
        std::uint64_t key = grid_key(grid, placing);
        if (auto it = grid_cache_.find(key); it != grid_cache_.end())
            return it->second;
        GridDims dims = PW_TRY(std::forward<Compute>(compute)());
        grid_cache_.insert_or_assign(key, dims);
        return dims;
    }

    // Offsets along the flow axis of a row or column group's children, computed once per frame.
    template <class Compute>
    support::Result<SharedFloats> flow_offsets_cached(NodeId group, Compute&& compute) const {
        if (auto it = flow_cache_.find(group); it != flow_cache_.end())
            return it->second;
        SharedFloats offsets = PW_TRY(std::forward<Compute>(compute)());
        flow_cache_.insert_or_assign(group, offsets);
        return offsets;
    }

    // Levels of nested evaluation (expressions, nodes, automatic sizes) before an evaluation fails with
    // "evaluation nested too deeply". Document data may nest deeper than any stack (a chain of thousands of
    // groups, a cycle through plain expressions that keeps growing the guard set). A level of node or
    // expression evaluation takes about 2.5 KB of stack in a sanitizer build, so the bound stays near 1 MB,
    // well inside the 8 MB of the main thread and the default thread stacks, and leaves room for the
    // heavier levels of text measuring.
    static constexpr int max_depth = 400;

private:
    friend class DepthScope;
    friend class PlainScope;

    static std::uint64_t grid_key(NodeId grid, bool placing) {
        return std::uint64_t{grid.value} << 1 | (placing ? 1 : 0);
    }

    // The guarded expressions on the current call chain, innermost last. Small: only the chain.
    mutable std::vector<const void*> evaluating_exprs_;
    struct PlainEntry {
        const void* key;
        int step;
        std::size_t guards; // size of the guard set when it was entered
    };
    // Plain (unguarded) references on the current call chain, innermost last.
    mutable std::vector<PlainEntry> plain_chain_;
    mutable int depth_ = 0;
    const std::atomic<bool>* abandon_;
    mutable std::unordered_map<std::uint64_t, GridDims> grid_cache_;
    mutable std::unordered_map<NodeId, SharedFloats> flow_cache_;
};

// begin_eval on construction, end_eval on destruction when it was entered, on every return path.
class GuardScope {
public:
    GuardScope(const EvalCtx& ctx, const void* expr)
        : ctx_(ctx), expr_(expr), entered_(ctx.begin_eval(expr)) {}
    ~GuardScope() {
        if (entered_)
            ctx_.end_eval(expr_);
    }
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;

    // False when the expression is already under evaluation further up the chain.
    bool entered() const { return entered_; }

private:
    const EvalCtx& ctx_;
    const void* expr_;
    bool entered_;
};

// One level of recursion; not entered when the context is already max_depth levels deep.
class DepthScope {
public:
    explicit DepthScope(const EvalCtx& ctx) : ctx_(ctx), entered_(ctx.depth_ < EvalCtx::max_depth) {
        if (entered_)
            ++ctx_.depth_;
    }
    ~DepthScope() {
        if (entered_)
            --ctx_.depth_;
    }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

    bool entered() const { return entered_; }

private:
    const EvalCtx& ctx_;
    bool entered_;
};

// The error of a DepthScope that was not entered.
std::unexpected<support::Error> too_deep();

// A plain (unguarded) reference from an expression into node data, such as the operation "auto_w" of a
// node, or a step that follows node links on its own (a group's content size through its children), keyed
// by the node and a number for the step. Met again on the same chain with the guard set unchanged since,
// the evaluation would repeat itself forever (everything it reads is the same), so the inner use is cut:
// `repeats()` is true and the caller gives the neutral value instead of evaluating. Met again after the
// guard set grew, it is evaluated: the guarded attributes now on the chain give their neutral values, and
// the evaluation may end on its own. The depth bound ends what this lets through.
class PlainScope {
public:
    PlainScope(const EvalCtx& ctx, const void* key, int step = 0);
    ~PlainScope() {
        if (!repeats_)
            ctx_.plain_chain_.pop_back();
    }
    PlainScope(const PlainScope&) = delete;
    PlainScope& operator=(const PlainScope&) = delete;

    bool repeats() const { return repeats_; }

private:
    const EvalCtx& ctx_;
    bool repeats_;
};

// A shared empty text (one per process, so defaults cost no allocation).
values::SharedText empty_text();

// The value of a type that stands in for an attribute met again while it is being evaluated: 0, false,
// the empty text, the all-zero colour, the solid paint of the all-zero colour.
template <class T> T neutral_value() {
    if constexpr (std::is_same_v<T, values::SharedText>)
        return empty_text();
    else
        return T{};
}

// Guarded evaluation of an expression that is always present (the scene's size and background).
template <class T> support::Result<T> eval_guarded(const values::Expr<T>& expr, const EvalCtx& ctx);

// The scene paint of the same form as a document paint.
scene::Paint to_scene_paint(const values::Paint& paint);

// The nearest proper ancestor of a node that passes `pred`, else null. Parent links outside the scene's
// tree may form a loop: after as many steps as there are nodes the walk has met one, and ends as if it had
// reached the top.
template <class Pred>
support::Result<const nodes::Node*> nearest_ancestor(const EvalCtx& ctx, const nodes::Node& node,
                                                     Pred&& pred) {
    const nodes::Node* current = &node;
    for (std::size_t steps = 0; steps < ctx.nodes.size() && current->parent; ++steps) {
        current = PW_TRY(ctx.node(*current->parent));
        if (pred(*current))
            return current;
    }
    return nullptr;
}

// The z value of any node: its own z when its kind has one and it is set, else the z of the nearest
// ancestor that sets one (inherited), else 0 (inherited).
support::Result<scene::Inheritable<double>> eval_z(const EvalCtx& ctx, const nodes::Node& node);

// Maps a point from a node's space into another's (the scene for the scene root id). Provided by the point
// mapping step.
support::Result<std::pair<double, double>> map_point(const EvalCtx& ctx, NodeId source, NodeId target,
                                                     double x, double y);

} // namespace engine::eval

namespace engine::values {

// Evaluation at the context's frame. Operands and keyframe values are evaluated directly, without the
// guard; the first error ends the expression and is returned unchanged.
template <class T> support::Result<T> eval(const Expr<T>& expr, const eval::EvalCtx& ctx);
support::Result<double> eval(const FloatCall& call, const eval::EvalCtx& ctx);
support::Result<std::pair<double, double>> eval(const FloatParamsPair& pair, const eval::EvalCtx& ctx);

// Blends a left and a right value by the fraction t: numbers in 64-bit floats, colours channel by channel
// in 32-bit floats, paints as colours when their forms match; texts and bools keep the left value.
double interpolate(double a, double b, double t);
Color interpolate(const Color& a, const Color& b, double t);
Paint interpolate(const Paint& a, const Paint& b, double t);
SharedText interpolate(const SharedText& a, const SharedText& b, double t);
bool interpolate(bool a, bool b, double t);

struct SharedTextLess {
    bool operator()(const SharedText& a, const SharedText& b) const;
};
// Texts compared by content.
using SharedTextSet = std::set<SharedText, SharedTextLess>;

// Every text that a text expression can take (constants and keyframe values, recursively); nothing is
// evaluated.
void collect_strings(const TextExpr& expr, SharedTextSet& out);

} // namespace engine::values

namespace engine::avalue {

template <class T> support::Result<T> eval(const AnimatedValue<T>& track, const eval::EvalCtx& ctx);

} // namespace engine::avalue

namespace engine::paths {

// Provided by the path measurement step: the length of a path node's segments, and the point at a
// fraction of it.
support::Result<double> path_length(const eval::EvalCtx& ctx, basictypes::NodeId node);
support::Result<std::pair<double, double>> point_in_path(const eval::EvalCtx& ctx, basictypes::NodeId node,
                                                         double t);

} // namespace engine::paths

namespace engine::nodes {

namespace scene = renderer_core::scene;

// Guarded evaluation of an attribute: unset gives `fallback`; already under evaluation further up the
// chain gives the neutral value of the type; otherwise the expression's value or error.
template <class T>
support::Result<T> eval_or(const AttrExpr<T>& attr, const eval::EvalCtx& ctx, const T& fallback);
// As eval_or, unset giving length × 0.5 (a centre).
support::Result<double> eval_or_else(const Number& attr, const eval::EvalCtx& ctx, double length);

// The scene node of a tree node (group, rect, ellipse, path, text, image) with its whole subtree.
support::Result<scene::Node> eval(const Node& node, const eval::EvalCtx& ctx);
support::Result<scene::NodeBox> eval_node_box(const Node& node, const NodeBox& box, const eval::EvalCtx& ctx);
support::Result<scene::Style> eval(const Style& style, const eval::EvalCtx& ctx);
// Unset x and y give the centre of the box of the given width and height.
support::Result<scene::Camera> eval(const Camera& camera, const eval::EvalCtx& ctx, double width,
                                    double height);
// The same from the three attributes wherever they are held (a group's camera, the scene's own); null
// for an unset one.
support::Result<scene::Camera> eval_camera(const values::FloatExpr* zoom, const values::FloatExpr* x,
                                           const values::FloatExpr* y, const eval::EvalCtx& ctx, double width,
                                           double height);
// Explicit coordinates as plain expressions, else the node's automatic position.
support::Result<std::pair<double, double>> eval(const Position& position, const Node& node,
                                                const eval::EvalCtx& ctx);

// The evaluated decoration of an underline or a strike-through; each value absent when unset.
struct DecorationValues {
    std::optional<scene::Paint> color;
    std::optional<double> width;
    std::optional<double> offset;
};
// Plain (unguarded) evaluation of the three values.
support::Result<DecorationValues> eval(const DecorationStyle& style, const eval::EvalCtx& ctx);

// The text style of a text node, line or span; a line or span inherits what it leaves unset from the
// nearest enclosing line, span or text node that sets it.
support::Result<scene::TextStyle> eval_as_inheritable(const eval::EvalCtx& ctx, const Node& node);

// Automatic sizes and positions, provided by the layout steps. They always give the automatic value, also
// for a node that sets the attribute.
support::Result<double> auto_width(const Node& node, const eval::EvalCtx& ctx);
support::Result<double> auto_height(const Node& node, const eval::EvalCtx& ctx);
support::Result<double> auto_x(const Node& node, const eval::EvalCtx& ctx);
support::Result<double> auto_y(const Node& node, const eval::EvalCtx& ctx);

// The text kind of a scene node, provided by the text node steps.
support::Result<scene::TextNode> eval_text_node(const Node& node, const NodeKind::Text& text,
                                                const eval::EvalCtx& ctx);

} // namespace engine::nodes
