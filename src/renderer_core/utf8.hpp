#pragma once
// Scanning UTF-8 text byte by byte, for the few places that need code points without a text library.

#include <cstddef>
#include <string_view>

namespace renderer_core::utf8 {

struct Decoded {
    std::size_t length;  // bytes consumed, at least 1
    char32_t code_point; // U+FFFD for a malformed sequence, of which one byte is consumed
    bool valid;
};

// The character starting at `text[at]` (at < text.size()). Overlong forms, surrogates and values above
// U+10FFFF are malformed.
Decoded decode(std::string_view text, std::size_t at);

bool is_valid(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_space(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);

} // namespace renderer_core::utf8
