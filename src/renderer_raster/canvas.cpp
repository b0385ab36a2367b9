/*
 * Lets cairo draw straight into a pixmap's own words, and snaps colour channels to whole bytes
 * before cairo gets them.
 */
#include "renderer_raster/canvas.hpp"

#include <algorithm>
#include <cmath>

#include "scene/color.hpp"

namespace renderer_raster {

std::optional<Canvas> open_canvas(Pixmap& pixmap) {
    auto* data = reinterpret_cast<unsigned char*>(pixmap.words().data());
    // Cairo borrows these words without copying them, so the pixmap must outlive the canvas and
    // its storage must not move meanwhile.
    CairoSurfacePtr surface(cairo_image_surface_create_for_data(
        data, CAIRO_FORMAT_ARGB32, static_cast<int>(pixmap.width()), static_cast<int>(pixmap.height()),
        static_cast<int>(pixmap.stride_bytes())));
    // Cairo reports failure through an error object, not a null pointer, so only the status tells.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return std::nullopt;
    CairoContextPtr context(cairo_create(surface.get()));
    if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
        return std::nullopt;
    return Canvas{std::move(surface), std::move(context)};
}

namespace {

// Cairo keeps 16 bits a channel and pixman takes the high byte; k / 255 comes back as exactly k.
double byte_rounded(float c) {
    return renderer_core::color::channel_byte(c) / 255.0;
}

} // namespace

void set_source_color(cairo_t* context, float r, float g, float b, float alpha) {
    cairo_set_source_rgba(context, byte_rounded(r), byte_rounded(g), byte_rounded(b), alpha);
}

// Rounds as set_source_color does, so a stop and a solid source of one colour agree; alpha stays
// unrounded in both.
renderer_core::gradient_stops::PatternStop color_stop(double offset, float r, float g, float b, float alpha) {
    return {offset, byte_rounded(r), byte_rounded(g), byte_rounded(b), alpha};
}

} // namespace renderer_raster
