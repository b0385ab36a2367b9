#include "engine/eval.hpp"

#include <algorithm>
#include <cassert>

#include "support/log.hpp"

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
    if (std::find(evaluating_exprs_.begin(), evaluating_exprs_.end(), expr) != evaluating_exprs_.end())
        return false;
    evaluating_exprs_.push_back(expr);
    return true;
}

void EvalCtx::end_eval(const void* expr) const {
    // Scopes nest, so the entry is normally the last one.
    auto it = std::find(evaluating_exprs_.rbegin(), evaluating_exprs_.rend(), expr);
    assert(it != evaluating_exprs_.rend() && "end_eval without begin_eval");
    if (it != evaluating_exprs_.rend())
        evaluating_exprs_.erase(std::next(it).base());
}

PlainScope::PlainScope(const EvalCtx& ctx, const void* key, int step) : ctx_(ctx), repeats_(false) {
    std::size_t guards = ctx.evaluating_exprs_.size();
    // The guard set only grows along a chain, so an equal size means the same set.
    for (auto it = ctx.plain_chain_.rbegin(); it != ctx.plain_chain_.rend(); ++it) {
        if (it->key == key && it->step == step) {
            repeats_ = it->guards == guards;
            break;
        }
    }
    if (!repeats_)
        ctx.plain_chain_.push_back({key, step, guards});
}

std::unexpected<support::Error> too_deep() {
    return support::fail("evaluation nested too deeply");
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

support::Result<renderer_core::scene::Scene>
AnimationDef::build_scene(std::uint32_t frame, FrameSelector selector,
                          const std::atomic<bool>* abandon) const {
    namespace scene = renderer_core::scene;
    auto [single, local_frame] = resolve(frame, selector);
    eval::EvalCtx ctx(single, local_frame, abandon);
    auto span = PW_SPAN_DEBUG("engine::eval", "frame", ("frame", local_frame));

    scene::Scene out;
    out.fill_color = PW_TRY(eval::eval_guarded(single.background, ctx)).color;
    out.children.reserve(single.children.size());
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

} // namespace engine::animdef
