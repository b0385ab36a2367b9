#pragma once
// Fixed ANSI codes of the start banners and of `init`: always emitted, whatever the terminal or NO_COLOR.

#include <string_view>

namespace server::service {

namespace ansi {
inline constexpr std::string_view reset = "\x1b[0m";
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view magenta = "\x1b[95m";
inline constexpr std::string_view blue = "\x1b[94m";
inline constexpr std::string_view green = "\x1b[92m";
inline constexpr std::string_view yellow = "\x1b[93m";
inline constexpr std::string_view red = "\x1b[91m";
inline constexpr std::string_view grey = "\x1b[90m";
} // namespace ansi

// The first four lines shared by the banners of `init` and `open`.
inline constexpr std::string_view banner_head = "\n"
                                                "  \x1b[1m\x1b[95mPelli\x1b[0m\n"
                                                "  \x1b[1m\x1b[94m   Warp\x1b[0m\n"
                                                "\n";

} // namespace server::service
