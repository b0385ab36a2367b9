#pragma once
// Frame evaluation: the per-frame context with its guards, caches and budgets, and the scopes and small
// pieces that every evaluation step shares.
//
// Evaluation reads the loaded animation through shared references and never copies a node or an
// expression: an expression's address is its identity for the self-reference guard. A context belongs to
// one thread and one frame; any number of contexts may evaluate one animation at once.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/animdef.hpp"
#include "engine/basictypes.hpp"
#include "engine/nodes.hpp"
#include "engine/values.hpp"
#include "scene/scene.hpp"
#include "support/error.hpp"
#include "support/interrupt.hpp"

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
    // Errors name the frame as `shown_frame` (the number the caller asked for), else as `frame`.
    EvalCtx(const animdef::SingleScene& scene, std::uint32_t frame,
            const std::atomic<bool>* abandon = nullptr,
            std::optional<std::uint32_t> shown_frame = std::nullopt);
    EvalCtx(const EvalCtx&) = delete;
    EvalCtx& operator=(const EvalCtx&) = delete;

    const animdef::SingleScene& scene;
    const animdef::NodeTable& nodes;
    const std::uint32_t frame;

    // Whether the caller has given up on this frame or the program was interrupted (see
    // AnimationDef::build_scene).
    bool abandoned() const {
        return (abandon_ && abandon_->load(std::memory_order_relaxed)) ||
               support::InterruptScope::flag().load(std::memory_order_relaxed);
    }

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

    // What a frame computes about a node more than once (automatic values, laid-out texts, own transforms,
    // path segments), by node and step. A result is kept for the rest of the frame when its computation did
    // not depend on the call chain it ran in (see ChainProbe): it met again no entry of the chain that was
    // there before it began, nor its own. Reached from any other chain it then gives the same value: a chain
    // holding an entry that the computation uses would be a cycle through it, which its first computation
    // would have met. A result that did depend on its chain (a value under a cycle cut) is given again only
    // while that very chain stands: evaluation depends on nothing else that changes, so computing it again
    // there would give it again. So remembering changes no result of the cycle cuts. Each computation begins
    // by pushing its own entry on the chain (a PlainScope), so that meeting itself counts.
    //
    // The value of (node, step) if there is one for the current chain; what its computation met is met
    // again, for the probes watching now.
    std::optional<double> recalled_value(NodeId node, int step) const { return recall(values_, node, step); }
    template <class T> std::shared_ptr<const T> recalled_record(NodeId node, int step) const {
        auto record = recall(records_, node, step);
        return record ? std::static_pointer_cast<const T>(*record) : nullptr;
    }
    // Remembers the result of a computation begun at `chain` (chain_id() before its own entry) and watched
    // by `probe`.
    void remember_value(NodeId node, int step, std::uint64_t chain, const ChainProbe& probe,
                        double value) const {
        remember(values_, node, step, chain, probe, value);
    }
    void remember_record(NodeId node, int step, std::uint64_t chain, const ChainProbe& probe,
                         std::shared_ptr<const void> record) const {
        remember(records_, node, step, chain, probe, std::move(record));
    }
    // The call chain as it stands, as a number: equal at two moments only when the chain is the same (the
    // entry on top of it stood all along).
    std::uint64_t chain_id() const;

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
    // worth and more. It is the scene tree's own bound, so that drawing leaves out no group built here.
    static constexpr int max_depth = renderer_core::scene::max_group_depth;

    // Steps of work one frame's evaluation may take: each expression, node, automatic value (also one found
    // again), child visited in a children list, keyframe passed over, ancestor walked past, transform
    // applied, path command, line or cubic chord measured and gradient stop copied counts one. Past it the
    // frame fails with "evaluating frame N takes more than 16777216 steps": nodes that measure, map or size
    // each other can ask for more work than remembering results saves (paths that each measure all the
    // others reach every order of them). Ordinary nodes take about 12 steps each, so frames of a few
    // thousand nodes take tens of thousands, and a million nodes (a hundred times any real frame, and only
    // from documents that list subtrees many times over) most of it; at tens of nanoseconds a step,
    // reaching it takes about half a second.
    static constexpr std::uint64_t max_steps = std::uint64_t{1} << 24;
    // The steps taken so far.
    std::uint64_t steps() const { return steps_; }
    // Counts `count` more steps; fails past max_steps, or with "frame abandoned" once the caller has given
    // up on the frame (looked at every few thousand steps, so that an exploding evaluation stops as soon).
    support::Status spend(std::uint64_t count = 1) const {
        steps_ += count;
        if (steps_ < next_check_) [[likely]]
            return {};
        return refused(checkpoint());
    }

    // Text lines and spans a frame builds at most, counted at each build (a text is built once to be
    // measured and once for the scene): lines that list other lines several times at each of a few levels
    // would otherwise expand a document of a few hundred bytes into millions of runs. Past it the frame fails
    // with "evaluating frame N builds more than 65536 text lines and spans".
    static constexpr std::size_t max_text_runs = std::size_t{1} << 16;
    // Counts `count` more text runs built; fails past max_text_runs.
    support::Status grow_text(std::size_t count) const;

