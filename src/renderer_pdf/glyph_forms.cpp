#include "renderer_pdf/glyph_forms.hpp"

#include <cmath>

namespace renderer_pdf {

using renderer_core::glyph_outline::GlyphOutline;

namespace {

// Occurrences of a glyph whose points agree this closely (in text units) share a form: far below what a
// reader could see at any zoom, far above the rounding of the glyphs' absolute coordinates.
constexpr float tolerance = 1.0f / 2048.0f;

} // namespace

std::size_t GlyphForms::KeyHash::operator()(const Key& key) const {
    const std::uint64_t color =
        std::uint64_t{key.color[0]} << 16 | std::uint64_t{key.color[1]} << 8 | key.color[2];
    return static_cast<std::size_t>((key.outline_hash ^ color) * 0x9E3779B97F4A7C15ull);
}

cairo_surface_t* GlyphForms::form(const GlyphOutline& outline, Rgb color, bool translucent) {
    const Key key{outline.hash, color, translucent};
    for (auto [it, end] = forms_.equal_range(key); it != end; ++it)
        if (renderer_core::glyph_outline::same_shape(it->second.outline, outline, tolerance))
            return it->second.surface.get();
    if (forms_.size() >= max_forms)
        forms_.clear();

    // The recording's extents hold the whole outline: a paint shows nothing outside them.
    const cairo_rectangle_t extents{std::floor(outline.bounds.x) - 1.0, std::floor(outline.bounds.y) - 1.0,
                                    std::ceil(double{outline.bounds.width}) + 3.0,
                                    std::ceil(double{outline.bounds.height}) + 3.0};
    renderer_core::cairo_paint::CairoSurfacePtr surface(
        cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    {
        renderer_core::cairo_paint::CairoContextPtr context(cairo_create(surface.get()));
        const renderer_core::cairo_paint::VerbPath path{outline.verbs, std::nullopt, outline.bounds};
        renderer_core::cairo_paint::set_path(context.get(), path);
        cairo_set_source_rgb(context.get(), color[0] / 255.0, color[1] / 255.0, color[2] / 255.0);
        cairo_set_fill_rule(context.get(), CAIRO_FILL_RULE_WINDING);
        cairo_fill(context.get());
        if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
            return nullptr;
    }
    cairo_surface_t* recorded = surface.get();
    forms_.emplace(key, Form{outline, std::move(surface)});
    return recorded;
}

} // namespace renderer_pdf
