#pragma once
// What one picture drawn for a request may cost, and what the pictures being drawn at once may cost
// together, so that no request parameter (a scale, a target resolution) and no number of requests decides
// how much image memory the process takes.

#include <cstdint>

#include "support/error.hpp"

namespace server::render {

// The most pixels of one picture: 7680x4320 (4 bytes each, about 127 MiB).
inline constexpr std::uint64_t max_picture_pixels = 7680ull * 4320;
// The most pixels of the pictures being drawn at once for the editor: four of the largest.
inline constexpr std::uint64_t max_pictures_pixels = 4 * max_picture_pixels;

// Fails with "picture of {w}x{h} pixels is over the limit of {max} pixels" when the picture is too large.
support::Status check_picture_size(std::uint64_t width, std::uint64_t height);

} // namespace server::render
