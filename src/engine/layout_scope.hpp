#pragma once
// The recursion bookkeeping and the bounded walks shared by the automatic sizes, positions and text
// children (not for use outside them).

#include <type_traits>
#include <utility>

#include "engine/eval.hpp"
#include "engine/layout.hpp"

namespace engine::layout {

// The automatic values of a node that enter the plain chain, each a step of its own for the node.
// LaidText only names the kept record of a text node.
enum class AutoOp { Width, Height, X, Y, TextChild, TextChildForLayout, LaidText };

// Runs one automatic value of a node, bounded in depth. Where it meets itself again on the call chain with
// nothing changed (no guarded attribute entered since), it would repeat forever, as in a loop of children
// lists among nodes outside the scene's tree: `repeated` gives the value then. Numbers are kept for the
// rest of the frame when the chain allows it (EvalCtx::kept_value).
template <class T, class F, class G>
support::Result<T> guarded_step(const nodes::Node& node, const eval::EvalCtx& ctx, AutoOp op, F&& body,
                                G&& repeated) {
    constexpr bool keeps = std::is_same_v<T, double>;
    if constexpr (keeps) {
        if (auto kept = ctx.kept_value(node.id, static_cast<int>(op)))
            return *kept;
    }
    eval::DepthScope level(ctx);
    if (!level.entered())
        return eval::too_deep();
    eval::PlainScope plain(ctx, &node, static_cast<int>(op));
    if (plain.repeats())
        return std::forward<G>(repeated)();
    eval::ChainProbe probe(ctx);
    support::Result<T> result = std::forward<F>(body)();
    if constexpr (keeps) {
        if (result && probe.self_contained())
            ctx.keep_value(node.id, static_cast<int>(op), *result);
    }
    return result;
}

// Whether a group's layout counts a child: a layout that reserves room counts hidden children too.
inline bool counted(const nodes::Node& child, const eval::EvalCtx& ctx, bool reserve) {
    return reserve || ctx.visible(child);
}

// The nearest of a text run and the runs enclosing it whose box passes `sets`; null when the walk reaches
// a node that is not a run first. Bounded like every upward walk: parent links outside the scene's tree
// may form a loop.
template <class Pred>
support::Result<const nodes::Node*> nearest_run(const eval::EvalCtx& ctx, const nodes::Node& run,
                                                Pred&& sets) {
    const nodes::Node* current = &run;
    for (std::size_t steps = 0; steps <= ctx.nodes.size(); ++steps) {
        const nodes::NodeBox* box = nodes::run_box(*current);
        if (!box)
            return nullptr;
        if (sets(*box))
            return current;
        if (!current->parent)
            return nullptr;
        current = PW_TRY(ctx.node(*current->parent));
    }
    return nullptr;
}

} // namespace engine::layout
