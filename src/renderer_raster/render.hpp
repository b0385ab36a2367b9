#pragma once
// Raster rendering of scene trees: into a new pixmap at any scale, fitted and letterboxed into a target
// resolution, or into a caller's buffer of 0x00RRGGBB pixels. Stateless; any thread may call.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "renderer_core/text_paint.hpp"
#include "renderer_raster/pixmap.hpp"
#include "scene/scene.hpp"
#include "scene/transform.hpp"
#include "support/error.hpp"
#include "text/glyph_cache.hpp"

// Cairo's context, declared as cairo.h does so that this header stays free of Cairo.
typedef struct _cairo cairo_t;

namespace renderer_raster {

class RasterRenderer {
public:
    // The scene with one scene unit as `scale` pixels: each side is width (or height) × scale rounded
    // half away from zero, at least 1. Fails with "invalid scene dimensions" when a side is beyond what
    // the pixmap accepts (32767), and with the memory budget's error when the pixmap and what drawing
    // needs beside it cannot be had within the budget. Runs in the calling thread's memory scope, or in a
    // scope of its own (drawing again from the start whenever it gives way to older work).
    static support::Result<Pixmap> render_scene(const renderer_core::scene::Scene& scene, float scale);

    // Draws a node list into the context's target, sorted stably by z value (NaN last), each node
    // under `transform` with the inherited `alpha`.
    static void render_children(std::span<const renderer_core::scene::Node> nodes, cairo_t* context,
                                const renderer_core::transform::AffineTransform& transform, float alpha);

    // Draws a text node's laid-out lines under `transform` (the node transform with the text's fit):
    // revealed glyphs filled and stroked, highlighting colours on inherited fills, then each line's
    // decorations. `scale_x` and `scale_y` are the fit scale.
    static void
    render_text_lines(std::span<const renderer_core::scene::TextChild> children,
                      std::span<const std::shared_ptr<const renderer_core::glyph_cache::CachedLine>> lines,
                      cairo_t* context, const renderer_core::transform::AffineTransform& transform,
                      const std::optional<renderer_core::text_paint::Highlighting>& highlighting, float alpha,
                      float scale_x, float scale_y, float reveal);
};

// Whether a picture of width × height pixels can be made: the scene's own size for render_scene (`fitted`
// false), the target for render_scene_fitted (true). Fails with the error drawing it would fail with
// ("invalid scene dimensions", "invalid target resolution"), allocating nothing, so that a caller that
// charges memory for a picture refuses a size no pixmap can have before it asks the budget.
support::Status check_pixmap_size(std::uint32_t width, std::uint32_t height, bool fitted);

// A pixmap of exactly target_width × target_height: the scene at the largest scale that fits, centred
// on opaque black. Fails with "invalid target resolution" when a side is 0 or too large, and with the
// memory budget's error as render_scene does.
support::Result<Pixmap> render_scene_fitted(const renderer_core::scene::Scene& scene,
                                            std::uint32_t target_width, std::uint32_t target_height);

// The fitted picture as 0x00RRGGBB words (premultiplied bytes, alpha dropped) in row order, into the
// first min(width × height, buffer size) words of the buffer; the rest of the buffer is untouched.
support::Status render_scene_to_buffer(const renderer_core::scene::Scene& scene, std::uint32_t width,
                                       std::uint32_t height, std::span<std::uint32_t> buffer);

// As render_scene_to_buffer, with `main` fitted into the top height − strip_height rows and `strip`
// fitted into the strip_height rows below it. A strip as high as the whole picture is a failure.
support::Status render_scene_with_strip_to_buffer(const renderer_core::scene::Scene& main,
                                                  const renderer_core::scene::Scene& strip,
                                                  std::uint32_t strip_height, std::uint32_t width,
                                                  std::uint32_t height, std::span<std::uint32_t> buffer);

} // namespace renderer_raster
