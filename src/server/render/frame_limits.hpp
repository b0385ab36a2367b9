#pragma once
// What the render commands allow one frame, enforced from outside the libraries they call.

#include <chrono>
#include <cstdint>

#include "support/watchdog.hpp"

namespace server::render {

// What the render commands allow one frame (its evaluation, drawing and encoding; a PDF page's drawing
// counts with its scene's building) and one font load, enforced from outside the libraries they call
// (support::Watchdog): 5 s of processor time, and more for large pictures (support::picture_allowance), so
// that a small document ends within 10 s whatever it holds while the heaviest legitimate frames measured pass
// with room to spare; a minute of wall-clock time catches work that waits without working; 1536 MiB of
// resident memory keeps the process under 2 GB, half as much again as the 1 GiB memory budget the frames
// reserve from.
inline constexpr support::WatchLimits command_limits{.processor_time = std::chrono::seconds(5),
                                                     .wall_time = std::chrono::seconds(60),
                                                     .memory_bytes = std::uint64_t{1536} << 20};

} // namespace server::render
