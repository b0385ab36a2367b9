#pragma once
// UTF-8 handling for text that the program takes from outside (arguments, files, paths).

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace server {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed part replaced by U+FFFD, for showing paths in messages.
std::string to_display_text(std::string_view text);

// The whole file as text. Errors: the system's message, or "stream did not contain valid UTF-8".
support::Result<std::string> read_text_file(const std::filesystem::path& path);

} // namespace server
