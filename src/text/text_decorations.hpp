#pragma once
// Underlines and strike-through lines of a laid-out line, as filled rectangles.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "scene/path_verb.hpp"
#include "scene/scene.hpp"
#include "text/glyph_cache.hpp"

namespace renderer_core::text_decorations {

// In the line coordinates of the CachedLine (x right, y down).
struct DecorationRect {
    color::Color color;
    std::uint64_t span_index = 0;
    float x = 0;
    float y = 0;
    float width = 0;
    // The decoration's thickness.
    float height = 0;
};

// Rectangles of one line: underlines when `strike` is false, strike-through lines when true. `spans` are
// the line's spans in the order it was laid out with (text_layout::collect_spans). Rectangles come span by
// span, and within a span in glyph order; each span's rectangles come once even when its glyphs are not
// consecutive (mixed-direction text).
std::vector<DecorationRect> decoration_rects(const glyph_cache::CachedLine& line,
                                             std::span<const scene::TextSpan* const> spans, bool strike);

// The rectangle's outline, clockwise from its top-left corner, closed: what a back end fills.
std::array<glyph_cache::PathVerb, 5> decoration_verbs(const DecorationRect& rect);

} // namespace renderer_core::text_decorations
