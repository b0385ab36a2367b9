/*
 * Turns a colour into a debug record or a hex string. Both walk the channels in r, g, b, a order,
 * but the debug form prints the floats as they are, while the hex form first saturates each
 * channel to a byte through channel_byte.
 */
#include "scene/color.hpp"

#include "support/debug_text.hpp"

namespace renderer_core::color {

void append_debug_text(std::string& out, const Color& color, bool pretty) {
    const char* names[] = {"r", "g", "b", "a"};
    const float channels[] = {color.r, color.g, color.b, color.a};
    out += pretty ? "Color(\n    Color {\n" : "Color(Color { ";
    for (int i = 0; i < 4; ++i) {
        if (pretty)
            out += "        ";
        out += names[i];
        out += ": ";
        support::debug_text::append_f32(out, channels[i]);
        if (pretty)
            out += ",\n";
        else if (i < 3)
            out += ", ";
    }
    out += pretty ? "    },\n)" : " })";
}

std::string debug_text(const Color& color, bool pretty) {
    std::string text;
    append_debug_text(text, color, pretty);
    return text;
}

std::uint8_t channel_byte(float channel) {
    float scaled = channel * 255.0f;
    float rounded = scaled + 0.5f;
    // Written as a negated test so that NaN also returns here; converting NaN to an integer below
    // would be undefined.
    if (!(rounded > 0.0f))
        return 0;
    if (rounded >= 255.0f)
        return 255;
    return static_cast<std::uint8_t>(rounded);
}

std::string to_hex(const Color& color) {
    static constexpr char digits[] = "0123456789abcdef";
    std::uint8_t bytes[] = {channel_byte(color.r), channel_byte(color.g), channel_byte(color.b),
                            channel_byte(color.a)};
    std::string hex = "#";
    // The rounded byte decides, so an alpha of 0.999 becomes 255 and gets six digits.
    int count = bytes[3] < 255 ? 4 : 3;
    for (int i = 0; i < count; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

} // namespace renderer_core::color
