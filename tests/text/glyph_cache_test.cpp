/*
 * Tests the cache of laid-out text lines: when two keys are equal, what lookup, store and prune
 * do, and how the cache stays bounded in bytes. The cache is reached through free functions and
 * outlives a single test, so the tests use key numbers that do not overlap: -1, 0 to 2049, and
 * 100000 upwards. Results are read from the returned pointers and the entry count, and in the
 * first two cache tests also from the log lines that LogCapture collects.
 */
#include "text/glyph_cache.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_log.hpp"

namespace {

using namespace renderer_core;
using glyph_cache::LineKey;
using glyph_cache::SpanKey;
using scene::TextAlign;

scene::SharedString shared(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// The two spans differ in each member, so mixing them up would show. Each call allocates new
// strings, which means that even two unchanged keys are equal only if strings are compared by
// content.
LineKey base_key() {
    LineKey key;
    key.spans = {SpanKey{shared("Hello"), shared("DejaVu Sans"), 16, 400, false},
                 SpanKey{shared("world"), shared("DejaVu Serif"), 12, 700, true}};
    key.wrap_width = 100;
    key.align_width = 50;
    key.align = TextAlign::Center;
    key.font_generation = 1;
    return key;
}

TEST(LineKey, EqualityComparesFloatsByBitsAndStringsByContent) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        void (*change)(LineKey&);
        bool equal;
    };
    // Each entry makes one change to a fresh base key. The size 16.000002f is stored as the float
    // directly after 16 (the step there is about 0.0000019), so a comparison with a tolerance
    // would fail this case.
    const std::vector<Case> cases = {
        {"unchanged", [](LineKey&) {}, true},
        {"same text in another string", [](LineKey& k) { k.spans[0].text = shared("Hello"); }, true},
        {"text", [](LineKey& k) { k.spans[0].text = shared("Hellp"); }, false},
        {"family", [](LineKey& k) { k.spans[1].font_family = shared("DejaVu Sans"); }, false},
        {"size", [](LineKey& k) { k.spans[0].font_size = 16.000002f; }, false},
        {"weight", [](LineKey& k) { k.spans[1].font_weight = 400; }, false},
        {"italic", [](LineKey& k) { k.spans[1].italic = false; }, false},
        {"span count", [](LineKey& k) { k.spans.pop_back(); }, false},
        {"wrap", [](LineKey& k) { k.wrap_width = 101; }, false},
        {"no wrap", [](LineKey& k) { k.wrap_width.reset(); }, false},
        {"alignment width", [](LineKey& k) { k.align_width = 51; }, false},
        {"alignment", [](LineKey& k) { k.align = TextAlign::Justify; }, false},
        {"font set", [](LineKey& k) { k.font_generation = 2; }, false},
    };
    const LineKey reference = base_key();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineKey key = base_key();
        c.change(key);
        EXPECT_EQ(key == reference, c.equal);
        // Hashes are compared only for equal keys: equal keys must hash alike, but different keys
        // may collide.
        if (c.equal) {
            EXPECT_EQ(glyph_cache::LineKeyHash{}(key), glyph_cache::LineKeyHash{}(reference));
        }
    }

    // Comparison by value would turn both results round: 0.0f == -0.0f holds and NaN == NaN does
    // not. A key that is unequal to itself could never be found again in a hash table.
    LineKey zero = base_key(), negative_zero = base_key();
    zero.wrap_width = 0.0f;
    negative_zero.wrap_width = -0.0f;
    EXPECT_FALSE(zero == negative_zero);
    zero.wrap_width = nan;
    negative_zero.wrap_width = nan;
    EXPECT_TRUE(zero == negative_zero) << "a NaN equals the same NaN";
    EXPECT_EQ(glyph_cache::LineKeyHash{}(zero), glyph_cache::LineKeyHash{}(negative_zero));
}

// Collects the cache's log lines while alive.
class LogCapture {
public:
    // Leaves the string empty, so each call returns only what was logged since the one before.
    std::string take() { return std::exchange(lines_, {}); }

private:
    std::string lines_; // outlives the capture
    // The filter silences other log targets, so a test can expect exactly an empty string.
    test_common::CapturedLog capture_{lines_, "off,renderer_core::glyph_cache=trace"};
};

// Keys differ only in their text, and the same number gives an equal key each time, so a test can
// look up an entry without holding on to the key it stored.
LineKey numbered_key(int n) {
    LineKey key;
    key.spans = {SpanKey{shared("prune " + std::to_string(n)), shared("sans-serif"), 16, 400, false}};
    return key;
}

// The width only tells lines apart for a reader; the tests compare pointers.
std::shared_ptr<const glyph_cache::CachedLine> line_of_width(float width) {
    auto line = std::make_shared<glyph_cache::CachedLine>();
    line->width = width;
    return line;
}

