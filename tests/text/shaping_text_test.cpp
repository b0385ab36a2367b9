/*
 * Checks the text that goes to layout in place of the original: how many marks one letter keeps,
 * how many bytes and paragraphs one layout takes, and how offsets translate between both texts. A
 * table compares the shaped text and the logged warning for each input, then one text with dropped
 * marks checks both offset directions. The second test covers where a long run without blanks is
 * split.
 */
#include "text/shaping_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/captured_log.hpp"

namespace tl = renderer_core::text_layout;

namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

const std::string acute = "\u0301"; // two bytes

} // namespace

TEST(ShapingText, BoundsMarksAndLayoutCostAndMapsOffsetsBack) {
    struct Case {
        const char* name;
        std::string text;
        std::string shaped;
        std::string warning;
    };
    // The last two cases cut at the byte counts in their warnings: 262,144 * 4 = 1,048,576, and
    // 8191 * 2 + 1 = 16,383, which leaves 8192 paragraphs.
    const Case cases[] = {
        {"ordinary text is kept whole", "Grüße, «world»\nline two\u200c" + acute,
         "Grüße, «world»\nline two\u200c" + acute, ""},
        {"32 marks on one letter are kept", "a" + repeat(acute, 32) + "b", "a" + repeat(acute, 32) + "b", ""},
        {"marks beyond 32 are dropped", "a" + repeat(acute, 40) + "b" + repeat(acute, 3),
         "a" + repeat(acute, 32) + "b" + repeat(acute, 3), "text: 8 marks dropped beyond the limit of 32"},
        {"a text beyond the bytes of one layout is cut", repeat("abcd", 300'000), repeat("abcd", 262'144),
         "text cut after 1048576 bytes"},
        {"many paragraphs are cut sooner", repeat("x\n", 100'000), repeat("x\n", 8191) + "x",
         "text cut after 16383 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        tl::ShapingText shaped;
        {
            test_common::CapturedLog capture(log, "warn");
            shaped = tl::shaping_text(c.text);
        }
        EXPECT_EQ(shaped.text.size(), c.shaped.size());
        // A plain boolean check, because EXPECT_EQ would print texts of up to a megabyte on a
        // mismatch.
        EXPECT_TRUE(shaped.text == c.shaped);
        if (c.warning.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }

    // Offsets on either side of dropped marks map to the original text and back.
    const tl::ShapingText shaped = tl::shaping_text("a" + repeat(acute, 40) + "bc");
    const std::size_t b_shaped = 1 + 32 * 2, b_original = 1 + 40 * 2;
    EXPECT_EQ(shaped.original_offset(0), 0u);
    EXPECT_EQ(shaped.original_offset(b_shaped), b_original);
    EXPECT_EQ(shaped.original_offset(b_shaped + 1), b_original + 1);
    EXPECT_EQ(shaped.shaping_offset(b_original + 1), b_shaped + 1);
    // 1 + 35 * 2 = 71 is the start of the 36th mark, which has no place in the shaped text, so it
    // maps to the b at 65.
    EXPECT_EQ(shaped.shaping_offset(1 + 35 * 2), b_shaped); // a dropped mark
    EXPECT_EQ(shaped.shaping_offset(1000), shaped.text.size());
}

TEST(ShapingText, LongRunsAreSplitBetweenClustersOnly) {
    EXPECT_TRUE(tl::unbroken_run_splits(repeat("word ", 1000)).empty());
    EXPECT_EQ(tl::unbroken_run_splits(repeat("a", 600)), (std::vector<std::size_t>{256, 512}));
    // The split moves past the marks of the 256th letter.
    const std::string marked = repeat("a", 255) + "e" + acute + acute + repeat("a", 10);
    // The 256 letters take 256 bytes and the two marks 2 * 2 more, so the split is at 260.
    EXPECT_EQ(tl::unbroken_run_splits(marked), (std::vector<std::size_t>{256 + 4}));
    // A blank starts a new run.
    EXPECT_TRUE(tl::unbroken_run_splits(repeat("a", 200) + " " + repeat("a", 200)).empty());
}
