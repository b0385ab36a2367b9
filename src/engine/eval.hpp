#pragma once
// Frame evaluation: the per-frame context, and the evaluation of expressions, keyframe tracks, nodes,
// styles and z values at the context's frame.
//
// Evaluation reads the loaded animation through shared references and never copies a node or an
// expression: an expression's address is its identity for the self-reference guard. A context belongs to
// one thread and one frame; any number of contexts may evaluate one animation at once.

#include <algorithm>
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

// The dimensions of a grid group over its occupied cells only, so that they cost memory and time in
// proportion to its children whatever its column count: the widths of the first min(C, n) columns for n
// counted children (the other columns are 0 wide) and the heights of the rows begun.
struct GridDims {
    SharedFloats column_widths;
    SharedFloats row_heights;
    // Computed while placing: each counted child's index among the counted children (its first one), and
    // the sums of the widths (heights) of the columns (rows) before each one, added in order.
    std::shared_ptr<const std::unordered_map<NodeId, std::size_t>> indices;
    SharedFloats columns_before;
    SharedFloats rows_before;
};

class ChainProbe;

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

    // Automatic values (sizes, positions, a text's laid-out lines) kept for the rest of the frame. A value
    // is kept when its computation did not depend on the call chain it ran in (see ChainProbe): it met
    // again no entry of the chain that was there before it began, nor its own. Reached from any other
    // chain it then gives the same value: a chain holding an entry that the computation uses would be a
    // cycle through it, which its first computation would have met. So keeping values changes no result
    // of the cycle cuts, and each of them is computed once per frame.
    std::optional<double> kept_value(NodeId node, int step) const {
        auto it = values_.find(value_key(node, step));
        return it == values_.end() ? std::nullopt : std::optional<double>(it->second);
    }
    void keep_value(NodeId node, int step, double value) const {
        values_.emplace(value_key(node, step), value);
    }
    template <class T> std::shared_ptr<const T> kept_record(NodeId node, int step) const {
        auto it = records_.find(value_key(node, step));
        return it == records_.end() ? nullptr : std::static_pointer_cast<const T>(it->second);
    }
    void keep_record(NodeId node, int step, std::shared_ptr<const void> record) const {
        records_.emplace(value_key(node, step), std::move(record));
    }

    // The nearest proper ancestor of a node that answers a question about the document's structure (which
    // ancestor sets an inherited attribute), found by earlier walks of this frame: null when none does,
    // none when no walk passed the node yet.
    std::optional<const nodes::Node*> known_ancestor(NodeId node, int question) const {
        auto it = ancestors_.find(value_key(node, question));
        return it == ancestors_.end() ? std::nullopt : std::optional<const nodes::Node*>(it->second);
    }
    void know_ancestor(NodeId node, int question, const nodes::Node* ancestor) const {
        ancestors_.emplace(value_key(node, question), ancestor);
    }

    // The scene data a frame builds (scene nodes, text children, path commands, image layers, for the tree
    // or for measuring) holds at most this many bytes: a document of a few kilobytes that lists a subtree
    // twice at each of many levels would otherwise outgrow any memory.
    static constexpr std::size_t max_scene_bytes = std::size_t{512} << 20;
    // Counts `count` more elements of `size` bytes of scene data; fails past max_scene_bytes, or when the
    // memory budget refuses the calling thread's scope the memory.
    support::Status grow_scene(std::size_t count, std::size_t size) const;

    // Levels of nested evaluation (expressions, nodes, automatic sizes) before an evaluation fails with
    // "evaluation nested too deeply". Document data may nest deeper than any stack (a chain of groups, a
    // cycle through plain expressions that keeps growing the guard set); 10,000 nested groups, automatically
    // sized or not, take about 10,000 levels. Frame evaluation runs on a stack of support::deep_stack_bytes:
    // a level takes at most about 0.6 KB in an optimised build and 3.5 KB in a sanitizer build (measured on
    // chains of groups, rows, lines and automatic-size expressions), so the stack holds twice the bound's
    // worth and more.
    static constexpr int max_depth = 12000;

