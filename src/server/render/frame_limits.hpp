#pragma once
// What the render commands allow one frame, enforced from outside the libraries they call, and the stall
// the tests of those limits ask for.

#include <chrono>
#include <cstdint>

#include "support/watchdog.hpp"

namespace server::render {

// What the render commands allow one frame (its evaluation, drawing and encoding; a PDF page's drawing
// counts with its scene's building) and one font load, enforced from outside the libraries they call
// (support::Watchdog): 5 s of processor time, and more for large pictures (picture_allowance), so that a
// small document ends within 10 s whatever it holds while the heaviest legitimate frames measured pass
// with room to spare; a minute of wall-clock time catches work that waits without working; 1536 MiB of
// resident memory keeps the process under 2 GB, half as much again as the 1 GiB memory budget the frames
// reserve from.
inline constexpr support::WatchLimits command_limits{.processor_time = std::chrono::seconds(5),
                                                     .wall_time = std::chrono::seconds(60),
                                                     .memory_bytes = std::uint64_t{1536} << 20};

// The processor time a frame may use beyond the limit for drawing a picture of `pixels`: 1 s for every
// full 3 million pixels, at most 15 s (an 8K frame, 33 million pixels, gets 16 s in all; a full-frame SVG
// drawn with a blur over 500 curves, 2,000 stroked shapes, a photograph and 20 paragraphs take 7 s of it as
// a PNG, 11 s as a PDF page).
std::chrono::milliseconds picture_allowance(std::uint64_t pixels);

// For tests of the limits and of the ways out: when the environment variable PELLIWARP_TEST_STALL_FRAME
// holds a frame number, drawing that frame (in the render commands and the exports) never ends: it spins
// as a library caught in a loop would. Nothing otherwise.
void stall_if_asked(std::uint32_t frame);

} // namespace server::render
