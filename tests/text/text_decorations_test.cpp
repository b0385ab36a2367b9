/*
 * Checks the rectangles drawn for underlines and strikes. Small helpers build cached lines by hand
 * with known glyph positions, so an expected rectangle can be worked out from x, baseline and ink,
 * and a table runs these lines through decoration_rects with different span styles. A rectangle
 * carries the index of its span, which ties together the glyphs' span_index and the order of the
 * span pointers passed in. The last test takes its line from the real layout instead, to get spans
 * in mixed direction order.
 */
#include "text/text_decorations.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/resources.hpp"
#include "text/text_layout.hpp"

namespace {

using namespace renderer_core;
using glyph_cache::CachedGlyph;
using glyph_cache::CachedLine;
using text_decorations::DecorationRect;

const color::Color black{0, 0, 0, 1};
const color::Color red{1, 0, 0, 1};
const color::Color blue{0, 0, 1, 1};

// A glyph whose ink spans `ink` units from its x; no ink means an empty outline (a separator).
CachedGlyph glyph(std::uint64_t span, float x, float baseline, float ink) {
    CachedGlyph g;
    g.span_index = span;
    g.x = x;
    g.baseline = baseline;
    g.line_top = baseline - 12;
    if (ink > 0) {
        // Kept for the test program's life: glyphs point to outlines their line holds.
        static std::vector<std::unique_ptr<glyph_cache::GlyphOutline>> outlines;
        // The curve ends at x = ink, the glyph's right edge, which counts only where a rectangle
        // ends with the visual line.
        outlines.push_back(std::make_unique<glyph_cache::GlyphOutline>(glyph_cache::GlyphOutline{
            glyph_cache::MoveTo{0.5f, 0}, glyph_cache::QuadTo{0, -8, ink, -4}, glyph_cache::Close{}}));
        g.outline = outlines.back().get();
    }
    return g;
}

// Spans "ab" (glyphs at 0 and 10, then the separator at 20) and "cd" (glyphs at 20 and 30, ink 6) on
// baseline 15.
CachedLine two_spans() {
    CachedLine line;
    line.glyphs = {glyph(0, 0, 15, 8), glyph(0, 10, 15, 8), glyph(0, 20, 15, 0), glyph(1, 20, 15, 8),
                   glyph(1, 30, 15, 6)};
    // One metrics entry per span, left at its defaults, so the rectangles use the default offset
    // and thickness unless a case fills the entries in.
    line.span_decorations.resize(2);
    return line;
}

// One span wrapped over two visual lines, each 18 units of ink wide.
CachedLine wrapped_span() {
    CachedLine line;
    line.glyphs = {glyph(0, 0, 15, 8), glyph(0, 10, 15, 8), glyph(0, 0, 35, 8), glyph(0, 10, 35, 8)};
    line.span_decorations.resize(1);
    return line;
}

// Right-to-left text inside a span puts span 0's glyphs on both sides of span 1's.
CachedLine split_span() {
    CachedLine line;
    // Span 0's first part ends at 5, the x of its last glyph, since another span follows. Its
    // second part ends the visual line, so ink counts: 25 + 5 - 20 = 10.
    line.glyphs = {glyph(0, 0, 15, 4),  glyph(0, 5, 15, 4),  glyph(1, 10, 15, 4),
                   glyph(1, 15, 15, 4), glyph(0, 20, 15, 4), glyph(0, 25, 15, 5)};
    line.span_decorations.resize(2);
    return line;
}

scene::TextSpan span(double underline, double strike = 0) {
    scene::TextSpan s;
    s.text = scene::make_shared_string("x");
    s.text_style.fill_color.value = black;
    // The value is the part of the span to decorate, from 0 for none to 1 for all of it.
    s.text_style.underline.value = underline;
    s.text_style.strike.value = strike;
    return s;
}

struct Case {
    const char* name;
    CachedLine line;
    std::vector<scene::TextSpan> spans;
    // Chooses strike rectangles instead of underline ones; one call returns one kind.
    bool strike;
    // An entry reads colour, span index, x, top, width and height.
    std::vector<DecorationRect> expected;
};

TEST(DecorationRects, Cases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    scene::TextSpan explicit_underline = span(1);
    // The offset goes down from the baseline to the middle of the underline, so its top is 15 + 3
    // - 2 / 2 = 17.
    explicit_underline.decoration.underline_offset = 3;
    explicit_underline.decoration.underline_width = 2;
    explicit_underline.decoration.underline_color = red;
    scene::TextSpan explicit_strike = span(0, 1);
    // A strike's offset goes up from the baseline: 15 - 3 - 1 / 2 = 11.5 with the default
    // thickness of 1.
    explicit_strike.decoration.strike_offset = 3;
    explicit_strike.decoration.strike_color = blue;
    scene::TextSpan gradient = span(1);
    // A rectangle has one flat colour, so a gradient gives its first stop, red.
    gradient.text_style.fill_color.value = scene::LinearGradient{{{0, red}, {1, blue}}, 90};
    CachedLine with_metrics = two_spans();
    // Font positions count upwards from the baseline: the underline's top is 15 + 2 - 0.25 =
    // 16.75, the strike's 15 - 4 - 0.375 = 10.625.
    with_metrics.span_decorations[0] = {1, -2, 0.5f, 4, 0.75f};
    with_metrics.span_decorations[1] = {0, -2, 0.5f, 4, 0.75f}; // incomplete: defaults apply

    // Fractions run along the whole span across its visual lines: three quarters of 18 + 18 is 27,
    // so the first line is full and the second gets 9. Values above 1 and NaN count as 1, and
    // values of 0 or less give no rectangle.
    const std::vector<Case> cases = {
        {"no glyphs", CachedLine{}, {span(1)}, false, {}},
        // Span 0 ends at its separator's x; span 1 at the end of the visual line, ink included.
        {"defaults underline",
         two_spans(),
         {span(1), span(1)},
         false,
         {{black, 0, 0, 15.5f, 20, 1}, {black, 1, 20, 15.5f, 16, 1}}},
        {"defaults strike",
         two_spans(),
         {span(0, 1), span(0, 1)},
         true,
         {{black, 0, 0, 13.5f, 20, 1}, {black, 1, 20, 13.5f, 16, 1}}},
        {"zero and negative values", two_spans(), {span(0), span(-1)}, false, {}},
        {"span index beyond the spans", two_spans(), {span(0)}, false, {}},
        {"value 2 and NaN decorate the whole span",
         two_spans(),
         {span(2), span(nan)},
         false,
         {{black, 0, 0, 15.5f, 20, 1}, {black, 1, 20, 15.5f, 16, 1}}},
        {"fraction", two_spans(), {span(0.25), span(0)}, false, {{black, 0, 0, 15.5f, 5, 1}}},
        {"explicit underline", two_spans(), {explicit_underline, span(0)}, false, {{red, 0, 0, 17, 20, 2}}},
        {"explicit strike", two_spans(), {span(0), explicit_strike}, true, {{blue, 1, 20, 11.5f, 16, 1}}},
        {"gradient fill", two_spans(), {gradient, span(0)}, false, {{red, 0, 0, 15.5f, 20, 1}}},
        {"font metrics underline",
         with_metrics,
         {span(1), span(1)},
         false,
         {{black, 0, 0, 16.75f, 20, 0.5f}, {black, 1, 20, 15.5f, 16, 1}}},
        {"font metrics strike",
         with_metrics,
         {span(0, 1), span(0, 1)},
         true,
         {{black, 0, 0, 10.625f, 20, 0.75f}, {black, 1, 20, 13.5f, 16, 1}}},
        {"wrapped whole",
         wrapped_span(),
         {span(1)},
         false,
         {{black, 0, 0, 15.5f, 18, 1}, {black, 0, 0, 35.5f, 18, 1}}},
        {"wrapped half", wrapped_span(), {span(0.5)}, false, {{black, 0, 0, 15.5f, 18, 1}}},
        {"wrapped three quarters",
         wrapped_span(),
         {span(0.75)},
         false,
         {{black, 0, 0, 15.5f, 18, 1}, {black, 0, 0, 35.5f, 9, 1}}},
        // Each span's rectangles come once, together, even when its glyphs are not consecutive.
        {"split span",
         split_span(),
         {span(1), span(1)},
         false,
         {{black, 0, 0, 15.5f, 5, 1}, {black, 0, 20, 15.5f, 10, 1}, {black, 1, 10, 15.5f, 5, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const scene::TextSpan*> spans;
        for (const auto& s : c.spans)
            spans.push_back(&s);
        const auto rects = text_decorations::decoration_rects(c.line, spans, c.strike);
        // Stops the test before the loop could index past the shorter list.
        ASSERT_EQ(rects.size(), c.expected.size());
        for (std::size_t i = 0; i < rects.size(); ++i) {
            SCOPED_TRACE(i);
            const DecorationRect& r = rects[i];
            const DecorationRect& e = c.expected[i];
            EXPECT_TRUE(r.color == e.color);
            EXPECT_EQ(r.span_index, e.span_index);
            EXPECT_FLOAT_EQ(r.x, e.x);
            EXPECT_FLOAT_EQ(r.y, e.y);
            EXPECT_FLOAT_EQ(r.width, e.width);
            EXPECT_FLOAT_EQ(r.height, e.height);
        }
    }
}

TEST(DecorationRects, SpanWithoutOutlinedGlyphsHasNoRectangle) {
    // The layout leaves glyphs without outline out, so span 1 has no glyph at all.
    CachedLine line;
    // The line has no metrics entries either, and span 0 still gets its rectangle.
    line.glyphs = {glyph(0, 0, 15, 8), glyph(0, 10, 15, 8)};
    const scene::TextSpan a = span(1), b = span(1);
    const std::vector<const scene::TextSpan*> spans = {&a, &b};
    const auto rects = text_decorations::decoration_rects(line, spans, false);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].span_index, 0u);
}

TEST(DecorationRects, MixedDirectionSpansAreDecoratedOnceEach) {
    // The Hebrew letters of both spans form one right-to-left run, which puts span 1's letters before
    // span 0's on screen: span 0, span 1, span 0, span 1 from left to right.
    resources::Resources::init();
    scene::TextSpan first = span(1), second = span(1);
    first.text = scene::make_shared_string("ab \u05d0\u05d1");
    second.text = scene::make_shared_string("\u05d2\u05d3 cd");
    for (scene::TextSpan* s : {&first, &second}) {
        s->text_style.font_family.value = scene::make_shared_string("DejaVu Sans");
        s->text_style.font_size.value = 20;
        s->text_style.font_weight.value = 400;
    }
    scene::TextLine text_line;
    text_line.children = {first, second};
    const std::vector<scene::TextChild> children = {text_line};
    const auto layout = text_layout::layout_text(children, std::nullopt, scene::TextAlign::Left);
    const CachedLine& line = *layout.lines[0];
    std::vector<std::uint64_t> order;
    // Keeps one entry for each change of span, so runs of glyphs collapse to the order of spans on
    // screen.
    for (const auto& g : line.glyphs)
        if (order.empty() || order.back() != g.span_index)
            order.push_back(g.span_index);
    ASSERT_EQ(order, (std::vector<std::uint64_t>{0, 1, 0, 1}));

    // Must follow the order of text_line.children, because span_index counts in that order.
    const std::vector<const scene::TextSpan*> spans = {&first, &second};
    const auto rects = text_decorations::decoration_rects(line, spans, false);
    std::vector<std::uint64_t> rect_spans;
    for (const auto& r : rects)
        rect_spans.push_back(r.span_index);
    // Screen order is 0, 1, 0, 1, but the rectangles come grouped by span, two for each.
    EXPECT_EQ(rect_spans, (std::vector<std::uint64_t>{0, 0, 1, 1}));
}

} // namespace
