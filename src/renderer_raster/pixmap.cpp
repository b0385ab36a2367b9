/*
 * Budgets, allocates and fills the pixel buffers that scenes are drawn into, and works out their
 * side lengths and background word. A scene side becomes a pixel count first, then the buffer is
 * allocated, then filled before drawing blends onto it.
 */
#include "renderer_raster/pixmap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "scene/color.hpp"

namespace renderer_raster {

support::Result<Pixmap> Pixmap::allocate(std::uint32_t width, std::uint32_t height) {
    if (!is_pixmap_size(width, height))
        return support::fail("invalid pixmap size");
    const std::size_t count = std::size_t{width} * height;
    // Reserved before the allocation, so a refused budget allocates nothing; if the allocation
    // then throws, leaving the function releases the reservation.
    support::MemoryReservation memory = PW_TRY(support::reserve_memory(count * 4));
    try {
        // Uninitialised: every caller paints the whole pixmap first.
        auto pixels = std::make_unique_for_overwrite<std::uint32_t[]>(count);
        return Pixmap(width, height, std::move(pixels), std::move(memory));
    } catch (const std::bad_alloc&) {
        return support::fail("out of memory");
    }
}

PremultipliedRgba Pixmap::pixel(std::uint32_t x, std::uint32_t y) const {
    const std::uint32_t word = pixels_[std::size_t{y} * width_ + x];
    return {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 24)};
}

void Pixmap::fill(std::uint32_t word) {
    std::fill_n(pixels_.get(), pixel_count(), word);
}

std::uint32_t scaled_pixmap_side(double scene_side, float scale) {
    const float side = std::round(static_cast<float>(scene_side) * scale);
    std::uint32_t pixels = 0;
    // Tested before the cast, which is undefined from 2^32 up. NaN fails both comparisons and
    // stays 0, so it ends as 1.
    if (side >= 4294967296.0f) {
        pixels = std::numeric_limits<std::uint32_t>::max();
    } else if (side > 0.0f) {
        pixels = static_cast<std::uint32_t>(side);
    }
    return std::max<std::uint32_t>(pixels, 1);
}

std::uint32_t premultiplied_word(float r, float g, float b, float a) {
    const auto byte = [](float c) -> std::uint32_t { return renderer_core::color::channel_byte(c); };
    // Colour is multiplied by alpha before the rounding to bytes: red at alpha 0.5 gives
    // 0x80800000.
    return byte(a) << 24 | byte(r * a) << 16 | byte(g * a) << 8 | byte(b * a);
}

} // namespace renderer_raster
