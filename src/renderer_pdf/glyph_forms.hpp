#pragma once
// Glyph outlines as reusable PDF content. Cairo writes a recording surface that is painted as a source
// once per document, as a form XObject, and each paint as a reference with its transform. So each
// distinct glyph outline in each fill colour is recorded once, and a page shows a glyph with a few
// bytes instead of its whole path; the text stays outlines and no font is embedded.
//
// A line of many glyphs is itself a form that paints its glyphs' forms, kept for the document too, so that
// the same line on a later page is one reference. Cairo analyses every object painted on a page against
// the region of all those before it, at a cost that grows with that region, so a page of n separately
// painted glyphs costs about n²; as lines, a page paints a few dozen objects.
//
// Included by this module's sources only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "renderer_core/cairo_paint.hpp"
#include "renderer_core/glyph_outline.hpp"

namespace renderer_pdf {

class GlyphForms {
public:
    using Rgb = std::array<std::uint8_t, 3>;

    // The outline filled opaquely in the colour, with the non-zero rule, at its own coordinates (origin at
    // the glyph origin), valid until `trim`; null when Cairo cannot record it. Cairo writes a form painted
    // with an opacity as a transparency group, which viewers draw apart and slower, so forms for translucent
    // paints are kept apart from those for opaque ones.
    cairo_surface_t* form(const renderer_core::glyph_outline::MappedOutline& outline, Rgb color,
                          bool translucent);

    // One glyph form painted in a line: at `x`, `y` from the line's first glyph, with an opacity.
    struct LinePaint {
        cairo_surface_t* form;
        double x, y;
        double alpha;
    };
    // The form of a line that paints `paints` in order, its origin at the first glyph's origin (the first
    // paint is at 0, 0); null when Cairo cannot record it. The paints' forms come from `form` since the
    // last `trim`.
    cairo_surface_t* line_form(std::span<const LinePaint> paints);

    // Starts a page of the size in points.
    void start_page(double width, double height);
    // To be called before `count` glyphs are painted on `page` from their forms (one by one or through a
    // line form). Cairo 1.16 analyses the paint of a form against the region of everything painted before
    // on the page, and adds the region of the form's own content there at twice its offset; once that
    // region is more than one rectangle, each paint costs its size, so a page of many glyphs costs the
    // square of their number. Once a page has painted many glyphs, an empty form (a path that covers
    // nothing under the even-odd rule) is painted once, scaled so that its region holds every other: the
    // page's region stays one rectangle and each later paint costs the same. It draws nothing.
    void before_paints(cairo_t* page, std::size_t count);

    // Drops the forms once there are more than the limits below; the surfaces given out before are then
    // invalid. A form dropped may be recorded again when its glyph or line reappears, which costs a second
    // copy in the file, never a wrong page.
    void trim();

    // Glyph forms kept per document.
    static constexpr std::size_t max_forms = 16384;
    // Glyph paints held in the document's line forms (a line form holds Cairo's copy of each).
    static constexpr std::size_t max_line_paints = 16384;

private:
    struct Key {
        std::uint64_t outline_hash;
        Rgb color;
        bool translucent;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Form {
        renderer_core::glyph_outline::MappedOutline outline;
        renderer_core::cairo_paint::CairoSurfacePtr surface;
    };
    struct Line {
        std::vector<LinePaint> paints;
        renderer_core::cairo_paint::CairoSurfacePtr surface;
    };
    std::unordered_multimap<Key, Form, KeyHash> forms_;
    std::unordered_multimap<std::uint64_t, Line> lines_; // by the hash of the forms and opacities
    std::size_t line_paints_ = 0;
    // The page's, and the empty form of its size.
    double page_width_ = 0, page_height_ = 0;
    std::size_t page_paints_ = 0;
    bool page_covered_ = false;
    renderer_core::cairo_paint::CairoSurfacePtr cover_;
    double cover_width_ = 0, cover_height_ = 0;
};

} // namespace renderer_pdf
