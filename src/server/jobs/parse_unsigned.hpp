#pragma once
// The strict decimal reading of the numbers that the command line and the environment give.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace server::jobs {

// Strict unsigned integer: ASCII decimal digits with an optional leading '+', at most `max`.
// No spaces, no sign other than '+', no base prefixes ("010" is ten, "0x10" is refused).
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

} // namespace server::jobs
