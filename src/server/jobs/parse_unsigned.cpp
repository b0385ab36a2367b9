/*
 * Reads decimal text digit by digit, with separate messages for empty text, a wrong character and
 * a too large value.
 */
#include "server/jobs/parse_unsigned.hpp"

namespace server::jobs {

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty())
        return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::unexpected("invalid digit found in string");
        // The limit is tested before multiplying. With max 255 and value 25, digit 5 gives 250 /
        // 10 = 25 and passes, while digit 6 gives 24 and is too large.
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Keep scanning after an overflow: a later non-digit makes the text invalid, not too large.
        if (too_large || value > (max - digit) / 10) {
            too_large = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (too_large)
        return std::unexpected("number too large to fit in target type");
    return value;
}

} // namespace server::jobs
