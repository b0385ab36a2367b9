/*
 * Checks the text that append_f64, append_f32 and append_quoted add to a string, each from a table
 * of inputs and expected results. Every row starts with an empty string and is traced by an
 * expected text, so a failure names its row.
 */
#include "support/debug_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace support::debug_text;

TEST(DebugText, Numbers) {
    struct Case {
        double value;
        const char* f64;
        const char* f32;
    };
    // One value can differ by width: 9999999999999998 fits a double, but the nearest float is
    // 10000000000000000, hence "1e16". The float nearest 0.1 must still give "0.1", not its longer
    // expansion as a double.
    const Case cases[] = {
        {3, "3.0", "3.0"},
        {0.5, "0.5", "0.5"},
        {-2.25, "-2.25", "-2.25"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001, "1e-5", "1e-5"},
        {2.5e-7, "2.5e-7", "2.5e-7"},
        {1e16, "1e16", "1e16"},
        {1.5e16, "1.5e16", "1.5e16"},
        {9999999999999998.0, "9999999999999998.0", "1e16"},
        {123456.75, "123456.75", "123456.75"},
        {0.1, "0.1", "0.1"},
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
        {std::nan(""), "NaN", "NaN"},
        {INFINITY, "inf", "inf"},
        {-INFINITY, "-inf", "-inf"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308", "inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f64);
        std::string f64, f32;
        append_f64(f64, c.value);
        append_f32(f32, static_cast<float>(c.value));
        EXPECT_EQ(f64, c.f64);
        EXPECT_EQ(f32, c.f32);
    }
}

TEST(DebugText, QuotedText) {
    struct Case {
        std::string_view text;
        const char* quoted;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps the embedded zero byte, which a plain literal would end at. The bytes c2
    // 85 are one character, U+0085, so they give one escape.
    const Case cases[] = {
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\t\r\n\0"sv, R"("\t\r\n\0")"},
        {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
        {"\xc2\x85 é ✓", R"("\u{85} é ✓")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        std::string out;
        append_quoted(out, c.text);
        EXPECT_EQ(out, c.quoted);
    }
}
