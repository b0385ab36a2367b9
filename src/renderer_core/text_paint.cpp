/*
 * Lays out a text node and fits it into its box, and turns laid-out lines into glyph and
 * decoration calls on a TextSink. paint_text_lines first fixes how many glyphs the reveal allows
 * and, when highlighting is asked for, colours the text of all paired children in one call. It
 * then walks the lines with a running glyph number and a running y, and finds a glyph's colour by
 * turning its offset within the line into a byte position in that joined text.
 */
#include "renderer_core/text_paint.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "highlight/highlight.hpp"
#include "text/text_layout.hpp"

namespace renderer_core::text_paint {

using transform::AffineTransform;

std::optional<Highlighting> node_highlighting(const scene::TextNode& node) {
    // Both levels must hold a value before the double dereference below; an absent language turns
    // highlighting off even when a theme is set.
    if (!node.sh_language || !*node.sh_language)
        return std::nullopt;
    const std::string_view theme = node.sh_theme && *node.sh_theme ? std::string_view(**node.sh_theme)
                                                                   : std::string_view("InspiredGitHub");
    // Both members are views that own nothing, so the node's strings have to outlive the result.
    return Highlighting{**node.sh_language, theme};
}

float node_reveal(const scene::TextNode& node) {
    return node.uncommon ? static_cast<float>(node.uncommon->reveal) : 1.0f;
}

FittedText fit_text_node(const scene::TextNode& node) {
    const std::optional<float> wrap =
        node.wrap ? std::optional<float>(static_cast<float>(*node.wrap)) : std::nullopt;
    text_layout::TextLayout layout = text_layout::layout_text(node.children, wrap, node.text_align);
    // The fit works from the measured size, so the layout has to exist first and is moved into the
    // result only at the end.
    const scene_geometry::ContentFit fit = scene_geometry::fit_content(
        static_cast<float>(node.node_box.width), static_cast<float>(node.node_box.height), layout.width,
        layout.height, node.keep_aspect);
    // Scaling comes first, so the offset stays in box units: with scale 2 and offset 10, layout x
    // 3 lands at 16.
    const AffineTransform to_box = AffineTransform::scale(fit.scale_x, fit.scale_y)
                                       .concat(AffineTransform::translate(fit.offset_x, fit.offset_y));
    return {std::move(layout), fit, to_box};
}

AffineTransform span_map(const scene::TextSpan& span, float scale_x, float scale_y, float y) {
    AffineTransform map = span.override_transform.value_or(AffineTransform::identity());
    if (span.override_offset) {
        // The fit scale multiplies these coordinates later, so dividing cancels it: 10 box units
        // at scale 2 are stored as 5 and come out as 10. A scale near zero gives 0 instead of a
        // huge or infinite offset.
        const auto divided = [](float offset, float scale) {
            return std::abs(scale) <= 0.000001f ? 0.0f : offset / scale;
        };
        map.e += divided(span.override_offset->x, scale_x);
        map.f += divided(span.override_offset->y, scale_y);
    }
    // Added after the override transform, so that transform never scales or rotates the line's own
    // position.
    map.f += y;
    return map;
}

namespace {

// floor(total × reveal) glyphs; a negative or NaN product reveals none.
std::uint64_t reveal_count(std::uint64_t total, float reveal) {
    // Ten glyphs at a reveal of 0.25 give 2.5, hence 2.
    const float product = std::floor(static_cast<float>(total) * reveal);
    // Written as a negated comparison because NaN fails every ordering test and so ends up here
    // too.
    if (!(product > 0.0f))
        return 0;
    // As a float the literal is 2^64, which no 64-bit count can hold; casting such a product would
    // be undefined, so it saturates.
    if (product >= 18446744073709551615.0f)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

// The span's own fill: a solid colour or a gradient's first stop; none when fully transparent.
std::optional<color::Color> own_fill(const scene::TextSpan& span) {
    // Read without asking whether the fill was set, so a span with an unset fill gets the value
    // stored here.
    const scene::Paint& paint = span.text_style.fill_color.value;
    color::Color color;
    if (const auto* solid = std::get_if<color::Color>(&paint)) {
        color = *solid;
    } else {
        const auto& stops = std::get<scene::LinearGradient>(paint).stops;
        if (stops.empty())
            return std::nullopt;
        color = stops.front().color;
    }
    // Exactly zero only; a barely visible alpha still counts as a fill.
    if (color.a == 0.0f)
        return std::nullopt;
    return color;
}

// The text handed to the highlighter: each child's span texts back to back, children separated by line
// feeds, with where each span's text starts.
struct HighlightText {
    std::string text;
    // Byte offsets into `text`.
    std::vector<std::vector<std::size_t>> span_starts; // per child, per span
};

HighlightText build_highlight_text(std::span<const std::vector<const scene::TextSpan*>> child_spans) {
    HighlightText out;
    out.span_starts.resize(child_spans.size());
    for (std::size_t i = 0; i < child_spans.size(); ++i) {
        if (i > 0)
            out.text += '\n';
        for (const scene::TextSpan* span : child_spans[i]) {
            // Recorded for spans without text as well, so that this list keeps the same indices as
            // the child's spans. Children "ab" and "c" give "ab\nc" with starts 0 and 3.
            out.span_starts[i].push_back(out.text.size());
            if (span->text)
                out.text += *span->text;
        }
    }
    return out;
}

// The colour of the last run starting at or before `position`, none past the text or before every run.
std::optional<color::Color> run_color(const highlight::HighlightResult& result, std::uint64_t position) {
    if (position >= result.text_len)
        return std::nullopt;
    // Relies on the runs being sorted by start. With runs starting at 0 and 5, position 4 finds
    // the first and position 5 the second.
    const auto after = std::ranges::upper_bound(result.ranges, position, {},
                                                [](const highlight::HighlightRange& r) { return r.start; });
    if (after == result.ranges.begin())
        return std::nullopt;
    const highlight::Rgba8 c = std::prev(after)->color;
    return color::Color{c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}

} // namespace

void paint_text_lines(std::span<const scene::TextChild> children,
                      std::span<const std::shared_ptr<const glyph_cache::CachedLine>> lines,
                      const std::optional<Highlighting>& highlighting, float scale_x, float scale_y,
                      float reveal, TextSink& sink) {
    // Counts the glyphs of all lines, including lines beyond the last child, so the reveal is a
    // fraction of the whole text.
    std::uint64_t total = 0;
    for (const auto& line : lines)
        if (line)
            total += line->glyphs.size();
    const std::uint64_t revealed = reveal_count(total, reveal);

    const std::size_t pairs = std::min(children.size(), lines.size());
    std::vector<std::vector<const scene::TextSpan*>> child_spans(pairs);
    for (std::size_t i = 0; i < pairs; ++i)
        text_layout::collect_spans(children[i], child_spans[i]);

    HighlightText highlight_text;
    highlight::HighlightResult runs;
    if (highlighting) {
        highlight_text = build_highlight_text(child_spans);
        runs = highlight::highlight_text(highlight_text.text, highlighting->language, highlighting->theme);
    }

    std::uint64_t count = 0;
    float y = 0;
    std::vector<AffineTransform> maps;
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::vector<const scene::TextSpan*>& spans = child_spans[i];
        const glyph_cache::CachedLine* line = lines[i].get();
        if (!line)
            continue;
        if (spans.empty()) {
            // These glyphs are not drawn but still take their numbers, which keeps the reveal in
            // step with the total.
            count += line->glyphs.size();
            continue;
        }
        // Rebuilt for each line because y is part of every map; the line's glyphs and decorations
        // share them.
        maps.clear();
        for (const scene::TextSpan* span : spans)
            maps.push_back(span_map(*span, scale_x, scale_y, y));
        text_layout::SpanText span_text;
        if (highlighting)
            span_text = text_layout::build_span_text(spans);

        for (const glyph_cache::CachedGlyph& glyph : line->glyphs) {
            // Numbered before any skip, so a glyph left out still uses up its place in the reveal.
            const std::uint64_t index = count++;
            if (index >= revealed || glyph.span_index >= spans.size())
                continue;
            const scene::TextSpan& span = *spans[glyph.span_index];
            std::optional<color::Color> fill;
            if (highlighting && !span.text_style.fill_color.is_set() &&
                glyph.span_index < span_text.ranges.size()) {
                // The cluster offset counts from the start of the line's span text, so it is
                // rebased onto the span and then onto the joined text: offset 6 in a range
                // starting at 4 is 2 bytes in, and a span starting at 10 there gives position 12.
                // Both clamps keep the step within the span's length.
                const std::size_t span_length = span.text ? span.text->size() : 0;
                const std::size_t range_start = span_text.ranges[glyph.span_index].start;
                const std::size_t into =
                    glyph.cluster_offset > range_start ? glyph.cluster_offset - range_start : 0;
                const std::uint64_t position =
                    highlight_text.span_starts[i][glyph.span_index] + std::min(span_length, into);
                // No run at this position falls back to the span's own fill, whereas a fully
                // transparent run means no fill. The glyph reaches the sink in either case.
                fill = run_color(runs, position);
                if (!fill)
                    fill = own_fill(span);
                else if (fill->a == 0.0f)
                    fill.reset();
            } else {
                fill = own_fill(span);
            }
            // The glyph is placed on its line first and the span's map applied second, so an
            // override transform turns the span about the line's origin, not each glyph about its
            // own.
            const AffineTransform to_text =
                AffineTransform::translate(glyph.x, glyph.baseline).concat(maps[glyph.span_index]);
            sink.glyph(glyph, span, fill, to_text);
        }

        // Underlines first, then strike-through lines.
        for (const bool strike : {false, true}) {
            for (const text_decorations::DecorationRect& rect :
                 text_decorations::decoration_rects(*line, spans, strike)) {
                if (rect.span_index < spans.size())
                    sink.decoration(rect, *spans[rect.span_index], maps[rect.span_index]);
            }
        }
        y += line->height;
    }
}

} // namespace renderer_core::text_paint
