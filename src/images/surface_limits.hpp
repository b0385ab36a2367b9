#pragma once
// The largest image the drawing library makes: Cairo refuses image surfaces wider or taller than 32767
// pixels. Pixmaps, images handed to Cairo and the surfaces that drawing an SVG document needs all stay
// within it.

#include <cstdint>

namespace renderer_core::surface_limits {

inline constexpr std::uint32_t max_side = 32767;

} // namespace renderer_core::surface_limits
