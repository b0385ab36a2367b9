/*
 * Converts a pixel count into a capped duration, and forwards a frame number to the support
 * library.
 */
#include "server/render/frame_limits.hpp"

#include <algorithm>

#include "support/stall.hpp"

namespace server::render {

std::chrono::milliseconds picture_allowance(std::uint64_t pixels) {
    constexpr std::uint64_t pixels_per_second = 3'000'000;
    constexpr std::chrono::seconds most{15};
    // Whole seconds only: 1920 x 1080 gives 0 s, 3840 x 2160 gives 2 s, and 45 million pixels
    // reach the cap.
    return std::min(most, std::chrono::seconds(pixels / pixels_per_second));
}

void stall_if_asked(std::uint32_t frame) {
    support::stall_if_asked(frame);
}

} // namespace server::render
