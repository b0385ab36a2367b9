/*
 * Checks that highlight_text turns a text, a language and a theme name into coloured pieces at the
 * right byte offsets. The results are read as a list of starts, where a colour holds until the
 * next start. The helpers apply that rule, so a test can probe the place where a known substring
 * begins. Other tests compare whole range lists with a reference result for the same text. The
 * fixture loads the highlight sets before any text is highlighted.
 */
#include "highlight/highlight.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using renderer_core::highlight::highlight_text;
using renderer_core::highlight::HighlightResult;
using renderer_core::highlight::Rgba8;

// Colours of the InspiredGitHub theme.
constexpr Rgba8 normal{0x32, 0x32, 0x32, 0xff};
constexpr Rgba8 comment{0x96, 0x98, 0x96, 0xff};
constexpr Rgba8 keyword{0xa7, 0x1d, 0x5d, 0xff};
constexpr Rgba8 string{0x18, 0x36, 0x91, 0xff};

// The colour in force at a byte offset.
std::optional<Rgba8> color_at(const HighlightResult& result, std::uint64_t offset) {
    // Stays empty if no range starts at or before the offset, so a comparison with a colour then
    // fails instead of reading a missing range.
    std::optional<Rgba8> color;
    for (const auto& range : result.ranges) {
        // Relies on ascending starts. With starts 0, 12 and 13, offset 12 takes the second range
        // and stops at the third; among equal starts the last one wins.
        if (range.start > offset)
            break;
        color = range.color;
    }
    return color;
}

bool starts_at(const HighlightResult& result, std::uint64_t offset) {
    for (const auto& range : result.ranges) {
        if (range.start == offset)
            return true;
    }
    return false;
}

void expect_well_formed(const HighlightResult& result, std::string_view text) {
    EXPECT_EQ(result.text_len, text.size());
    for (std::size_t i = 0; i < result.ranges.size(); ++i) {
        EXPECT_LT(result.ranges[i].start, text.size());
        if (i > 0) {
            // Equal starts are allowed; only going backwards is an error.
            EXPECT_LE(result.ranges[i - 1].start, result.ranges[i].start);
        }
        // Every piece starts on a character boundary.
        EXPECT_NE(static_cast<unsigned char>(text[result.ranges[i].start]) & 0xC0, 0x80);
    }
}

class HighlightTest : public ::testing::Test {
protected:
    // Runs before each test, so the load must stand being repeated within one process.
    void SetUp() override { renderer_core::highlight::load_highlight_sets(); }
};

} // namespace

TEST_F(HighlightTest, LanguageMatchesExtensionThenNameIgnoringCase) {
    const std::string text = "fn main() { let x = 1; }\n";
    auto reference = highlight_text(text, "rs", "InspiredGitHub");
    expect_well_formed(reference, text);
    EXPECT_EQ(color_at(reference, 0), keyword);
    for (const char* language : {"RS", "Rs", "rust", "RUST"}) {
        SCOPED_TRACE(language);
        EXPECT_EQ(highlight_text(text, language, "InspiredGitHub").ranges, reference.ranges);
    }
}

TEST_F(HighlightTest, UnknownLanguageIsPlainTextOnePiecePerLine) {
    const std::string text = "fn main() {\n\n  x\n";
    for (const char* language : {"no-such-language", ""}) {
        SCOPED_TRACE(language);
        auto result = highlight_text(text, language, "InspiredGitHub");
        expect_well_formed(result, text);
        // The first line is 11 characters and a newline, so the blank line starts at 12 and the
        // third at 13. Neighbouring pieces of one colour stay separate.
        std::vector<renderer_core::highlight::HighlightRange> expected{
            {0, normal}, {12, normal}, {13, normal}};
        EXPECT_EQ(result.ranges, expected);
    }
}

TEST_F(HighlightTest, EmptyTextHasNoRanges) {
    auto result = highlight_text("", "rs", "InspiredGitHub");
    EXPECT_TRUE(result.ranges.empty());
    EXPECT_EQ(result.text_len, 0u);
}

