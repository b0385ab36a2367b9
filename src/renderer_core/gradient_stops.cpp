/*
 * Shrinks a gradient's stop list in up to three passes: merge stops at one position, drop the
 * middle of single-colour runs, then thin by a fixed stride if too many remain.
 */
#include "renderer_core/gradient_stops.hpp"

#include <cmath>

namespace renderer_core::gradient_stops {

namespace {

bool same_colour(const PatternStop& x, const PatternStop& y) {
    return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
}

} // namespace

std::vector<PatternStop> reduce_pattern_stops(std::span<const PatternStop> stops, double position_step) {
    const auto position = [position_step](double offset) {
        return position_step > 0 ? std::nearbyint(offset / position_step) : offset;
    };
    std::vector<PatternStop> distinct;
    for (std::size_t first = 0; first < stops.size();) {
        std::size_t last = first;
        while (last + 1 < stops.size() && position(stops[last + 1].offset) == position(stops[first].offset))
            ++last;
        // A run keeps both ends because the jump between them is a hard colour edge. With a step
        // of 1/65536, offsets 0.5 and 0.500001 both round to 32768 and form one run.
        distinct.push_back(stops[first]);
        if (last > first)
            distinct.push_back(stops[last]);
        first = last + 1;
    }

    std::vector<PatternStop> kept;
    kept.reserve(distinct.size());
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        const bool inside_run = i > 0 && i + 1 < distinct.size() &&
                                same_colour(distinct[i - 1], distinct[i]) &&
                                same_colour(distinct[i], distinct[i + 1]);
        if (!inside_run)
            kept.push_back(distinct[i]);
    }
    if (kept.size() <= max_pattern_stops)
        return kept;

    // For 1025 stops the stride is 1023 / 1022 + 1 = 2: indices 0 to 1022 give 512 stops, and the
    // last makes 513.
    const std::size_t stride = (kept.size() - 2) / (max_pattern_stops - 2) + 1;
    std::vector<PatternStop> thinned;
    thinned.reserve(max_pattern_stops);
    for (std::size_t i = 0; i + 1 < kept.size(); i += stride)
        thinned.push_back(kept[i]);
    thinned.push_back(kept.back());
    return thinned;
}

} // namespace renderer_core::gradient_stops
