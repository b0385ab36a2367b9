/*
 * Adapts a loaded animation to the batch renderer, which knows only a frame count and two step
 * functions. Counting and scene building both use the global selector, so the numbers 0 to total -
 * 1 mean the same frames to each.
 */
#include "server/render/animation.hpp"

#include <atomic>

namespace server::render {

std::uint32_t total_frames(const engine::animdef::AnimationDef& anim) {
    return anim.frame_count(engine::animdef::FrameSelector{engine::animdef::FrameSelector::Global{}});
}

BuildScene scene_step(std::shared_ptr<const engine::animdef::AnimationDef> anim) {
    // The closure owns a share of the animation, so the document lives as long as any copy of the
    // step.
    return [anim = std::move(anim)](std::uint32_t frame, const std::atomic<bool>& stop) {
        return anim->build_scene(
            frame, engine::animdef::FrameSelector{engine::animdef::FrameSelector::Global{}}, &stop);
    };
}

support::Status render_anim_to_dir(std::shared_ptr<const engine::animdef::AnimationDef> anim,
                                   const std::filesystem::path& out_dir, std::optional<std::uint64_t> threads,
                                   std::optional<std::vector<std::uint32_t>> frames,
                                   std::optional<Resolution> target_resolution, bool write_tree,
                                   jobs::Runtime& runtime) {
    // Counted before the next line moves the pointer away; afterwards `anim` is null.
    const std::uint32_t total = total_frames(*anim);
    const FrameSteps steps{scene_step(std::move(anim)), draw_step(target_resolution)};
    return render_to_dir(steps, total, out_dir, threads, std::move(frames), write_tree, runtime);
}

} // namespace server::render
