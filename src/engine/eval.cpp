/*
 * Keeps the books of one frame's evaluation: what stands on the current call chain, and how many
 * steps, text runs and bytes are used up. Guarded expressions and plain references live in two
 * stacks but share one numbering of positions and one serial counter, so together they form a
 * single chain. Scopes push and pop these entries in nesting order. Meeting an entry again records
 * its position, from which a probe tells whether a result depended on its surroundings.
 */
#include "engine/eval.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "engine/eval_expr.hpp"
#include "support/memory_budget.hpp"

namespace engine::eval {

EvalCtx::EvalCtx(const animdef::SingleScene& scene, std::uint32_t frame, const std::atomic<bool>* abandon,
                 std::optional<std::uint32_t> shown_frame)
    : scene(scene), nodes(scene.nodes), frame(frame), abandon_(abandon),
      shown_frame_(shown_frame.value_or(frame)) {}

support::Result<const nodes::Node*> EvalCtx::node(NodeId id) const {
    const nodes::Node* found = nodes.find(id);
    if (!found)
        return support::fail("node {} not found", id);
    return found;
}

// Compares the tops of both stacks by position: a guard at 4 under a plain entry at 5 gives the
// plain entry's serial. Serials start at 1, so 0 stands for the empty chain.
std::uint64_t EvalCtx::chain_id() const {
    // Entries are pushed and popped in nesting order, so the last one pushed that still stands is the top of
    // the chain, and everything under it is as it was when it was pushed.
    const GuardEntry* guard = evaluating_exprs_.empty() ? nullptr : &evaluating_exprs_.back();
    const PlainEntry* plain = plain_chain_.empty() ? nullptr : &plain_chain_.back();
    if (guard && (!plain || guard->position > plain->position))
        return guard->serial;
    return plain ? plain->serial : 0;
}

bool EvalCtx::begin_eval(const void* expr) const {
    // The index stored here is the one the push below gives the entry, so nothing may be pushed in
    // between.
    auto [it, inserted] = guard_index_.try_emplace(expr, evaluating_exprs_.size());
    if (!inserted) {
        met_again(evaluating_exprs_[it->second].position);
        return false;
    }
    evaluating_exprs_.push_back({expr, chain_size(), next_serial_++});
    return true;
}

void EvalCtx::end_eval(const void* expr) const {
    auto it = guard_index_.find(expr);
    assert(it != guard_index_.end() && "end_eval without begin_eval");
    // Where NDEBUG removes the assert, an unmatched call leaves the set unchanged.
    if (it == guard_index_.end())
        return;
    const std::size_t index = it->second;
    guard_index_.erase(it);
    // Scopes nest, so the entry is normally the last one; the entries after it move down one.
    evaluating_exprs_.erase(evaluating_exprs_.begin() + static_cast<std::ptrdiff_t>(index));
    for (std::size_t i = index; i < evaluating_exprs_.size(); ++i)
        guard_index_[evaluating_exprs_[i].expr] = i;
}

PlainScope::PlainScope(const EvalCtx& ctx, const void* key, int step, bool cuts)
    : ctx_(ctx), repeats_(false) {
    const std::size_t guards = ctx.evaluating_exprs_.size();
    const std::size_t index = ctx.plain_chain_.size();
    auto [it, inserted] = ctx.plain_index_.try_emplace(EvalCtx::plain_key(key, step), index);
    std::size_t outer = SIZE_MAX;
    if (!inserted) {
        outer = it->second;
        const EvalCtx::PlainEntry& met = ctx.plain_chain_[outer];
        // Cut or not, what follows depends on this entry being on the chain.
        ctx.met_again(met.position);
        // The guard set only grows along a chain, so an equal size means the same set.
        repeats_ = cuts && met.guards == guards;
        // A cut entry was never pushed, and the destructor skips the pop for it.
        if (repeats_)
            return;
        // The index names the innermost entry of a key. If entries 2 and 6 share one, the second
        // stores 2 as its outer, and popping it points the index back to 2.
        it->second = index;
    }
    ctx.plain_chain_.push_back({key, step, guards, ctx.chain_size(), ctx.next_serial_++, outer});
}

void EvalCtx::pop_plain() const {
    const PlainEntry& entry = plain_chain_.back();
    const std::uint64_t key = plain_key(entry.key, entry.step);
    if (entry.outer == SIZE_MAX)
        plain_index_.erase(key);
    else
        plain_index_[key] = entry.outer;
    // Must come last, since `entry` refers into the vector.
    plain_chain_.pop_back();
}

EvalCtx::Refusal EvalCtx::checkpoint() const {
    if (steps_ > max_steps)
        return Refusal::OverBudget;
    if (abandoned())
        return Refusal::Abandoned;
    constexpr std::uint64_t between_looks = 4096;
    // The cap makes the look fall on the first step past the budget: at 16777000 steps the next
    // one is at 16777217, not 16781096.
    next_check_ = std::min(steps_ + between_looks, max_steps + 1);
    return Refusal::None;
}

support::Status EvalCtx::refused(Refusal refusal) const {
    switch (refusal) {
    case Refusal::None:
        return {};
    case Refusal::TooDeep:
        return too_deep();
    case Refusal::OverBudget:
        return support::fail("evaluating frame {} takes more than {} steps", shown_frame_, max_steps);
    case Refusal::Abandoned:
        break;
    }
    return support::fail("frame abandoned");
}

support::Status EvalCtx::grow_text(std::size_t count) const {
    // Subtracting avoids overflow, and a refused request leaves the count as it was, so the
    // difference never goes below zero. At 65530 runs, 6 more fit and 7 fail.
    if (count > max_text_runs - text_runs_)
        return support::fail("evaluating frame {} builds more than {} text lines and spans", shown_frame_,
                             max_text_runs);
    text_runs_ += count;
    return {};
}

std::unexpected<support::Error> too_deep() {
    return support::fail("evaluation nested too deeply");
}

std::unexpected<support::Error> out_of_memory() {
    return support::fail("out of memory while evaluating the frame");
}

support::Status EvalCtx::grow_scene(std::size_t count, std::size_t size) const {
    // Dividing the remaining room keeps `count * size` from overflowing; `size` must not be zero.
    if (count > (max_scene_bytes - scene_bytes_) / size)
        return support::fail("out of memory while evaluating the frame: its scene data passes {} MiB",
                             max_scene_bytes >> 20);
    scene_bytes_ += count * size;
    // The scene data holds memory of the frame's scope in the process's budget, charged a few megabytes
    // at a time.
    if (scene_bytes_ > charged_bytes_) {
        // The first 100 bytes charge 4 MiB, and later growth within that charges nothing; a larger
        // jump is charged in full.
        const std::size_t step = std::max<std::size_t>(scene_bytes_ - charged_bytes_, std::size_t{4} << 20);
        PW_CHECK(support::charge_memory(step));
        charged_bytes_ += step;
    }
    return {};
}

support::Result<std::size_t> count_visible(const EvalCtx& ctx, const std::vector<NodeId>& ids) {
    // The whole list is paid for up front, even if an unknown id ends the count early.
    PW_CHECK(ctx.spend(ids.size()));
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

// The guard stays until the evaluation returns, so an expression that reaches itself gets the
// neutral value there instead of recursing.
template <class T> support::Result<T> eval_guarded(const values::Expr<T>& expr, const EvalCtx& ctx) {
    GuardScope guard(ctx, &expr);
    if (!guard.entered())
        return neutral_value<T>();
    return values::eval(expr, ctx);
}

// The template's body is visible only here, so each further value type needs its own instantiation
// to link.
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
