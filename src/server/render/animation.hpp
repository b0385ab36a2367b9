#pragma once
// A loaded animation as the batch renderer's frames.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/animdef.hpp"
#include "server/jobs/runtime.hpp"
#include "server/render/batch.hpp"
#include "support/error.hpp"

namespace server::render {

// The number of global frames: the last scene's start plus its frame count; 1 without scenes.
std::uint32_t total_frames(const engine::animdef::AnimationDef& anim);

// The animation's scene of a global frame number; the function shares the animation.
BuildScene scene_step(std::shared_ptr<const engine::animdef::AnimationDef> anim);

// render_to_dir with the animation's frames, drawn at the scene's size or fitted into `target`.
support::Status render_anim_to_dir(std::shared_ptr<const engine::animdef::AnimationDef> anim,
                                   const std::filesystem::path& out_dir, std::optional<std::uint64_t> threads,
                                   std::optional<std::vector<std::uint32_t>> frames,
                                   std::optional<Resolution> target_resolution, bool write_tree,
                                   jobs::Runtime& runtime);

} // namespace server::render
