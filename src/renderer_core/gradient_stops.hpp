#pragma once
// The colour stops of a gradient pattern as the back ends hand them to Cairo, reduced to those that can
// change what is drawn. Cairo adds a stop by scanning every stop before it and pixman looks a pixel's stop
// up the same way, so a gradient's cost grows with the square of its stops: a million would take minutes.

#include <cstddef>
#include <span>
#include <vector>

namespace renderer_core::gradient_stops {

// A stop's position (0 to 1, never below the one before) and its colour channels as given to Cairo.
struct PatternStop {
    double offset = 0;
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 0;
};

// Stops kept at most; more are thinned out evenly (by their order), keeping the first and the last.
inline constexpr std::size_t max_pattern_stops = 1024;

// Positions closer than this are one position to the raster back end: Cairo hands them to pixman in 16.16
// fixed point.
inline constexpr double raster_position_step = 1.0 / 65536.0;

// The stops that can change a pixel, in order: of a run of stops at one position (positions rounded to
// multiples of `position_step`, or compared exactly when it is 0), only the first and the last are ever
// looked up; of a run of stops of one colour, only the first and the last matter. Beyond max_pattern_stops
// what remains is thinned out, which only gradients no screen could show are subject to.
std::vector<PatternStop> reduce_pattern_stops(std::span<const PatternStop> stops, double position_step);

} // namespace renderer_core::gradient_stops
