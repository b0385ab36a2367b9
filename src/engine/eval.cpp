#include "engine/eval.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "support/memory_budget.hpp"

namespace engine::eval {

EvalCtx::EvalCtx(const animdef::SingleScene& scene, std::uint32_t frame, const std::atomic<bool>* abandon)
    : scene(scene), nodes(scene.nodes), frame(frame), abandon_(abandon) {}

support::Result<const nodes::Node*> EvalCtx::node(NodeId id) const {
    const nodes::Node* found = nodes.find(id);
    if (!found)
        return support::fail("node {} not found", id);
    return found;
}

bool EvalCtx::begin_eval(const void* expr) const {
    auto same = [expr](const GuardEntry& entry) { return entry.expr == expr; };
    if (auto it = std::find_if(evaluating_exprs_.begin(), evaluating_exprs_.end(), same);
        it != evaluating_exprs_.end()) {
        met_again(it->position);
        return false;
    }
    evaluating_exprs_.push_back({expr, chain_size()});
    return true;
}

void EvalCtx::end_eval(const void* expr) const {
    // Scopes nest, so the entry is normally the last one.
    auto same = [expr](const GuardEntry& entry) { return entry.expr == expr; };
    auto it = std::find_if(evaluating_exprs_.rbegin(), evaluating_exprs_.rend(), same);
    assert(it != evaluating_exprs_.rend() && "end_eval without begin_eval");
    if (it != evaluating_exprs_.rend())
        evaluating_exprs_.erase(std::next(it).base());
}

PlainScope::PlainScope(const EvalCtx& ctx, const void* key, int step) : ctx_(ctx), repeats_(false) {
    std::size_t guards = ctx.evaluating_exprs_.size();
    // The guard set only grows along a chain, so an equal size means the same set.
    for (auto it = ctx.plain_chain_.rbegin(); it != ctx.plain_chain_.rend(); ++it) {
        if (it->key == key && it->step == step) {
            // Cut or not, what follows depends on this entry being on the chain.
            ctx.met_again(it->position);
            repeats_ = it->guards == guards;
            break;
        }
    }
    if (!repeats_)
        ctx.plain_chain_.push_back({key, step, guards, ctx.chain_size()});
}

std::unexpected<support::Error> too_deep() {
    return support::fail("evaluation nested too deeply");
}

std::unexpected<support::Error> out_of_memory() {
    return support::fail("out of memory while evaluating the frame");
}

support::Status EvalCtx::grow_scene(std::size_t count, std::size_t size) const {
    if (count > (max_scene_bytes - scene_bytes_) / size)
        return support::fail("out of memory while evaluating the frame: its scene data passes {} MiB",
                             max_scene_bytes >> 20);
    scene_bytes_ += count * size;
    // The scene data holds memory of the frame's scope in the process's budget, charged a few megabytes
    // at a time.
    if (scene_bytes_ > charged_bytes_) {
        const std::size_t step = std::max<std::size_t>(scene_bytes_ - charged_bytes_, std::size_t{4} << 20);
        PW_CHECK(support::charge_memory(step));
        charged_bytes_ += step;
    }
    return {};
}

std::size_t count_visible(const EvalCtx& ctx, const std::vector<NodeId>& ids) {
    std::size_t count = 0;
    for (NodeId id : ids) {
        const nodes::Node* node = ctx.nodes.find(id);
        if (!node)
            break;
        count += ctx.visible(*node);
    }
    return count;
}

values::SharedText empty_text() {
    // Never destroyed: frames may still be evaluated on other threads while the process exits.
    static const auto* text = new values::SharedText(std::make_shared<const std::string>());
    return *text;
}

template <class T> support::Result<T> eval_guarded(const values::Expr<T>& expr, const EvalCtx& ctx) {
    GuardScope guard(ctx, &expr);
    if (!guard.entered())
        return neutral_value<T>();
    return values::eval(expr, ctx);
}

template support::Result<double> eval_guarded(const values::Expr<double>&, const EvalCtx&);
template support::Result<values::SharedText> eval_guarded(const values::Expr<values::SharedText>&,
                                                          const EvalCtx&);
template support::Result<values::Color> eval_guarded(const values::Expr<values::Color>&, const EvalCtx&);
template support::Result<values::Paint> eval_guarded(const values::Expr<values::Paint>&, const EvalCtx&);
template support::Result<bool> eval_guarded(const values::Expr<bool>&, const EvalCtx&);

scene::Paint to_scene_paint(const values::Paint& paint) {
    if (auto* solid = std::get_if<values::Paint::Solid>(&paint.value))
        return solid->color.color;
    const auto& gradient = std::get<values::Paint::LinearGradient>(paint.value);
    scene::LinearGradient out;
    out.stops.reserve(gradient.stops.size());
    for (const auto& [offset, color] : gradient.stops)
        out.stops.push_back({offset, color.color});
    out.angle = gradient.angle;
    return out;
}

} // namespace engine::eval
