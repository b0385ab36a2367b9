#include "support/ascii.hpp"

#include <gtest/gtest.h>

namespace {

// The characters on either side of each digit range, where an off-by-one would show.
TEST(Ascii, HexDigitValues) {
    struct Case {
        char c;
        int value;
    };
    const Case cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},
        {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.c));
        EXPECT_EQ(support::ascii::hex_digit(c.c), c.value);
    }
}

} // namespace
