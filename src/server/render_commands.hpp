#pragma once
// The batch render commands. Each prints its own result line; an error's message is the text after
// "error: " on the caller's error line.

#include <filesystem>
#include <memory>

#include "engine/animdef.hpp"
#include "server/cli.hpp"
#include "server/jobs/runtime.hpp"
#include "support/error.hpp"

namespace server {

support::Status run_render_png(const cmd::RenderPng& command, jobs::Runtime& runtime);
support::Status run_render_video(const cmd::RenderVideo& command, jobs::Runtime& runtime);
support::Status run_render_pdf(const cmd::RenderPdf& command, jobs::Runtime& runtime);

// Reads the document at `json_path` (on the blocking pool) and loads it.
// Errors: "failed to read {path}: {system message}", "failed to parse animation JSON: {message}".
support::Result<std::shared_ptr<const engine::animdef::AnimationDef>>
load_anim(const std::filesystem::path& json_path, jobs::Runtime& runtime);

} // namespace server
