#include "engine/values.hpp"

#include <gtest/gtest.h>

namespace {
using namespace engine::values;

} // namespace

namespace {
using engine::values::parse_css_color;

TEST(CssColor, AcceptedStrings) {
    struct Case {
        const char* text;
        float r, g, b, a;
    };
    const float h = 128.f / 255.f;
    Case cases[] = {
        {"red", 1, 0, 0, 1},
        {"RebeccaPurple", 0x66 / 255.f, 0x33 / 255.f, 0x99 / 255.f, 1},
        {"  white ", 1, 1, 1, 1},
        {"transparent", 0, 0, 0, 0},
        {"#f00", 1, 0, 0, 1},
        {"#F008", 1, 0, 0, 0x88 / 255.f},
        {"#ff8000", 1, h, 0, 1},
        {"#ff800080", 1, h, 0, h},
        {"rgb(255, 128, 0)", 1, h, 0, 1},
        {"rgb(255 128 0)", 1, h, 0, 1},
        {"rgba(255, 128, 0, 0.5)", 1, h, 0, 0.5},
        {"rgb(255 128 0 / 50%)", 1, h, 0, 0.5},
        {"rgb(100%, 50%, 0%)", 1, 0.5, 0, 1},
        {"rgb(300, -5, 0)", 1, 0, 0, 1},
        {"RGB(0,0,255)", 0, 0, 1, 1},
        {"hsl(120, 100%, 50%)", 0, 1, 0, 1},
        {"hsl(120deg 100% 25% / 0.5)", 0, 0.5, 0, 0.5},
        {"hsla(0.5turn, 100%, 50%, 1)", 0, 1, 1, 1},
        {"hsl(-120, 100%, 50%)", 0, 0, 1, 1},
        {"hsl(0, 0%, 100%)", 1, 1, 1, 1},
        {"hwb(0 0% 0%)", 1, 0, 0, 1},
        {"hwb(120 50% 50%)", 0.5, 0.5, 0.5, 1},
        {"hwb(240, 0%, 50%, 0.25)", 0, 0, 0.5, 0.25},
        {"hwb(0 80% 80%)", 0.5, 0.5, 0.5, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto color = parse_css_color(c.text);
        ASSERT_TRUE(color);
        EXPECT_FLOAT_EQ(color->r, c.r);
        EXPECT_FLOAT_EQ(color->g, c.g);
        EXPECT_FLOAT_EQ(color->b, c.b);
        EXPECT_FLOAT_EQ(color->a, c.a);
    }
}

TEST(CssColor, RefusedStrings) {
    const char* cases[] = {"",
                           "notacolor",
                           "#",
                           "#12",
                           "#12345",
                           "#1234567",
                           "#ggg",
                           "rgb()",
                           "rgb(1, 2)",
                           "rgb(1, 2, 3, 4, 5)",
                           "rgb(1 2, 3)",
                           "rgb(1, 2, 3 / 1)",
                           "rgb(1 2 3 /)",
                           "rgb(1 2 3",
                           "rgb (1, 2, 3)",
                           "rgb(1deg, 2, 3)",
                           "hsl(1%, 2%, 3%)",
                           "cmyk(1, 2, 3)",
                           "rgb(nan, 1, 1)",
                           "rgb(inf, 1, 1)",
                           "red blue",
                           "rgb(1,,2,3)"};
    for (auto* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(parse_css_color(c));
    }
}
} // namespace
