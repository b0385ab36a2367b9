#pragma once
// UTF-8 handling for text that the program takes from outside (arguments, files, paths).

#include <cstddef>
#include <string>
#include <string_view>

namespace support::utf8 {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_valid(std::string_view text);

// `text` with every ill-formed part replaced by U+FFFD, for showing paths in messages.
std::string to_display_text(std::string_view text);

struct Decoded {
    std::size_t length;  // bytes consumed, at least 1
    char32_t code_point; // U+FFFD for a malformed sequence, of which one byte is consumed
    bool valid;
};

// The character starting at `text[at]` (at < text.size()), for scanning code points without a text
// library. Malformed as is_valid judges it.
Decoded decode(std::string_view text, std::size_t at);

// Whether the code point has the Unicode White_Space property.
bool is_space(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);

} // namespace support::utf8
