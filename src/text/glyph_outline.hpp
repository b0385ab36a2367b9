#pragma once
// A laid-out glyph's outline as the back ends reuse it: its verbs mapped through the linear part of the
// span's transform, relative to the glyph's mapped origin, so that every occurrence of one glyph of one
// font, size and span transform has the same outline, to the bit, wherever it stands. The raster back end
// keys its coverage masks by it, the PDF back end its glyph forms.
//
// This is the one place that reads a CachedGlyph's outline for such reuse.

#include <cstdint>
#include <vector>

#include "scene/path_utils.hpp"
#include "scene/path_verb.hpp"
#include "scene/transform.hpp"
#include "text/glyph_cache.hpp"

namespace renderer_core::glyph_outline {

// A glyph's own outline (a glyph_cache::GlyphOutline) mapped through the span's transform, in the form
// the reuse caches compare.
struct MappedOutline {
    // The glyph origin (pen position, baseline) mapped through the span's transform.
    transform::AffineTransform::Point origin{0, 0};
    // The verbs mapped by the transform's linear part, as f32.
    std::vector<glyph_cache::PathVerb> verbs;
    // Of every point of `verbs`, control points included.
    path_utils::Bounds bounds{0, 0, 0, 0};
    // Equal for outlines that `same_shape` may find equal: the verb kinds and the rounded bounds.
    std::uint64_t hash = 0;
};

// Fills `out` (reusing its storage) with the glyph's outline under `map`, each point mapped as the path
// converters map it. False when the outline is no drawable path (fewer than two verbs, a point that is not
// finite) or does not start with a move, so that its points do not all follow the origin; such a glyph
// is drawn from its own verbs.
bool read_glyph_outline(const glyph_cache::CachedGlyph& glyph, const transform::AffineTransform& map,
                        MappedOutline& out);

// True when both have the same verbs with every coordinate within `tolerance`; a tolerance of 0 asks for
// the same coordinates (a zero matching whatever its sign).
bool same_shape(const MappedOutline& a, const MappedOutline& b, float tolerance);

// Heap bytes held by the outline.
std::size_t outline_bytes(const MappedOutline& outline);

} // namespace renderer_core::glyph_outline
