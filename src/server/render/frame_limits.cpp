#include "server/render/frame_limits.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace server::render {

std::chrono::milliseconds picture_allowance(std::uint64_t pixels) {
    constexpr std::uint64_t pixels_per_second = 3'000'000;
    constexpr std::chrono::seconds most{15};
    return std::min(most, std::chrono::seconds(pixels / pixels_per_second));
}

void stall_if_asked(std::uint32_t frame) {
    static const std::optional<std::uint32_t> stalled = []() -> std::optional<std::uint32_t> {
        const char* text = std::getenv("PELLIWARP_TEST_STALL_FRAME");
        std::uint32_t number = 0;
        if (!text || std::from_chars(text, text + std::strlen(text), number).ec != std::errc())
            return std::nullopt;
        return number;
    }();
    if (stalled != frame)
        return;
    std::atomic<std::uint64_t> spins{0};
    for (;;)
        spins.fetch_add(1, std::memory_order_relaxed);
}

} // namespace server::render
