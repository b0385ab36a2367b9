#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8 = support::utf8;

TEST(Utf8, Validity) {
    struct Case {
        const char* name;
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"ascii", "abc", true},
        {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"largest code point", "\xf4\x8f\xbf\xbf", true},
        {"lone continuation", "\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three bytes", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"truncated", "\xe2\x82", false},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::is_valid(c.text), c.valid);
    }
}

TEST(Utf8, TrimsUnicodeSpace) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {" \t sans-serif \n", "sans-serif"},
        {"\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8", "x y"}, // no-break, ideographic and line separator spaces
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},             // a zero-width space is not white space
        {"   ", ""},
        {"\xff ", "\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8::trim_space(c.text), c.trimmed);
    }
}
