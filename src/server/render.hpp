#pragma once
// The batch render commands. Each prints its own result line; an error's message is the text after
// "error: " on the caller's error line.

#include "server/cli.hpp"
#include "server/runtime.hpp"
#include "support/error.hpp"

namespace server {

support::Status run_render_png(const cmd::RenderPng& command, Runtime& runtime);
support::Status run_render_video(const cmd::RenderVideo& command, Runtime& runtime);
support::Status run_render_pdf(const cmd::RenderPdf& command, Runtime& runtime);

} // namespace server