private:
    friend class DepthScope;
    friend class PlainScope;
    friend class ChainProbe;

    // Why a step was refused.
    enum class Refusal : std::uint8_t { None, TooDeep, OverBudget, Abandoned };
    // The slow path of counting steps: the budget, then the caller's flag.
    Refusal checkpoint() const;
    support::Status refused(Refusal refusal) const;
    // Entering one more level of nesting, counted as a step.
    Refusal enter_level() const {
        ++steps_;
        if (steps_ >= next_check_) [[unlikely]] {
            if (Refusal refusal = checkpoint(); refusal != Refusal::None)
                return refusal;
        }
        if (depth_ >= max_depth)
            return Refusal::TooDeep;
        ++depth_;
        return Refusal::None;
    }

    // A remembered result: kept for the frame, or bound to the chain it was computed at.
    template <class V> struct Remembered {
        V value;
        bool kept;
        std::uint64_t chain;
        std::size_t lowest_met;
    };
    template <class V> using Memo = std::unordered_map<std::uint64_t, Remembered<V>>;
    template <class V> std::optional<V> recall(const Memo<V>& memo, NodeId node, int step) const {
        auto it = memo.find(value_key(node, step));
        if (it == memo.end())
            return std::nullopt;
        const Remembered<V>& found = it->second;
        if (!found.kept) {
            if (found.chain != chain_id())
                return std::nullopt;
            if (found.lowest_met != SIZE_MAX)
                met_again(found.lowest_met);
        }
        return found.value;
    }
    template <class V>
    void remember(Memo<V>& memo, NodeId node, int step, std::uint64_t chain, const ChainProbe& probe,
                  V value) const;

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
        std::uint64_t serial; // unique to this entry's push
    };
    // The guarded expressions on the current call chain, innermost last, and where each one is in it: chains
    // grow as deep as the document nests.
    mutable std::vector<GuardEntry> evaluating_exprs_;
    mutable std::unordered_map<const void*, std::size_t> guard_index_;
    struct PlainEntry {
        const void* key;
        int step;
        std::size_t guards; // size of the guard set when it was entered
        std::size_t position;
        std::uint64_t serial;
        std::size_t outer; // index of the next entry out with the same key and step, or SIZE_MAX
    };
    static std::uint64_t plain_key(const void* key, int step) {
        // Keys are addresses (below 2^48) and steps below 16.
        return std::uint64_t{reinterpret_cast<std::uintptr_t>(key)} << 4 ^ static_cast<std::uint64_t>(step);
    }
    // Plain (unguarded) references on the current call chain, innermost last, and the innermost entry of
    // each key and step.
    mutable std::vector<PlainEntry> plain_chain_;
    mutable std::unordered_map<std::uint64_t, std::size_t> plain_index_;
    void pop_plain() const;
    // The lowest chain position met again since the innermost ChainProbe began.
    mutable std::size_t lowest_met_ = SIZE_MAX;
    mutable std::uint64_t next_serial_ = 1;
    mutable int depth_ = 0;
    const std::atomic<bool>* abandon_;
    const std::uint32_t shown_frame_;
    mutable std::uint64_t steps_ = 0;
    mutable std::uint64_t next_check_ = 0; // steps_ at which checkpoint() runs next
    mutable std::size_t scene_bytes_ = 0;
    mutable std::size_t charged_bytes_ = 0; // of scene_bytes_, reserved in the memory budget
    mutable std::size_t text_runs_ = 0;
    mutable std::unordered_map<std::uint64_t, GridDims> grid_cache_;
    mutable std::unordered_map<NodeId, SharedFloats> flow_cache_;
    mutable Memo<double> values_;
    mutable Memo<std::shared_ptr<const void>> records_;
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
    // The lowest chain position it met so far (SIZE_MAX for none).
    std::size_t lowest_met() const { return ctx_.lowest_met_; }

