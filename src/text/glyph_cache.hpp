#pragma once
// Laid-out text lines and the process-wide line cache that shares them between frames and threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scene/path_verb.hpp"
#include "scene/scene.hpp"

namespace renderer_core::glyph_cache {

// One span's part of a line key. The strings are the scene's own shared strings, never copies.
struct SpanKey {
    scene::SharedString text;
    scene::SharedString font_family;
    float font_size = 0;
    float font_weight = 0;
    bool italic = false;
};

// Everything that decides a laid-out line's shape. Floats compare by bit pattern (0.0 != -0.0, a NaN
// equals the same NaN), so a key never misses itself and never matches a differently laid-out line.
struct LineKey {
    std::vector<SpanKey> spans;
    std::optional<float> wrap_width;
    float align_width = 0;
    scene::TextAlign align = scene::TextAlign::Left;
    // The font set the line was shaped with: a line laid out before fonts or aliases were added must not
    // stand in for one laid out after.
    std::uint64_t font_generation = 0;

    bool operator==(const LineKey& other) const;
};

struct LineKeyHash {
    std::size_t operator()(const LineKey& key) const;
};

// A glyph's outline relative to its origin (x right, y down), as the font draws it at the span's size.
using GlyphOutline = std::vector<PathVerb>;

// The outline without points: glyphs without ink (the span separator) have it.
const GlyphOutline& empty_outline();

struct CachedGlyph {
    // The glyph's outline relative to its origin (x, baseline): its points in line coordinates (x right,
    // y down, origin at the line's top left) are the outline's points moved by (x, baseline). Never null.
    // Outlines are held by the line (CachedLine::outlines), one for all glyphs of the same font glyph, so
    // a glyph costs a fixed few bytes however complex its shape; the pointer is valid while its line is.
    const GlyphOutline* outline = &empty_outline();
    std::uint64_t span_index = 0;
    // Pen position plus the shaping offset.
    float x = 0;
    float line_top = 0;
    float baseline = 0;
    // Byte offset of the glyph's cluster in the line's joined span text.
    std::uint32_t cluster_offset = 0;
};

// Underline and strike-out metrics of the font a span was drawn with, at the span's size. Positions are
// y up: underline_position is negative below the baseline, strikeout_position positive above it.
struct SpanFontDecoration {
    // 1 when the font gave both underline and strike-out metrics.
    std::uint32_t present = 0;
    float underline_position = 0;
    float underline_thickness = 0;
    float strikeout_position = 0;
    float strikeout_size = 0;
};

// Immutable once made; shared between the cache and every user.
struct CachedLine {
    // Visual line by visual line, in display order.
    std::vector<CachedGlyph> glyphs;
    // One per span, by span index.
    std::vector<SpanFontDecoration> span_decorations;
    // The outlines the glyphs point to.
    std::vector<std::shared_ptr<const GlyphOutline>> outlines;
    // Widest visual line without its trailing whitespace.
    float width = 0;
    // Sum of the visual lines' heights.
    float height = 0;
};

// The cached line for the key, refreshing its recency, or null.
std::shared_ptr<const CachedLine> cache_get(const LineKey& key);

// Stores a newly built line, replacing the entry of an equal key stored meanwhile by another thread. When
// the cache then holds more than `max_text_cache_bytes`, the least recently used lines are dropped down to
// three quarters of it (a line still in use stays alive with its users).
void cache_store(LineKey key, std::shared_ptr<const CachedLine> line);

// Bound on the estimated bytes of the cached lines and their keys, held within a render job as well.
inline constexpr std::size_t max_text_cache_bytes = std::size_t{8} << 20;

// Keeps the 2048 most recently used lines; called when a render job ends.
void prune_text_cache();

// Number of cached lines.
std::size_t text_cache_size();

} // namespace renderer_core::glyph_cache
