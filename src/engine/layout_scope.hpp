#pragma once
// The recursion bookkeeping and the bounded walks shared by the automatic sizes, positions and text
// children (not for use outside them).

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "engine/eval.hpp"
#include "engine/eval_auto_size.hpp"

namespace engine::layout {

// The automatic values of a node that enter the plain chain, each a step of its own for the node. The last
// three name the records remembered about a node (remembered_record).
enum class AutoOp { Width, Height, X, Y, TextChild, TextChildForLayout, LaidText, OwnTransform, Segments };
static_assert(static_cast<int>(AutoOp::Segments) < 16, "steps are kept in 4 bits of a chain key");

// Runs one automatic value of a node, bounded in depth and counted as a step. Where it meets itself again
// on the call chain with nothing changed (no guarded attribute entered since), it would repeat forever, as
// in a loop of children lists among nodes outside the scene's tree: `repeated` gives the value then.
// Numbers are remembered as EvalCtx::recalled_value says.
template <class T, class F, class G>
support::Result<T> guarded_step(const nodes::Node& node, const eval::EvalCtx& ctx, AutoOp op, F&& body,
                                G&& repeated) {
    constexpr bool remembers = std::is_same_v<T, double>;
    eval::DepthScope level(ctx);
    if (!level.entered())
        return level.error();
    const int step = static_cast<int>(op);
    if constexpr (remembers) {
        if (auto known = ctx.recalled_value(node.id, step))
            return *known;
    }
    const std::uint64_t chain = ctx.chain_id();
    eval::PlainScope plain(ctx, &node, step);
    if (plain.repeats())
        return std::forward<G>(repeated)();
    eval::ChainProbe probe(ctx);
    support::Result<T> result = std::forward<F>(body)();
    if constexpr (remembers) {
        if (result)
            ctx.remember_value(node.id, step, chain, probe, *result);
    }
    return result;
}

// Remembers a record computed about a node (a laid-out text, an own transform, path segments) as
// EvalCtx::recalled_value says. The computation runs under a mark of its own, which never cuts.
template <class R, class F>
support::Result<std::shared_ptr<const R>> remembered_record(const nodes::Node& node, const eval::EvalCtx& ctx,
                                                            int step, F&& compute) {
    if (auto known = ctx.recalled_record<R>(node.id, step))
        return known;
    const std::uint64_t chain = ctx.chain_id();
    eval::PlainScope mark(ctx, &node, step, false);
    eval::ChainProbe probe(ctx);
    R computed = PW_TRY(std::forward<F>(compute)());
    auto record = std::make_shared<const R>(std::move(computed));
    ctx.remember_record(node.id, step, chain, probe, record);
    return record;
}

// Whether a group's layout counts a child: a layout that reserves room counts hidden children too.
inline bool counted(const nodes::Node& child, const eval::EvalCtx& ctx, bool reserve) {
    return reserve || ctx.visible(child);
}

// The nearest of a text run and the runs enclosing it whose box passes `sets`; null when the walk reaches
// a node that is not a run first. Bounded like every upward walk: parent links outside the scene's tree
// may form a loop. Each run walked past is a step of the frame's work.
template <class Pred>
support::Result<const nodes::Node*> nearest_run(const eval::EvalCtx& ctx, const nodes::Node& run,
                                                Pred&& sets) {
    const nodes::Node* current = &run;
    const nodes::Node* found = nullptr;
    std::size_t steps = 0;
    for (; steps <= ctx.nodes.size(); ++steps) {
        const nodes::NodeBox* box = nodes::run_box(*current);
        if (!box)
            break;
        if (sets(*box)) {
            found = current;
            break;
        }
        if (!current->parent)
            break;
        current = PW_TRY(ctx.node(*current->parent));
    }
    PW_CHECK(ctx.spend(steps));
    return found;
}

} // namespace engine::layout
