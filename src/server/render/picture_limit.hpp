#pragma once
// What one picture drawn for a request may cost, so that no request parameter (a scale, a target
// resolution) decides how much image memory the process takes; the pictures drawn at once share the
// process's memory budget (reserve_picture).

#include <cstdint>

#include "support/error.hpp"
#include "support/memory_budget.hpp"

namespace server::render {

// The most pixels of one picture: 7680x4320 (4 bytes each, about 127 MiB).
inline constexpr std::uint64_t max_picture_pixels = 7680ull * 4320;

// Fails with "picture of {w}x{h} pixels is over the limit of {max} pixels" when the picture is too large.
support::Status check_picture_size(std::uint64_t width, std::uint64_t height);

// Reserves a picture's pixels (4 bytes each, `copies` of them) in the process's memory budget for the
// calling thread's memory scope, waiting for room while other work holds it. Its error names the budget.
support::Result<support::MemoryReservation> reserve_picture(std::uint64_t width, std::uint64_t height,
                                                            std::uint64_t copies = 1);

} // namespace server::render
