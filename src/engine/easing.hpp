#pragma once
// Easing curves of keyframe transitions: cubic Béziers from (0, 0) to (1, 1), solved for the curve
// parameter at a given time fraction.

#include <string_view>

namespace engine::easing {

// The eased fraction of `t` for "linear", "in", "out", "in_out" or "out_back". "out_back" overshoots 1
// (to about 1.098) before it settles. Any other name is a programming error.
double remap(std::string_view name, double t);

} // namespace engine::easing
