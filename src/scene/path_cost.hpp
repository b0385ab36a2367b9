#pragma once
// What drawing a path will cost Cairo, estimated from its verbs before Cairo is called: once inside a
// fill or a stroke nothing can stop it. Cairo's time grows with the line segments its curves flatten
// into, with the pixel rows those segments cross when it rasterises them, and with the dashes a dashed
// stroke is cut into; both back ends check a path here and leave out what is beyond reason, with one
// warning naming the limit.

#include <optional>
#include <span>

#include "scene/path_verb.hpp"
#include "scene/transform.hpp"

namespace renderer_core::path_cost {

using glyph_cache::PathVerb;
using transform::AffineTransform;

// A path whose curves flatten into more line segments than this is not drawn.
inline constexpr double max_path_segments = 1 << 18;
// A path drawn into pixels whose segments together cross more pixel rows of the target than this is not
// drawn: Cairo's scan conversion visits every segment on every row it crosses (about a second at this
// figure, for segments that all cross the whole frame).
inline constexpr double max_path_row_crossings = 1 << 24;
// A stroke that would be cut into more dashes than this is drawn solid.
inline constexpr double max_stroke_dashes = 100'000;

struct PathCost {
    double segments = 0;      // line segments once curves are flattened as Cairo does, in device space
    double length = 0;        // in device pixels (curves by their control polygon)
    double row_crossings = 0; // pixel rows of `rows` that the segments cross (at least 1 each), summed
};

// Device rows [top, bottom) of a raster target.
struct Rows {
    double top = 0;
    double bottom = 0;
};

// The cost of the path with `to_device` mapping its units to device pixels. `rows` is the raster
// target's drawable rows (none for vector output, which counts no rows); `spread` is how far a stroke
// reaches beyond the path on either side, in device pixels, which adds to the rows of each segment.
PathCost estimate_path_cost(std::span<const PathVerb> verbs, const AffineTransform& to_device,
                            std::optional<Rows> rows, double spread = 0);

// The dashes a stroke of `length` is cut into with this pattern, all in the same units.
double dash_count(double length, double on, double off);

// How a path may be drawn.
struct DrawPlan {
    bool draw = true;   // false: beyond the segment or row limit, nothing is drawn
    bool dashed = true; // false: the stroke's dashes are beyond the limit, it is drawn solid
};

// Checks the path against the limits above and logs one warning for each thing left out. `dash` is the
// stroke's pattern (on, off) in device pixels when it is dashed; `fills` and `strokes` say which of the two
// will be drawn, for the rows they cross (a stroke crosses its rows on both of its sides).
struct PathUse {
    bool fills = false;
    bool strokes = false;
    std::optional<std::pair<double, double>> dash;
    double stroke_spread = 0; // device pixels
};
DrawPlan plan_path(std::span<const PathVerb> verbs, const AffineTransform& to_device,
                   std::optional<Rows> rows, const PathUse& use);

} // namespace renderer_core::path_cost
