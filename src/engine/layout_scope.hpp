#pragma once
// The recursion bookkeeping shared by the automatic sizes, positions and text children (not for use
// outside them).

#include <utility>

#include "engine/eval.hpp"

namespace engine::layout {

// The automatic values of a node that enter the plain chain, each a step of its own for the node.
enum class AutoOp { Width, Height, X, Y, TextChild, TextChildForLayout };

// Runs one automatic value of a node, bounded in depth. Where it meets itself again on the call chain with
// nothing changed (no guarded attribute entered since), it would repeat forever, as in a loop of children
// lists among nodes outside the scene's tree: `repeated` gives the value then.
template <class T, class F, class G>
support::Result<T> guarded_step(const nodes::Node& node, const eval::EvalCtx& ctx, AutoOp op, F&& body,
                                G&& repeated) {
    eval::DepthScope level(ctx);
    if (!level.entered())
        return eval::too_deep();
    eval::PlainScope plain(ctx, &node, static_cast<int>(op));
    if (plain.repeats())
        return std::forward<G>(repeated)();
    return std::forward<F>(body)();
}

} // namespace engine::layout
