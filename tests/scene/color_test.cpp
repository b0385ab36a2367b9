/*
 * Checks how a colour becomes text and bytes: its debug text on one line or indented, one float
 * channel as a byte, and the hex form.
 */
#include "scene/color.hpp"

#include <cmath>

#include <gtest/gtest.h>

using renderer_core::color::Color;
namespace color = renderer_core::color;

TEST(Color, DebugText) {
    Color orange{1.0f, 0.5f, 0.0f, 1.0f};
    EXPECT_EQ(color::debug_text(orange), "Color(Color { r: 1.0, g: 0.5, b: 0.0, a: 1.0 })");
    EXPECT_EQ(color::debug_text(orange, true), "Color(\n"
                                               "    Color {\n"
                                               "        r: 1.0,\n"
                                               "        g: 0.5,\n"
                                               "        b: 0.0,\n"
                                               "        a: 1.0,\n"
                                               "    },\n"
                                               ")");
    // Negative zero keeps its sign, a tiny value takes exponent form and NaN is spelled out.
    EXPECT_EQ(color::debug_text(Color{0.1f, -0.0f, 1e-5f, NAN}),
              "Color(Color { r: 0.1, g: -0.0, b: 1e-5, a: NaN })");
}

TEST(Color, ChannelBytes) {
    struct Case {
        float channel;
        int byte;
    };
    // Bytes follow channel × 255 + 0.5, truncated and held within 0 to 255: 0.001 gives 0.755, so
    // 0, while 0.002 gives 1.01, so 1. NaN becomes 0.
    const Case cases[] = {
        {0.0f, 0},
        {1.0f, 255},
        {0.5f, 128},
        {1.2f, 255},
        {-0.1f, 0},
        {NAN, 0},
        {0.999f, 255},
        {0.001f, 0},
        {0.002f, 1},
        {-INFINITY, 0},
        {INFINITY, 255},
        {0.2f, 51},
        // 0.998 × 255 + 0.5 = 254.99 in 32-bit arithmetic: truncated, not rounded up.
        {0.998f, 254},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        EXPECT_EQ(color::channel_byte(c.channel), c.byte);
    }
}

TEST(Color, Hex) {
    struct Case {
        Color color;
        const char* hex;
    };
    // The alpha digits are dropped when alpha's byte is 255, not only when alpha is exactly 1:
    // 0.999 gives 255.245, so 255, and no suffix, while 0.5 gives 128, written 80.
    const Case cases[] = {
        {{1, 0, 0, 1}, "#ff0000"},
        {{1, 0, 0, 0.5f}, "#ff000080"},
        {{1, 0, 0, 0.999f}, "#ff0000"},
        {{1.2f, -0.1f, NAN, 1}, "#ff0000"},
        {{0.0627451f, 0.6705883f, 0.8039216f, 0}, "#10abcd00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(color::to_hex(c.color), c.hex);
    }
}
