#include "renderer_pdf/glyph_forms.hpp"

#include <algorithm>
#include <cmath>

namespace renderer_pdf {

using renderer_core::glyph_outline::MappedOutline;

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

cairo_surface_t* GlyphForms::form(const MappedOutline& outline, Rgb color, bool translucent) {
    const Key key{outline.hash, color, translucent};
    for (auto [it, end] = forms_.equal_range(key); it != end; ++it)
        if (renderer_core::glyph_outline::same_shape(it->second.outline, outline, tolerance))
            return it->second.surface.get();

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

void GlyphForms::start_page(double width, double height) {
    page_width_ = width, page_height_ = height;
    page_paints_ = 0;
    page_covered_ = false;
}

void GlyphForms::before_paints(cairo_t* page, std::size_t count) {
    // Glyphs painted before the page's region is made one rectangle: up to here its cost is small.
    constexpr std::size_t paints_before_cover = 64;
    // The cover's region reaches this many page sizes beyond the page on every side, well past any
    // region that content on the page adds; smaller for huge pages, within Cairo's coordinate range.
    constexpr double reach = 4;
    constexpr double scale = 2 * reach + 1;
    page_paints_ += count;
    if (page_covered_ || page_paints_ < paints_before_cover)
        return;
    page_covered_ = true;
    if (!(std::max(page_width_, page_height_) * scale * (1 + reach) < 4e6))
        return;
    if (!cover_ || cover_width_ != page_width_ || cover_height_ != page_height_) {
        const cairo_rectangle_t extents{0, 0, page_width_, page_height_};
        renderer_core::cairo_paint::CairoSurfacePtr surface(
            cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents));
        renderer_core::cairo_paint::CairoContextPtr context(cairo_create(surface.get()));
        cairo_rectangle(context.get(), 0, 0, page_width_, page_height_);
        cairo_rectangle(context.get(), 0, 0, page_width_, page_height_);
        cairo_set_fill_rule(context.get(), CAIRO_FILL_RULE_EVEN_ODD);
        cairo_fill(context.get());
        if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
            return;
        cover_ = std::move(surface);
        cover_width_ = page_width_, cover_height_ = page_height_;
    }
    cairo_save(page);
    cairo_identity_matrix(page);
    cairo_translate(page, -reach * page_width_, -reach * page_height_);
    cairo_scale(page, scale, scale);
    cairo_set_source_surface(page, cover_.get(), 0, 0);
    cairo_paint(page);
    cairo_restore(page);
}

void GlyphForms::trim() {
    if (forms_.size() >= max_forms) {
        // Lines name glyph forms by address: they go with them, before an address can be reused.
        lines_.clear();
        line_paints_ = 0;
        forms_.clear();
    }
    if (line_paints_ > max_line_paints) {
        lines_.clear();
        line_paints_ = 0;
    }
}

namespace {

// Of the forms, the opacities and the offsets to 1/64 unit: lines that `same_line` finds equal mostly
// agree, and one that does not only costs a second form.
std::uint64_t line_hash(std::span<const GlyphForms::LinePaint> paints) {
    const auto mix = [](std::uint64_t hash, std::uint64_t value) {
        return (hash ^ value) * 0x9E3779B97F4A7C15ull;
    };
    const auto step = [](double offset) -> std::uint64_t {
        const double steps = std::floor(offset * 64.0);
        return std::abs(steps) < 1e18 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(steps)) : 0;
    };
    std::uint64_t hash = paints.size();
    for (const GlyphForms::LinePaint& paint : paints) {
        hash = mix(hash, reinterpret_cast<std::uintptr_t>(paint.form));
        hash = mix(hash, static_cast<std::uint64_t>(paint.alpha * 65535.0));
        hash = mix(hash, step(paint.x));
        hash = mix(hash, step(paint.y));
    }
    return hash;
}

bool same_line(std::span<const GlyphForms::LinePaint> a, std::span<const GlyphForms::LinePaint> b) {
    return std::ranges::equal(a, b, [](const GlyphForms::LinePaint& p, const GlyphForms::LinePaint& q) {
        return p.form == q.form && p.alpha == q.alpha && std::abs(p.x - q.x) <= tolerance &&
               std::abs(p.y - q.y) <= tolerance;
    });
}

} // namespace

cairo_surface_t* GlyphForms::line_form(std::span<const LinePaint> paints) {
    const std::uint64_t hash = line_hash(paints);
    for (auto [it, end] = lines_.equal_range(hash); it != end; ++it)
        if (same_line(it->second.paints, paints))
            return it->second.surface.get();
    double left = 0, top = 0, right = 0, bottom = 0;
    for (std::size_t i = 0; i < paints.size(); ++i) {
        cairo_rectangle_t form{};
        cairo_recording_surface_get_extents(paints[i].form, &form);
        const double x = form.x + paints[i].x, y = form.y + paints[i].y;
        left = i == 0 ? x : std::min(left, x);
        top = i == 0 ? y : std::min(top, y);
        right = i == 0 ? x + form.width : std::max(right, x + form.width);
        bottom = i == 0 ? y + form.height : std::max(bottom, y + form.height);
    }
    const cairo_rectangle_t extents{std::floor(left) - 1.0, std::floor(top) - 1.0,
                                    std::ceil(right - left) + 3.0, std::ceil(bottom - top) + 3.0};
    renderer_core::cairo_paint::CairoSurfacePtr surface(
        cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    {
        renderer_core::cairo_paint::CairoContextPtr context(cairo_create(surface.get()));
        for (const LinePaint& paint : paints) {
            cairo_set_source_surface(context.get(), paint.form, paint.x, paint.y);
            if (paint.alpha == 1.0)
                cairo_paint(context.get());
            else
                cairo_paint_with_alpha(context.get(), paint.alpha);
        }
        if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
            return nullptr;
    }
    cairo_surface_t* recorded = surface.get();
    line_paints_ += paints.size();
    lines_.emplace(hash, Line{{paints.begin(), paints.end()}, std::move(surface)});
    return recorded;
}

} // namespace renderer_pdf