TEST(LineCache, LookupStoreAndReplace) {
    LogCapture log;
    const LineKey key = numbered_key(-1);
    EXPECT_EQ(glyph_cache::cache_get(key), nullptr);
    // Taking the log after each step ties the message to that step's call.
    EXPECT_NE(log.take().find("glyph cache miss"), std::string::npos);

    glyph_cache::cache_store(key, line_of_width(1));
    EXPECT_NE(log.take().find("glyph cache store"), std::string::npos);
    // A second thread that built the same line meanwhile replaces the entry.
    const auto replacement = line_of_width(2);
    glyph_cache::cache_store(key, replacement);
    // Compares pointers: the lookup must hand back the very object stored last, not an equal copy.
    EXPECT_EQ(glyph_cache::cache_get(key), replacement);
    EXPECT_NE(log.take().find("glyph cache hit"), std::string::npos);
}

TEST(LineCache, PruneKeepsTheMostRecentlyUsed2048) {
    LogCapture log;
    // Whatever earlier tests stored is older than these and goes first.
    for (int n = 0; n < 2048; ++n)
        glyph_cache::cache_store(numbered_key(n), line_of_width(1));
    glyph_cache::prune_text_cache();
    ASSERT_EQ(glyph_cache::text_cache_size(), 2048u);
    // The first prune may have logged the removal of lines from earlier tests; dropping that text
    // lets the next check expect silence.
    log.take();

    glyph_cache::prune_text_cache();
    EXPECT_EQ(glyph_cache::text_cache_size(), 2048u);
    EXPECT_EQ(log.take(), "") << "2048 lines: nothing to do, nothing logged";

    glyph_cache::cache_store(numbered_key(2048), line_of_width(1));
    glyph_cache::cache_store(numbered_key(2049), line_of_width(1));
    glyph_cache::cache_get(numbered_key(0)); // refreshed: now newer than 1 and 2
    log.take();
    // The cache now holds 2050 lines. With 0 refreshed, the two least recently used are 1 and 2,
    // which gives removed=2 remaining=2048.
    glyph_cache::prune_text_cache();
    EXPECT_EQ(glyph_cache::text_cache_size(), 2048u);
    EXPECT_NE(log.take().find("glyph cache pruned removed=2 remaining=2048"), std::string::npos);
    for (int n : {0, 3, 2047, 2049})
        EXPECT_NE(glyph_cache::cache_get(numbered_key(n)), nullptr) << n;
    for (int n : {1, 2})
        EXPECT_EQ(glyph_cache::cache_get(numbered_key(n)), nullptr) << n;
}

TEST(LineCache, BoundedInBytesWithinAJob) {
    // Lines of 1 MiB each, far more than the bound holds, as text that changes on every frame makes them:
    // the least recently used go as lines are stored, a line still in use stays whole with its user, and
    // the recently used ones stay cached.
    constexpr std::size_t line_bytes = 1u << 20;
    const auto big_line = [] {
        auto line = std::make_shared<glyph_cache::CachedLine>();
        // The size is set through the glyph array, as many whole glyphs as fit in 1 MiB.
        line->glyphs.resize(line_bytes / sizeof(glyph_cache::CachedGlyph));
        return line;
    };
    const auto held = big_line();
    glyph_cache::cache_store(numbered_key(100000), held);
    // Four times as many lines as the byte bound holds, so storing alone has to evict: this test
    // never calls prune_text_cache.
    const std::size_t lines = 4 * glyph_cache::max_text_cache_bytes / line_bytes;
    for (std::size_t n = 1; n <= lines; ++n) {
        glyph_cache::cache_store(numbered_key(100000 + static_cast<int>(n)), big_line());
        glyph_cache::cache_get(numbered_key(100001)); // kept in use
        // The size counts entries, not bytes. The extra 2048 leaves room for the small lines of
        // earlier tests.
        ASSERT_LE(glyph_cache::text_cache_size(), glyph_cache::max_text_cache_bytes / line_bytes + 2048) << n;
    }
    EXPECT_EQ(glyph_cache::cache_get(numbered_key(100000)), nullptr);
    // Eviction gives up only the cache's own reference; the line lives on through `held`.
    EXPECT_EQ(held->glyphs.size(), line_bytes / sizeof(glyph_cache::CachedGlyph));
    EXPECT_NE(glyph_cache::cache_get(numbered_key(100001)), nullptr);
    EXPECT_NE(glyph_cache::cache_get(numbered_key(100000 + static_cast<int>(lines))), nullptr);
    int big_lines_cached = 0;
    for (std::size_t n = 0; n <= lines; ++n)
        big_lines_cached += glyph_cache::cache_get(numbered_key(100000 + static_cast<int>(n))) != nullptr;
    EXPECT_LE(big_lines_cached, static_cast<int>(glyph_cache::max_text_cache_bytes / line_bytes));
    // The lower bound catches a cache that keeps within its limit by throwing away far more than
    // it needs to.
    EXPECT_GE(big_lines_cached, static_cast<int>(glyph_cache::max_text_cache_bytes / line_bytes / 2));
}

} // namespace
