/*
 * Exercises the error chain and the early-return macros through small helpers stacked on each
 * other: parse_digit feeds sum_digits, which feeds check_even, which check_twice calls. A failure
 * at the bottom must reach the top with its message unchanged.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

namespace {

support::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9')
        return support::fail("not a digit: {}", c);
    return c - '0';
}

support::Result<int> sum_digits(std::string_view text) {
    int sum = 0;
    for (char c : text)
        sum += PW_TRY(parse_digit(c));
    return sum;
}

// Fails in two ways: with the message passed up from sum_digits, or with its own. "12" parses and
// sums to 3, giving "odd sum 3"; "1y" never gets as far as the parity test.
support::Status check_even(std::string_view text) {
    int sum = PW_TRY(sum_digits(text));
    if (sum % 2 != 0)
        return support::fail("odd sum {}", sum);
    return {};
}

support::Status check_twice(std::string_view text) {
    PW_CHECK(check_even(text));
    PW_CHECK(check_even(text));
    return {};
}

} // namespace

TEST(Error, ContextChainKeepsCauseAndShowsOutermost) {
    auto error = support::Error("file missing").context("loading project").context("open failed");
    EXPECT_EQ(error.message(), "open failed");
    EXPECT_EQ(error.chain(), (std::vector<std::string>{"file missing", "loading project", "open failed"}));
    EXPECT_EQ(error.full_text(), "open failed: loading project: file missing");
}

TEST(Error, TryPropagatesFirstFailure) {
    EXPECT_EQ(sum_digits("123").value(), 6);
    EXPECT_EQ(sum_digits("1x3").error().message(), "not a digit: x");
    EXPECT_TRUE(check_twice("11").has_value());
    EXPECT_EQ(check_twice("12").error().message(), "odd sum 3");
    EXPECT_EQ(check_twice("1y").error().message(), "not a digit: y");
}
