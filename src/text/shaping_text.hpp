#pragma once
// What of a line's text is handed to shaping and line breaking. Pango and HarfBuzz spend time that grows
// faster than the text in a few shapes of it (many paragraphs in one layout, a long word broken across
// lines, a character carrying thousands of marks) and cannot be stopped once called, so the text is
// bounded first: marks beyond a limit in one cluster are dropped, text beyond what one layout may cost is
// cut, and long unbroken runs are shaped in pieces. Each cut is logged once as a warning naming the limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace renderer_core::text_layout {

// Marks (and other characters that join the one before them) kept after one character.
inline constexpr std::size_t max_cluster_marks = 32;
// Bytes of text laid out at once.
inline constexpr std::size_t max_layout_bytes = std::size_t{1} << 20;
// Paragraphs times bytes of one layout: each paragraph costs the layout library time in proportion to the
// whole text (about a second at this figure).
inline constexpr std::uint64_t max_layout_work = std::uint64_t{1} << 27;
// Characters of a run without spaces that a wrapped layout shapes as one piece: breaking a run across
// lines shapes the rest of it again for each line.
inline constexpr std::size_t max_unbroken_run = 256;

struct ShapingText {
    std::string text; // what shaping is given
    // (offset in `text`, offset in the original) wherever the two stop running in step: the start, and
    // after each dropped stretch. Increasing in both.
    std::vector<std::pair<std::size_t, std::size_t>> steps{{0, 0}};

    // The original offset of a byte of `text`.
    std::size_t original_offset(std::size_t offset) const;
    // The offset in `text` of an original byte: a dropped byte maps to where its stretch was, a byte past
    // the cut to the end.
    std::size_t shaping_offset(std::size_t original) const;
};

// The text bounded as described above (valid UTF-8 in, valid UTF-8 out).
ShapingText shaping_text(std::string_view text);

// Offsets inside runs without blanks of more than max_unbroken_run characters, every max_unbroken_run
// characters (moved forward past marks, so no cluster is split), where a wrapped layout starts a new piece.
std::vector<std::size_t> unbroken_run_splits(std::string_view text);

} // namespace renderer_core::text_layout
