/*
 * Runs one table of byte strings through both the UTF-8 validity check and the conversion to
 * displayable text, so the two must agree on what is malformed.
 */
#include "support/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidatesAndReplaces) {
    struct Case {
        std::string text;
        bool valid;
        std::string shown;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    // The number of marks depends on how a sequence breaks: bytes that can never form a character
    // get one mark each (ED A0 80 gives three), while a good start that stops early gets one in
    // total.
    const Case cases[] = {
        {"", true, ""},
        {"plain/path", true, "plain/path"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
        {"a\xffz", false, "a" + replacement + "z"},
        {"\xc0\xaf", false, replacement + replacement},                                     // overlong '/'
        {"\xed\xa0\x80", false, replacement + replacement + replacement},                   // surrogate
        {"\xf4\x90\x80\x80", false, replacement + replacement + replacement + replacement}, // past U+10FFFF
        {"\xe2\x80", false, replacement}, // cut short: one replacement
        {"\xe2\x80x", false, replacement + "x"},
        {"\xf0\x9f\x98", false, replacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(support::utf8::is_valid(c.text), c.valid);
        EXPECT_EQ(support::utf8::to_display_text(c.text), c.shown);
    }
}

} // namespace
