/*
 * Checks how a worker count given as text is parsed, and that text the parser refuses falls back
 * to the number of usable processors.
 */
#include "support/workers.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(WorkerCount, PlainPositiveDigitsOnly) {
    struct Case {
        const char* text;
        std::optional<std::size_t> count;
    };
    // Leading zeros are accepted but a value of zero is not. The largest count is SIZE_MAX; one
    // more, 18446744073709551616, must be refused and not wrap round to 0.
    const Case cases[] = {
        {"4", 4},
        {"1", 1},
        {"007", 7},
        {"18446744073709551615", SIZE_MAX},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"+4", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"4\n", std::nullopt},
        {"0x10", std::nullopt},
        {"4.0", std::nullopt},
        {"1e3", std::nullopt},
        {"four", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"\xd9\xa4", std::nullopt}, // ARABIC-INDIC DIGIT FOUR
    };
    const std::size_t processors = support::usable_processors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        EXPECT_EQ(support::parse_worker_count(c.text), c.count);
        // An accepted count is returned as it is, even above the number of processors.
        EXPECT_EQ(support::worker_count_or_processors(c.text), c.count.value_or(processors));
    }
}

} // namespace
