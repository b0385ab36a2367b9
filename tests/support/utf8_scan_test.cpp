/*
 * Runs tables of byte strings through UTF-8 validation, trimming and single-character decoding.
 * Multi-byte and malformed input is mostly spelled as hex escapes so that the exact bytes are
 * visible.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8 = support::utf8;

TEST(Utf8, Validity) {
    struct Case {
        const char* name;
        std::string_view text;
        bool valid;
    };
    // The rejected entries sit just outside the rules: c0 af and e0 80 af would both decode to
    // 0x2F, a slash that fits in one byte, ed a0 80 would be U+D800, and f4 90 80 80 would be
    // U+110000, one past the largest code point.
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
    // Only the ends are trimmed, so the space inside "x y" stays, and an invalid byte counts as
    // text. A hex escape swallows every hex digit after it, so text starting with a to f or a
    // digit needs a split literal.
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

TEST(Utf8, DecodesOneCharacter) {
    struct Case {
        const char* name;
        std::string_view text;
        std::size_t at;
        utf8::Decoded expected;
    };
    // The offset counts bytes, so offset 1 of a two-byte character lands on its continuation byte.
    // Each failure reports length 1, even where more bytes follow, which lets a caller step on and
    // try the next byte.
    const Case cases[] = {
        {"ascii", "ab", 1, {1, U'b', true}},
        {"two bytes", "\xc3\xa9", 0, {2, U'\u00e9', true}},
        {"three bytes", "x\xe2\x82\xac", 1, {3, U'\u20ac', true}},
        {"four bytes", "\xf0\x9f\x98\x80", 0, {4, U'\U0001F600', true}},
        {"continuation byte", "\xc3\xa9", 1, {1, 0xFFFD, false}},
        {"overlong", "\xc0\xaf", 0, {1, 0xFFFD, false}},
        {"surrogate", "\xed\xa0\x80", 0, {1, 0xFFFD, false}},
        {"cut short", "\xe2\x82", 0, {1, 0xFFFD, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const utf8::Decoded d = utf8::decode(c.text, c.at);
        EXPECT_EQ(d.length, c.expected.length);
        EXPECT_EQ(d.code_point, c.expected.code_point);
        EXPECT_EQ(d.valid, c.expected.valid);
    }
}
