#include "engine/eval.hpp"

#include <algorithm>
#include <cassert>
#include <new>

#include "engine/layout.hpp"
#include "support/log.hpp"
#include "support/stack_thread.hpp"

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
    static const values::SharedText text = std::make_shared<const std::string>();
    return text;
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

namespace engine::animdef {

std::pair<const SingleScene&, std::uint32_t> AnimationDef::resolve(std::uint32_t frame,
                                                                   FrameSelector selector) const {
    std::size_t last = scenes.size() - 1;
    if (auto* local = std::get_if<FrameSelector::Scene>(&selector.value)) {
        std::size_t index = static_cast<std::size_t>(std::min<std::uint64_t>(local->index, last));
        return {scenes[index], frame};
    }
    // The last scene starting at or before the frame; a scene of 0 frames shares its start with the next
    // one and is passed over.
    std::size_t count = static_cast<std::size_t>(
        std::upper_bound(scene_starts.begin(), scene_starts.end(), frame) - scene_starts.begin());
    std::size_t index = std::min(count == 0 ? 0 : count - 1, last);
    std::uint32_t start = index < scene_starts.size() ? scene_starts[index] : 0;
    return {scenes[index], frame >= start ? frame - start : 0};
}

std::uint32_t AnimationDef::frame_count(FrameSelector selector) const {
    if (std::holds_alternative<FrameSelector::Scene>(selector.value))
        return resolve(0, selector).first.frames;
    std::size_t last = scenes.size() - 1;
    std::uint32_t start = last < scene_starts.size() ? scene_starts[last] : 0;
    return start + scenes[last].frames;
}

namespace {

support::Result<renderer_core::scene::Scene> evaluate_scene(const SingleScene& single,
                                                            std::uint32_t local_frame,
                                                            const std::atomic<bool>* abandon) {
    namespace scene = renderer_core::scene;
    eval::EvalCtx ctx(single, local_frame, abandon);
    auto span = PW_SPAN_DEBUG("engine::eval", "frame", ("frame", local_frame));

    scene::Scene out;
    out.fill_color = PW_TRY(eval::eval_guarded(single.background, ctx)).color;
    const std::size_t visible = eval::count_visible(ctx, single.children);
    PW_CHECK(ctx.grow_scene(visible, sizeof(scene::Node)));
    out.children.reserve(visible);
    for (NodeId id : single.children) {
        const nodes::Node* node = PW_TRY(ctx.node(id));
        if (!ctx.visible(*node))
            continue;
        out.children.push_back(PW_TRY(nodes::eval(*node, ctx)));
    }
    // The size comes after the nodes, which evaluate it themselves whenever they need it.
    out.width = PW_TRY(eval::eval_guarded(single.width, ctx));
    out.height = PW_TRY(eval::eval_guarded(single.height, ctx));
    auto attr = [](const std::optional<values::FloatExpr>& expr) { return expr ? &*expr : nullptr; };
    out.camera = PW_TRY(nodes::eval_camera(attr(single.camera_zoom), attr(single.camera_x),
                                           attr(single.camera_y), ctx, out.width, out.height));
    return out;
}

} // namespace

support::Result<renderer_core::scene::Scene>
AnimationDef::build_scene(std::uint32_t frame, FrameSelector selector, const std::atomic<bool>* abandon) const {
    auto [single, local_frame] = resolve(frame, selector);
    support::Result<renderer_core::scene::Scene> result = eval::out_of_memory();
    layout::TextMeasurer* measurer = layout::installed_measurer();
    const bool ran = support::run_with_stack(support::deep_stack_bytes, [&] {
        std::optional<layout::ScopedTextMeasurer> same;
        if (measurer)
            same.emplace(*measurer);
        try {
            result = evaluate_scene(single, local_frame, abandon);
        } catch (const std::bad_alloc&) {
            result = eval::out_of_memory();
        }
    });
    if (!ran)
        return eval::out_of_memory();
    return result;
}

} // namespace engine::animdef
