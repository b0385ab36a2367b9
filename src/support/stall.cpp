/*
 * Reads the environment variable once, on the first call, and keeps the result for later calls;
 * the frame that it names spins forever, the others return at once.
 */
#include "support/stall.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace support {

void stall_if_asked(std::uint32_t frame) {
    static const std::optional<std::uint32_t> stalled = []() -> std::optional<std::uint32_t> {
        const char* text = std::getenv("PELLIWARP_TEST_STALL_FRAME");
        std::uint32_t number = 0;
        if (!text || std::from_chars(text, text + std::strlen(text), number).ec != std::errc())
            return std::nullopt;
        return number;
    }();
    // An empty optional equals no number, so an unset or unreadable variable stalls no frame, not
    // even frame 0.
    if (stalled != frame)
        return;
    std::atomic<std::uint64_t> spins{0};
    for (;;)
        spins.fetch_add(1, std::memory_order_relaxed);
}

} // namespace support
