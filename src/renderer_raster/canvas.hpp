#pragma once
// Cairo underneath the raster back end: a drawing context over a Pixmap and colour sources. The owned
// handles and the checks that keep a cairo_t out of its sticky error state are shared with the PDF back end
// (renderer_core/cairo_paint.hpp): Cairo drops every drawing call once a context has failed, so one bad
// node would blank the rest of the picture; every value that Cairo could refuse is checked first and the
// drawing skipped instead.
//
// Included by the drawing sources of this module only; the entry points in render.hpp stay free of Cairo.

#include <cstdint>
#include <memory>
#include <optional>

#include <cairo.h>

#include "renderer_core/cairo_paint.hpp"
#include "renderer_core/gradient_stops.hpp"
#include "renderer_raster/pixmap.hpp"

namespace renderer_raster {

using renderer_core::cairo_paint::CairoContextPtr;
using renderer_core::cairo_paint::CairoPatternPtr;
using renderer_core::cairo_paint::CairoSurfacePtr;
using renderer_core::cairo_paint::set_matrix;

// A Cairo context drawing into a Pixmap's memory. The pixmap must outlive it and must not move its
// storage (moving the Pixmap object itself is fine).
struct Canvas {
    CairoSurfacePtr surface;
    CairoContextPtr context;
};
std::optional<Canvas> open_canvas(Pixmap& pixmap);

// The source colour for Cairo from a straight colour whose channels are valid (finite, 0..1) and an
// already clamped alpha. Colour channels go through the same byte rounding as the background, so an
// opaque colour lands on exactly the bytes trunc(c × 255 + 0.5).
void set_source_color(cairo_t* context, float r, float g, float b, float alpha);

// A colour stop with its channels rounded the same way (offset already within 0..1).
renderer_core::gradient_stops::PatternStop color_stop(double offset, float r, float g, float b, float alpha);

} // namespace renderer_raster