private:
    friend class DepthScope;
    friend class PlainScope;
    friend class ChainProbe;

    static std::uint64_t grid_key(NodeId grid, bool placing) {
        return std::uint64_t{grid.value} << 1 | (placing ? 1 : 0);
    }
    static std::uint64_t value_key(NodeId node, int step) {
        return std::uint64_t{node.value} << 8 | static_cast<std::uint8_t>(step);
    }

    // Entries of the call chain (guarded expressions and plain references together) are numbered by their
    // position in it, outermost 0.
    std::size_t chain_size() const { return evaluating_exprs_.size() + plain_chain_.size(); }
    // An entry at `position` was met again: what is being computed depends on the chain up to there.
    void met_again(std::size_t position) const { lowest_met_ = std::min(lowest_met_, position); }

    struct GuardEntry {
        const void* expr;
        std::size_t position;
    };
    // The guarded expressions on the current call chain, innermost last. Small: only the chain.
    mutable std::vector<GuardEntry> evaluating_exprs_;
    struct PlainEntry {
        const void* key;
        int step;
        std::size_t guards; // size of the guard set when it was entered
        std::size_t position;
    };
    // Plain (unguarded) references on the current call chain, innermost last.
    mutable std::vector<PlainEntry> plain_chain_;
    // The lowest chain position met again since the innermost ChainProbe began.
    mutable std::size_t lowest_met_ = SIZE_MAX;
    mutable int depth_ = 0;
    const std::atomic<bool>* abandon_;
    mutable std::size_t scene_bytes_ = 0;
    mutable std::size_t charged_bytes_ = 0; // of scene_bytes_, reserved in the memory budget
    mutable std::unordered_map<std::uint64_t, GridDims> grid_cache_;
    mutable std::unordered_map<NodeId, SharedFloats> flow_cache_;
    mutable std::unordered_map<std::uint64_t, double> values_;
    mutable std::unordered_map<std::uint64_t, std::shared_ptr<const void>> records_;
    mutable std::unordered_map<std::uint64_t, const nodes::Node*> ancestors_;
};

// Watches one computation: whether it met again an entry of the call chain that was there before the
// probe began. An automatic value's own plain reference is pushed before its probe, so a value that meets
// itself again (a cycle through it) does not count as self-contained.
class ChainProbe {
public:
    explicit ChainProbe(const EvalCtx& ctx) : ctx_(ctx), start_(ctx.chain_size()), outer_(ctx.lowest_met_) {
        ctx.lowest_met_ = SIZE_MAX;
    }
    ~ChainProbe() { ctx_.lowest_met_ = std::min(outer_, ctx_.lowest_met_); }
    ChainProbe(const ChainProbe&) = delete;
    ChainProbe& operator=(const ChainProbe&) = delete;

    // True when the computation so far met only entries it made itself.
    bool self_contained() const { return ctx_.lowest_met_ >= start_; }

private:
    const EvalCtx& ctx_;
    std::size_t start_;
    std::size_t outer_;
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

// The error of memory running out while a frame is evaluated.
std::unexpected<support::Error> out_of_memory();

// The visible nodes among `ids`, counted up to the first id that names no node.
std::size_t count_visible(const EvalCtx& ctx, const std::vector<NodeId>& ids);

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

// As nearest_ancestor, for a predicate that depends on the document alone (not on the frame or the chain):
// the answers are kept by `question`, so walks up a deep tree cost each node one step per frame.
template <class Pred>
support::Result<const nodes::Node*> nearest_ancestor_known(const EvalCtx& ctx, const nodes::Node& node,
                                                           int question, Pred&& pred) {
    std::vector<NodeId> walked{node.id};
    const nodes::Node* current = &node;
    const nodes::Node* found = nullptr;
    for (std::size_t steps = 0; steps < ctx.nodes.size() && current->parent; ++steps) {
        if (auto known = ctx.known_ancestor(current->id, question)) {
            found = *known;
            break;
        }
        const nodes::Node* parent = PW_TRY(ctx.node(*current->parent));
        if (pred(*parent)) {
            found = parent;
            break;
        }
        walked.push_back(parent->id);
        current = parent;
    }
    // Every node passed on the way has the same answer.
    for (NodeId id : walked)
        ctx.know_ancestor(id, question, found);
    return found;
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