TEST_F(HighlightTest, ThemeByExactNameElseInspiredGitHub) {
    const std::string text = "// note\nint x;\n";
    auto inspired = highlight_text(text, "c", "InspiredGitHub");
    EXPECT_EQ(color_at(inspired, 0), comment);
    struct Case {
        const char* theme;
        bool same_as_default;
    };
    const Case cases[] = {{"inspiredgithub", true},      {"", true},
                          {"No Such Theme", true},       {"Solarized (dark)", false},
                          {"Solarized (light)", false},  {"base16-ocean.dark", false},
                          {"base16-ocean.light", false}, {"base16-eighties.dark", false},
                          {"base16-mocha.dark", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        auto result = highlight_text(text, "c", c.theme);
        expect_well_formed(result, text);
        // One check for both directions: a fallback must equal the default result, and a known
        // theme must differ from it somewhere.
        EXPECT_EQ(result.ranges == inspired.ranges, c.same_as_default);
    }
    // Differing from the default does not show which theme was used, so one colour is pinned as
    // well.
    EXPECT_EQ(color_at(highlight_text(text, "c", "Solarized (dark)"), 0), (Rgba8{0x58, 0x6e, 0x75, 0xff}));
}

TEST_F(HighlightTest, BlockCommentContinuesAcrossLines) {
    const std::string text = "int a; /* one\ntwo\nthree */ int b;";
    auto result = highlight_text(text, "C", "InspiredGitHub");
    expect_well_formed(result, text);
    EXPECT_EQ(color_at(result, text.find("/*")), comment);
    // This line holds no comment marker, so its colour can only come from state carried over from
    // the line before.
    EXPECT_EQ(color_at(result, text.find("two")), comment);
    EXPECT_EQ(color_at(result, text.find("three")), comment);
    EXPECT_NE(color_at(result, text.rfind("int")), comment);
    EXPECT_TRUE(starts_at(result, text.rfind("int")));
}

TEST_F(HighlightTest, OffsetsAreBytesAfterMultiByteCharacters) {
    // é is 2 bytes and 1 UTF-16 unit; 😀 is 4 bytes and 2 units.
    const std::string text = "let s = \"é😀é\"; let t = 1;\n// ü\nlet u = \"😀\";";
    auto result = highlight_text(text, "rs", "InspiredGitHub");
    expect_well_formed(result, text);
    EXPECT_EQ(color_at(result, text.find("é")), string);
    // The string's content takes 8 bytes, which puts this statement at byte 20; counted in UTF-16
    // units it would be 16.
    EXPECT_TRUE(starts_at(result, text.find("let t")));
    EXPECT_EQ(color_at(result, text.find("let t")), keyword);
    EXPECT_EQ(color_at(result, text.find("ü")), comment);
    EXPECT_TRUE(starts_at(result, text.rfind("let")));
    EXPECT_EQ(color_at(result, text.rfind("let")), keyword);
    EXPECT_EQ(color_at(result, text.rfind("😀")), string);
}

TEST_F(HighlightTest, MalformedUtf8KeepsByteOffsets) {
    // 0xff never occurs in UTF-8, and 0xc3 lacks its second byte. The next statement is at byte
    // 14; counting a 3-byte replacement character for each would move it to 18.
    const std::string text = "let s = \"\xff\xc3\"; let t = 1;";
    auto result = highlight_text(text, "rs", "InspiredGitHub");
    EXPECT_EQ(result.text_len, text.size());
    EXPECT_TRUE(starts_at(result, text.find("let t")));
}

TEST_F(HighlightTest, SeveralThreadsAtOnce) {
    const std::string text = "/* a */ fn f() -> u32 { 42 }\n";
    auto expected = highlight_text(text, "rs", "base16-ocean.dark");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and nothing is reallocated.
    std::vector<HighlightResult> results(6);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back(
            [&, i] { results[i] = highlight_text(text, i % 2 ? "rs" : "RS", "base16-ocean.dark"); });
    }
    // All threads must finish before their results are read.
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result.ranges, expected.ranges);
}
