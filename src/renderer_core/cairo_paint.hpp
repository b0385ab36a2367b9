#pragma once
// Cairo drawing that both back ends share: owned Cairo handles, matrices checked before Cairo sees them,
// and paths from verb lists. Cairo puts a context into a sticky error state on a singular or non-finite
// matrix, after which every drawing is silently dropped; the checks here keep that from happening.
//
// Included by drawing sources only; it brings in cairo.h.

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include <cairo.h>

#include "images/image_cache.hpp"
#include "renderer_core/gradient_stops.hpp"
#include "scene/path_utils.hpp"
#include "scene/path_verb.hpp"
#include "scene/scene.hpp"
#include "scene/scene_geometry.hpp"
#include "scene/transform.hpp"
#include "support/c_handle.hpp"

namespace renderer_core::cairo_paint {

using glyph_cache::PathVerb;
using path_utils::Bounds;
using transform::AffineTransform;

using CairoContextPtr = support::CHandle<cairo_t, cairo_destroy>;
using CairoSurfacePtr = support::CHandle<cairo_surface_t, cairo_surface_destroy>;
using CairoPatternPtr = support::CHandle<cairo_pattern_t, cairo_pattern_destroy>;

// True when Cairo accepts the matrix (finite, with a finite non-zero determinant) and it was made the
// context's current transform. Nothing is changed otherwise.
bool set_matrix(cairo_t* context, const cairo_matrix_t& matrix);

cairo_matrix_t to_cairo_matrix(const AffineTransform& transform);

// Makes `transform` the context's current matrix; false (and nothing changed) when Cairo would refuse it.
bool set_transform(cairo_t* context, const AffineTransform& transform);

// False for a dash pattern Cairo refuses (negative, non-finite or all-zero lengths, a non-finite offset)
// by failing the whole context; such a dash leaves the stroke solid.
bool dash_is_valid(float on, float off, float offset);

// A verb list accepted for drawing, with the bounds of the points Cairo will receive. The verbs are
// borrowed: they must outlive the path.
struct VerbPath {
    std::span<const PathVerb> verbs;
    std::optional<AffineTransform> map; // applied to every point as it is handed to Cairo
    Bounds bounds;
};

// None for an empty list, a single verb, or points without finite bounds: whatever was to be drawn with
// such a path is skipped.
std::optional<VerbPath> make_path(std::span<const PathVerb> verbs);
// The same with every point first mapped through `map` as (a·x + c·y + e, b·x + d·y + f) in f32.
std::optional<VerbPath> make_mapped_path(std::span<const PathVerb> verbs, const AffineTransform& map);

// Replaces the context's current path with `path`, in the user space of the current matrix. A drawing
// verb without a current point starts at the last subpath start, or (0, 0).
void set_path(cairo_t* context, const VerbPath& path);

// The pixels as a Cairo image surface of premultiplied ARGB32 words; null when a side is 0 or beyond
// Cairo's limits, the data is not width × height × 4 bytes, or memory runs out.
CairoSurfacePtr image_surface(const image_cache::RawPixmap& pixmap);

// Makes a padded linear pattern along `line` the context's source, its stops thinned by
// reduce_pattern_stops with `position_step`. False, with the source unchanged, when Cairo refuses the
// pattern (a pattern in error would put the context in error when made its source).
bool set_linear_source(cairo_t* context, const scene_geometry::GradientLine& line,
                       std::span<const gradient_stops::PatternStop> stops, double position_step);

// Makes the gradient, spread over `bounds`, the context's source; false when no gradient can be built
// (no stops, no finite line), which paints nothing. `pattern_stop` turns a stop into a pattern stop with
// its offset in 0..1, each back end with its own colour and offset rules. Cairo would sort stops by
// offset; list order is kept instead by never letting an offset fall below the one before it.
template <class PatternStopOf>
bool set_gradient_source(cairo_t* context, const scene::LinearGradient& gradient, const Bounds& bounds,
                         double position_step, PatternStopOf&& pattern_stop) {
    if (gradient.stops.empty())
        return false;
    const std::optional<scene_geometry::GradientLine> line =
        scene_geometry::gradient_line(bounds, gradient.angle);
    if (!line)
        return false;
    std::vector<gradient_stops::PatternStop> stops;
    stops.reserve(gradient.stops.size());
    double previous = 0.0;
    for (const scene::GradientStop& stop : gradient.stops) {
        gradient_stops::PatternStop made = pattern_stop(stop);
        made.offset = std::max(made.offset, previous);
        previous = made.offset;
        stops.push_back(made);
    }
    return set_linear_source(context, *line, stops, position_step);
}

} // namespace renderer_core::cairo_paint
