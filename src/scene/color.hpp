#pragma once
// RGBA colour of the scene tree: straight (not premultiplied) 32-bit channels, nominally 0..1 and never
// clamped here; each consumer decides what an out-of-range channel means.

#include <cstdint>
#include <string>

namespace renderer_core::color {

struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;

    friend bool operator==(const Color&, const Color&) = default;
};

// Color(Color { r: 1.0, g: 0.5, b: 0.0, a: 1.0 }); the pretty form puts the channel record on its own
// indented lines, one field a line with a trailing comma.
void append_debug_text(std::string& out, const Color& color, bool pretty = false);
std::string debug_text(const Color& color, bool pretty = false);

// trunc(channel × 255 + 0.5) in 32-bit arithmetic, saturated to 0..255 (NaN gives 0).
std::uint8_t channel_byte(float channel);

// "#rrggbb", or "#rrggbbaa" when the alpha byte is below 255; lower-case digits.
std::string to_hex(const Color& color);

} // namespace renderer_core::color
