#pragma once
// The text of an SVG file: plain, or gzip-compressed (an svgz file, or compressed bytes under any name),
// inflated within a bound.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace renderer_core::image_cache {

bool is_gzip(std::string_view bytes);
// The text of SVG bytes: the bytes themselves, or their inflated text (kept in `inflated`) when they are
// gzip-compressed. Nothing when they do not inflate.
std::optional<std::string_view> svg_text(const std::string& bytes, std::optional<std::string>& inflated);
// The inflated text of gzip-compressed SVG bytes; nothing when inflating fails or the text would exceed
// `max_svg_text_bytes`.
std::optional<std::string> inflate_gzip(std::string_view bytes);
inline constexpr std::size_t max_svg_text_bytes = std::size_t{256} << 20;

} // namespace renderer_core::image_cache
