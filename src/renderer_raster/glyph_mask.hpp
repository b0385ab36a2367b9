#pragma once
// Glyph fills through coverage masks. The outlines stay the source: each distinct outline is rasterised
// once per thread for a text transform's linear part and a position in eighths of a pixel into an 8-bit
// coverage mask, kept in a bounded per-thread cache, and every occurrence is composited from it. A glyph
// thus moves by at most a sixteenth of a pixel in x and in y against its exact fill: pixels differ from a
// path fill by anti-aliasing only.
//
// Included by this module's text drawing only.

#include <cstddef>
#include <optional>

#include "renderer_core/glyph_outline.hpp"
#include "renderer_raster/canvas.hpp"
#include "renderer_raster/draw.hpp"

namespace renderer_raster {

// Glyph fills under one text transform into one context.
class GlyphMaskPainter {
public:
    GlyphMaskPainter(cairo_t* context, const AffineTransform& transform);

    // False when Cairo would refuse the transform: nothing of the text can be drawn.
    bool drawable() const { return drawable_; }

    // True when the outline, grown by `margin` text units on every side, lies wholly outside the area the
    // context can draw into.
    bool outside(const renderer_core::glyph_outline::GlyphOutline& outline, float margin) const;

    // Fills the outline (non-zero rule) with the context's current source through its mask, leaving the
    // context's matrix at the identity. False, with nothing drawn, when a mask does not suit it: a skewed
    // transform, or a glyph more than max_mask_side pixels across, which is better filled as a path.
    bool fill(const renderer_core::glyph_outline::GlyphOutline& outline);

    // Larger glyphs are filled as paths: their masks would cost more memory than their fills save time.
    static constexpr int max_mask_side = 256;
    // Positions per pixel at which a mask is made, in x and y alike.
    static constexpr int subpixel_steps = 8;

private:
    cairo_t* context_;
    AffineTransform transform_;
    bool drawable_ = false;
    bool suits_masks_ = false;
    // The largest factor by which the transform stretches a length.
    double stretch_ = 1;
    // The drawable area in the context's device space (its user space under the identity matrix).
    double area_x1_ = 0, area_y1_ = 0, area_x2_ = 0, area_y2_ = 0;
};

// Number of masks in the calling thread's cache.
std::size_t glyph_mask_count();

} // namespace renderer_raster
