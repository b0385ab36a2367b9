#pragma once
// The batch render commands. Each prints its own result line; an error's message is the text after
// "error: " on the caller's error line.

#include <filesystem>
#include <memory>

#include "engine/animdef.hpp"
#include "server/cli.hpp"
#include "server/render/batch.hpp"
#include "server/runtime.hpp"
#include "support/error.hpp"

namespace server {

support::Status run_render_png(const cmd::RenderPng& command, Runtime& runtime);
support::Status run_render_video(const cmd::RenderVideo& command, Runtime& runtime);
support::Status run_render_pdf(const cmd::RenderPdf& command, Runtime& runtime);

// Reads the document at `json_path` (on the blocking pool) and loads it.
// Errors: "failed to read {path}: {system message}", "failed to parse animation JSON: {message}".
support::Result<std::shared_ptr<const engine::animdef::AnimationDef>>
load_anim(const std::filesystem::path& json_path, Runtime& runtime);

namespace render {

// The number of global frames: the last scene's start plus its frame count; 1 without scenes.
std::uint32_t total_frames(const engine::animdef::AnimationDef& anim);

// The animation's scene of a global frame number; the function shares the animation.
BuildScene scene_step(std::shared_ptr<const engine::animdef::AnimationDef> anim);

// render_to_dir with the animation's frames, drawn at the scene's size or fitted into `target`.
support::Status render_anim_to_dir(std::shared_ptr<const engine::animdef::AnimationDef> anim,
                                   const std::filesystem::path& out_dir, std::optional<std::uint64_t> threads,
                                   std::optional<std::vector<std::uint32_t>> frames,
                                   std::optional<Resolution> target_resolution, bool write_tree,
                                   Runtime& runtime);

} // namespace render

} // namespace server
