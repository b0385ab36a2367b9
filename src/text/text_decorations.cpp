#include "text/text_decorations.hpp"

#include <algorithm>
#include <cmath>

#include "scene/path_utils.hpp"

namespace renderer_core::text_decorations {

namespace {

using glyph_cache::CachedGlyph;
using glyph_cache::PathVerb;

// A stretch of glyphs of one span on one baseline.
struct Segment {
    std::uint64_t span_index;
    float baseline;
    float start_x;
    float end_x;
};

// Horizontal extent of a glyph's ink; 0 for an outline without points.
float ink_width(const std::vector<PathVerb>& verbs) {
    const std::optional<path_utils::Bounds> bounds = path_utils::verbs_bounds(verbs);
    return bounds ? std::max(bounds->width, 0.0f) : 0.0f;
}

// A segment ends at its last glyph's x, except at the end of a visual line, where that glyph's ink is
// included. Between two spans the last glyph of the first is the (empty) separator glyph, so the end falls
// on the pen position after the span's visible glyphs.
std::vector<Segment> run_segments(const std::vector<CachedGlyph>& glyphs) {
    std::vector<Segment> segments;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const CachedGlyph& g = glyphs[i];
        if (!segments.empty() && segments.back().span_index == g.span_index &&
            segments.back().baseline == g.baseline) {
            segments.back().end_x = g.x;
        } else {
            segments.push_back({g.span_index, g.baseline, g.x, g.x});
        }
        if (i + 1 == glyphs.size() || glyphs[i + 1].baseline != g.baseline)
            segments.back().end_x = g.x + ink_width(*g.outline);
    }
    return segments;
}

color::Color paint_color(const scene::Paint& paint) {
    if (const auto* solid = std::get_if<color::Color>(&paint))
        return *solid;
    // Gradients always have a stop; an empty list would be a fault of the tree's builder.
    const auto& stops = std::get<scene::LinearGradient>(paint).stops;
    return stops.empty() ? color::Color{} : stops.front().color;
}

} // namespace

std::vector<DecorationRect> decoration_rects(const glyph_cache::CachedLine& line,
                                             std::span<const scene::TextSpan* const> spans, bool strike) {
    std::vector<DecorationRect> rects;
    const std::vector<Segment> segments = run_segments(line.glyphs);
    std::vector<bool> done(spans.size(), false);

    for (std::size_t i = 0; i < segments.size();) {
        const std::uint64_t s = segments[i].span_index;
        // Continue after the run of consecutive segments of this span.
        std::size_t next = i;
        while (next < segments.size() && segments[next].span_index == s)
            ++next;
        i = next;
        if (s >= spans.size() || done[s])
            continue;
        done[s] = true;

        const scene::TextSpan& span = *spans[s];
        const double value = strike ? span.text_style.strike.value : span.text_style.underline.value;
        if (value <= 0)
            continue;
        // NaN decorates the whole span.
        const double fraction = value < 1 ? value : 1;

        const glyph_cache::SpanFontDecoration* font = nullptr;
        if (s < line.span_decorations.size() && line.span_decorations[s].present == 1)
            font = &line.span_decorations[s];

        const std::optional<double>& explicit_width =
            strike ? span.decoration.strike_width : span.decoration.underline_width;
        const std::optional<double>& explicit_offset =
            strike ? span.decoration.strike_offset : span.decoration.underline_offset;
        float thickness = 1.0f;
        if (explicit_width)
            thickness = static_cast<float>(*explicit_width);
        else if (font)
            thickness = strike ? font->strikeout_size : font->underline_thickness;
        float offset = 1.0f;
        if (explicit_offset)
            offset = static_cast<float>(*explicit_offset);
        else if (font)
            offset = strike ? font->strikeout_position : -font->underline_position;
        // Underline offsets point down, strike-through offsets up.
        const float shift = strike ? -offset : offset;

        const std::optional<scene::Paint>& explicit_color =
            strike ? span.decoration.strike_color : span.decoration.underline_color;
        const color::Color color =
            paint_color(explicit_color ? *explicit_color : span.text_style.fill_color.value);

        float total = 0;
        for (const Segment& seg : segments)
            if (seg.span_index == s)
                total += seg.end_x - seg.start_x;
        if (!(total > 0))
            continue;
        const float length = total * static_cast<float>(fraction);

        float covered = 0;
        for (const Segment& seg : segments) {
            if (seg.span_index != s)
                continue;
            if (covered >= length)
                break;
            const float w = seg.end_x - seg.start_x;
            const float drawn = std::min(length - covered, w);
            if (drawn > 0)
                rects.push_back(
                    {color, s, seg.start_x, seg.baseline + shift - thickness / 2, drawn, thickness});
            covered += w;
        }
    }
    return rects;
}

std::array<PathVerb, 5> decoration_verbs(const DecorationRect& rect) {
    return {glyph_cache::MoveTo{rect.x, rect.y}, glyph_cache::LineTo{rect.x + rect.width, rect.y},
            glyph_cache::LineTo{rect.x + rect.width, rect.y + rect.height},
            glyph_cache::LineTo{rect.x, rect.y + rect.height}, glyph_cache::Close{}};
}

} // namespace renderer_core::text_decorations
