#pragma once
// Values the rendering takes from the command line and the environment, shared with the command line's
// parser so that nothing below it needs the parser itself.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace server {

// A frame size in pixels, both sides greater than zero.
struct Resolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Resolution&) const = default;
};

// A generic CSS family ("serif", "sans-serif", ...) mapped to an installed font family.
struct FontAlias {
    std::string generic;
    std::string family;
    bool operator==(const FontAlias&) const = default;
};

// Strict unsigned integer: ASCII decimal digits with an optional leading '+', at most `max`.
// No spaces, no sign other than '+', no base prefixes ("010" is ten, "0x10" is refused).
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

} // namespace server
