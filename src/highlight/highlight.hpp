#pragma once
// Code highlighting: foreground colours of the pieces of a text, by syntax and colour theme.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace renderer_core::highlight {

struct Rgba8 {
    std::uint8_t r, g, b, a;
    friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

struct HighlightRange {
    std::uint64_t start; // byte offset into the highlighted text; the range runs to the next start
    Rgba8 color;
    friend bool operator==(const HighlightRange&, const HighlightRange&) = default;
};

struct HighlightResult {
    std::vector<HighlightRange> ranges; // in text order
    std::uint64_t text_len = 0;         // bytes; the last range runs to here
};

// Text past this many bytes, and lines longer than the second figure, are left plain.
inline constexpr std::size_t max_highlight_bytes = std::size_t{1} << 20;
inline constexpr std::size_t max_highlight_line_bytes = std::size_t{1} << 14;

// Highlights `text` with the syntax whose file extension, else whose name, equals `language` ignoring
// ASCII case (plain text when none does), in the theme named exactly `theme` (else "InspiredGitHub").
HighlightResult highlight_text(std::string_view text, std::string_view language, std::string_view theme);

// Builds the syntax definitions and colour themes, once for the process (they never change after), so
// that the first highlighted text does not pay for it; highlight_text builds them on first use otherwise.
void load_highlight_sets();

} // namespace renderer_core::highlight
