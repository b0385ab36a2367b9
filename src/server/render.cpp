/*
 * Answers the PNG, video and PDF render commands with a fixed error each, before reading any
 * option or touching the runtime.
 */
#include "server/render.hpp"

namespace server {

support::Status run_render_png(const cmd::RenderPng&, Runtime&) {
    return support::fail("render-png is not available yet");
}

support::Status run_render_video(const cmd::RenderVideo&, Runtime&) {
    return support::fail("render-video is not available yet");
}

support::Status run_render_pdf(const cmd::RenderPdf&, Runtime&) {
    return support::fail("render-pdf is not available yet");
}

} // namespace server
