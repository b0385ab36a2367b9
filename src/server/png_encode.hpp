#pragma once
// PNG files of rendered frames: 8-bit RGBA with straight (un-premultiplied) colour, encoded for speed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/error.hpp"

namespace server::render {

// Pixels as the raster back end holds them: rows of native-endian 32-bit words 0xAARRGGBB with colour
// premultiplied by alpha (Cairo's ARGB32 layout).
struct PremultipliedArgbView {
    const std::uint8_t* data = nullptr; // first byte of the top row
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0; // bytes from the start of one row to the next, at least width * 4
};

// The PNG file's bytes. Errors carry libpng's message (for example a zero width).
support::Result<std::vector<std::uint8_t>> encode_png(const PremultipliedArgbView& image);

} // namespace server::render