private:
    const EvalCtx& ctx_;
    std::size_t start_;
    std::size_t outer_;
};

template <class V>
void EvalCtx::remember(Memo<V>& memo, NodeId node, int step, std::uint64_t chain, const ChainProbe& probe,
                       V value) const {
    Remembered<V> entry{std::move(value), probe.self_contained(), chain, probe.lowest_met()};
    auto [it, inserted] = memo.try_emplace(value_key(node, step), entry);
    // A kept result stands for the rest of the frame; one bound to a chain gives way to the latest, so the
    // memory holds one result per node and step.
    if (!inserted && !it->second.kept)
        it->second = std::move(entry);
}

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

// One level of nested evaluation and one step of the frame's work; not entered when the context is already
// max_depth levels deep, has used up its steps, or its caller has given up on the frame.
class DepthScope {
public:
    explicit DepthScope(const EvalCtx& ctx) : ctx_(ctx), refusal_(ctx.enter_level()) {}
    ~DepthScope() {
        if (refusal_ == EvalCtx::Refusal::None)
            --ctx_.depth_;
    }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

    bool entered() const { return refusal_ == EvalCtx::Refusal::None; }
    // Why it was not entered.
    std::unexpected<support::Error> error() const { return std::unexpected(ctx_.refused(refusal_).error()); }

private:
    const EvalCtx& ctx_;
    EvalCtx::Refusal refusal_;
};

// The error of a DepthScope that was not entered.
std::unexpected<support::Error> too_deep();

// The error of memory running out while a frame is evaluated.
std::unexpected<support::Error> out_of_memory();

// The visible nodes among `ids`, counted up to the first id that names no node; each id is a step.
support::Result<std::size_t> count_visible(const EvalCtx& ctx, const std::vector<NodeId>& ids);

// A plain (unguarded) reference from an expression into node data, such as the operation "auto_w" of a
// node, or a step that follows node links on its own (a group's content size through its children), keyed
// by the node and a number for the step. Met again on the same chain with the guard set unchanged since,
// the evaluation would repeat itself forever (everything it reads is the same), so the inner use is cut:
// `repeats()` is true and the caller gives the neutral value instead of evaluating. Met again after the
// guard set grew, it is evaluated: the guarded attributes now on the chain give their neutral values, and
// the evaluation may end on its own. The depth bound ends what this lets through.
//
// A mark (`cuts` false) is an entry that is never cut: it only lets the computation that pushed it see that
// it met itself again (see EvalCtx::recalled_value), where cutting would change what the document means.
class PlainScope {
public:
    PlainScope(const EvalCtx& ctx, const void* key, int step = 0, bool cuts = true);
    ~PlainScope() {
        if (!repeats_)
            ctx_.pop_plain();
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
// reached the top. Each node walked past is a step of the frame's work.
template <class Pred>
support::Result<const nodes::Node*> nearest_ancestor(const EvalCtx& ctx, const nodes::Node& node,
                                                     Pred&& pred) {
    const nodes::Node* current = &node;
    const nodes::Node* found = nullptr;
    std::size_t steps = 0;
    for (; steps < ctx.nodes.size() && current->parent; ++steps) {
        current = PW_TRY(ctx.node(*current->parent));
        if (pred(*current)) {
            found = current;
            break;
        }
    }
    PW_CHECK(ctx.spend(steps));
    return found;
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
    PW_CHECK(ctx.spend(walked.size()));
    return found;
}

} // namespace engine::eval
