#pragma once
// Glyph fills through coverage masks. The outlines stay the source: each distinct outline is rasterised
// once for a text transform's linear part and a position in eighths of a pixel into an 8-bit coverage
// mask, kept in a bounded cache that every thread shares, and every occurrence is composited from it. A
// glyph thus moves by at most a sixteenth of a pixel in x and in y against its exact fill: pixels differ
// from a path fill by anti-aliasing only. A mask depends on its key and outline alone, never on which
// occurrence made it, so pixels do not depend on the order of the frames nor on what was drawn before.
//
// Included by this module's text drawing only.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "renderer_raster/canvas.hpp"
#include "renderer_raster/draw.hpp"
#include "text/glyph_outline.hpp"

namespace renderer_raster {

// Glyph fills under one text transform into one context.
class GlyphMaskPainter {
public:
    GlyphMaskPainter(cairo_t* context, const AffineTransform& transform);

    // False when Cairo would refuse the transform: nothing of the text can be drawn.
    bool drawable() const { return drawable_; }

    // True when the outline, grown by `margin` text units on every side, lies wholly outside the area the
    // context can draw into.
    bool outside(const renderer_core::glyph_outline::MappedOutline& outline, float margin) const;

    // Fills the outline (non-zero rule) in the colour (channels valid, alpha already clamped) through its
    // mask, as the context would (source over), leaving the context's source and matrix changed. False,
    // with nothing drawn, when a mask does not suit it: a skewed transform, or a glyph more than
    // max_mask_side pixels across, which is better filled as a path.
    bool fill(const renderer_core::glyph_outline::MappedOutline& outline, const PaintColor& color);

    // Larger glyphs are filled as paths: their masks would cost more memory than their fills save time.
    static constexpr int max_mask_side = 256;
    // Positions per pixel at which a mask is made, in x and y alike.
    static constexpr int subpixel_steps = 8;

private:
    // Where masks can be blended into the target's pixels without going through Cairo: an ARGB32 image
    // drawn with source over, clipped to a rectangle at most.
    struct DirectTarget {
        std::uint8_t* data;
        int stride;
        // The pixel of user point (0, 0) under the identity matrix.
        int offset_x, offset_y;
        // Pixels that may be drawn, end exclusive.
        int x1, y1, x2, y2;
        cairo_surface_t* surface;
    };

    cairo_t* context_;
    AffineTransform transform_;
    bool drawable_ = false;
    bool suits_masks_ = false;
    std::optional<DirectTarget> direct_;
    // The largest factor by which the transform stretches a length.
    double stretch_ = 1;
    // The drawable area in the context's device space (its user space under the identity matrix).
    double area_x1_ = 0, area_y1_ = 0, area_x2_ = 0, area_y2_ = 0;
};

// Number of masks in the shared cache.
std::size_t glyph_mask_count();

// Empties the shared cache. A mask depends on its key alone, so no pixel drawn later changes: the masks are
// only made again.
void clear_glyph_masks();

} // namespace renderer_raster
