#pragma once
// What one picture drawn for a request may cost, so that no request parameter (a scale, a target
// resolution) decides how much image memory the process takes. The pictures drawn at once share the
// process's memory budget, where every pixmap reserves its pixels.

#include <cstdint>

#include "support/error.hpp"

namespace server::render {

// The most pixels of one picture: 7680x4320 (4 bytes each, about 127 MiB).
inline constexpr std::uint64_t max_picture_pixels = 7680ull * 4320;

// Fails with "picture of {w}x{h} pixels is over the limit of {max} pixels" when the picture is too large.
support::Status check_picture_size(std::uint64_t width, std::uint64_t height);

} // namespace server::render
