#pragma once
// UTF-8 handling for text that the program takes from outside (arguments, files, paths).

#include <string>
#include <string_view>

namespace support::utf8 {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_valid(std::string_view text);

// `text` with every ill-formed part replaced by U+FFFD, for showing paths in messages.
std::string to_display_text(std::string_view text);

} // namespace support::utf8
