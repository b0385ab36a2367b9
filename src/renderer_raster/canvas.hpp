#pragma once
// Cairo underneath the raster back end: owned handles, a drawing context over a Pixmap, and the checks
// that keep a cairo_t out of its sticky error state. Cairo drops every drawing call once a context has
// failed, so one bad node would blank the rest of the picture; every value that Cairo could refuse is
// checked here first and the drawing skipped instead.
//
// Included by the drawing sources of this module only; the entry points in render.hpp stay free of Cairo.

#include <cstdint>
#include <memory>
#include <optional>

#include <cairo.h>

#include "renderer_raster/pixmap.hpp"

namespace renderer_raster {

struct CairoDeleter {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
    void operator()(cairo_pattern_t* pattern) const { cairo_pattern_destroy(pattern); }
};
using CairoContextPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using CairoPatternPtr = std::unique_ptr<cairo_pattern_t, CairoDeleter>;

// A Cairo context drawing into a Pixmap's memory. The pixmap must outlive it and must not move its
// storage (moving the Pixmap object itself is fine).
struct Canvas {
    CairoSurfacePtr surface;
    CairoContextPtr context;
};
std::optional<Canvas> open_canvas(Pixmap& pixmap);

// True when Cairo accepts the matrix (finite, with a finite non-zero determinant) and it was made the
// context's current transform. Nothing is changed otherwise.
bool set_matrix(cairo_t* context, const cairo_matrix_t& matrix);

// The source colour for Cairo from a straight colour whose channels are valid (finite, 0..1) and an
// already clamped alpha. Colour channels go through the same byte rounding as the background, so an
// opaque colour lands on exactly the bytes trunc(c × 255 + 0.5).
void set_source_color(cairo_t* context, float r, float g, float b, float alpha);

// Adds a colour stop the same way (offset already within 0..1).
void add_color_stop(cairo_pattern_t* pattern, double offset, float r, float g, float b, float alpha);

} // namespace renderer_raster
