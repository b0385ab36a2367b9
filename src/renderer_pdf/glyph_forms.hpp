#pragma once
// Glyph outlines as reusable PDF content. Cairo writes a recording surface that is painted as a source
// once per document, as a form XObject, and each paint as a reference with its transform. So each
// distinct glyph outline is recorded once per fill colour it is drawn in, and a page shows a glyph with a
// few bytes instead of its whole path; the text stays outlines and no font is embedded.
//
// A form's content is written at the end of the first page that paints it, and Cairo leaves out of it
// whatever that page's analysis found outside the page: a form first painted partly off the page lacks
// those parts for good. A form is therefore kept for later pages only when, on its first page, some paint
// of it lay wholly inside the page; any other is made anew when it reappears.
//
// A form painted in a PDF sets its own colour, so glyphs in a colour that only a few glyphs use (a word
// in its own colour) are not given forms of their own: they are painted through a soft mask made of the
// opaque black forms of their shapes, which every colour shares. Cairo writes a mask as some eight
// objects (about 1.4 KB), so the glyphs of such a colour painted one after another, over any number of
// lines, share one mask. Filled paths would cost more: a glyph's outline is about 220 compressed bytes,
// a paint of a form about 20 (its reference in the content and its entry in the resources, which Cairo
// writes once per paint).
//
// A line of glyphs seen a second time becomes a form that paints its glyphs' forms, kept for the document
// too, so that the same line on a later page is one reference; a line seen once is painted glyph by glyph.
//
// Cairo analyses every object painted on a page against the region of all those before it, at a cost
// that grows with that region, so a page of n separately painted glyphs costs about n²; an empty cover
// form painted once keeps that region one rectangle (see `before_paints`).
//
// Everything kept is bounded in bytes. Pages evict what earlier pages used least recently; nothing the
// page being drawn has used is evicted, and a page that alone would exceed the bounds draws the rest of
// its glyphs without keeping them.
//
// Included by this module's sources only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "renderer_core/cairo_paint.hpp"
#include "text/glyph_outline.hpp"

namespace renderer_pdf {

class GlyphForms {
public:
    using Rgb = std::array<std::uint8_t, 3>;

    // A distinct glyph outline (to a tolerance far below what a reader could see), kept for the document.
    struct Shape;

    // One glyph to paint: its shape filled in a colour with an opacity, at `x`, `y` from the first glyph
    // of its line.
    struct Paint {
        const Shape* shape;
        Rgb color;
        double x, y;
        double alpha;
    };

    // The shape of the outline, recorded on first sight; null when the bounds leave no room for it (the
    // glyph is then drawn as a path). Valid until the next `start_page`.
    const Shape* shape(const renderer_core::glyph_outline::MappedOutline& outline);

    // Starts a page of the size in points: settles what the page before left, then evicts by age.
    void start_page(double width, double height);

    // To be called before `count` glyphs are painted on `page`. Cairo 1.16 analyses the paint of a form
    // against the region of everything painted before on the page, and adds the region of the form's own
    // content there at twice its offset; once that region is more than one rectangle, each paint costs its
    // size, so a page of many glyphs costs the square of their number. Once a page has painted many
    // glyphs, an empty form (a path that covers nothing under the even-odd rule) is painted once, scaled
    // so that its region holds every other: the page's region stays one rectangle and each later paint
    // costs the same. It draws nothing.
    void before_paints(cairo_t* page, std::size_t count);

    // Paints the glyphs of one line, the first at the current point (origin_x, origin_y) of `page`'s
    // user space: from the line's form when the line was seen before, otherwise glyph by glyph (as paths
    // once the bounds are reached).
    void paint_line(cairo_t* page, std::span<const Paint> paints, double origin_x, double origin_y);

    // Paints the glyphs of a rare colour that `paint_line` holds back to paint them through one mask
    // with the glyphs of that colour painted next. To be called before anything else is drawn on `page`
    // and before its matrix changes.
    void settle(cairo_t* page);

    // Bounds on what is kept, in estimated bytes (forms and their outlines; line forms), and on the
    // number of lines seen once and of colours counted.
    static constexpr std::size_t max_form_bytes = 24u << 20;
    static constexpr std::size_t max_line_bytes = 24u << 20;
    static constexpr std::size_t max_remembered = 1u << 12;

    GlyphForms();
    ~GlyphForms();
    GlyphForms(const GlyphForms&) = delete;
    GlyphForms& operator=(const GlyphForms&) = delete;

private:
    struct Form;
    struct Line;
    struct Cache;
    std::unique_ptr<Cache> cache_;

    // The shape's form filled opaquely in the colour, made on first use; null when Cairo cannot record it
    // or the bounds leave no room for it. Cairo writes a form painted with an opacity as a transparency
    // group, which viewers draw apart and slower, so forms for translucent paints are kept apart.
    cairo_surface_t* form(const Shape& shape, Rgb color, bool translucent);
    Line* find_line(std::span<const Paint> paints, std::uint64_t hash);
    Line* make_line(std::span<const Paint> paints, std::uint64_t hash);
    static void paint_form(cairo_t* page, cairo_surface_t* form, double x, double y, double alpha);
    static void paint_path(cairo_t* page, const Paint& paint, double origin_x, double origin_y);
    void paint_glyphs(cairo_t* page, std::span<const Paint> paints, double origin_x, double origin_y);
    // Each glyph from the form of its shape in its colour, or as a path.
    void paint_each(cairo_t* page, std::span<const Paint> run, double origin_x, double origin_y);
    // Adds the run (one rare colour and opacity) to the glyphs held back, settling them first when they
    // are of another colour, opacity or matrix.
    void hold(cairo_t* page, std::span<const Paint> run, double origin_x, double origin_y);
    // The run's glyphs (one colour and opacity) through a soft mask of their shapes' black forms; false
    // when that cannot be made (nothing is painted).
    bool mask_run(cairo_t* page, std::span<const Paint> run, double origin_x, double origin_y);
};

} // namespace renderer_pdf
