/*
 * Bounds the text that one layout is given and translates byte offsets between the bounded text
 * and the original. shaping_text reads its input once, character by character, and records a step
 * after each dropped stretch; original_offset and shaping_offset search those steps in the two
 * directions. unbroken_run_splits changes nothing in its text and returns offsets at which the
 * caller may start a new piece.
 */
#include "text/shaping_text.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <glib.h>

#include "support/log.hpp"

namespace renderer_core::text_layout {

namespace {

constexpr std::string_view log_target = "renderer_core::text_layout";

// Characters that shaping attaches to the one before: marks, joiners and other zero-width characters.
bool joins_previous(gunichar c) {
    return g_unichar_ismark(c) || g_unichar_iszerowidth(c);
}

bool ends_paragraph(gunichar c) {
    return c == '\n' || c == '\r' || c == 0x2029;
}

} // namespace

std::size_t ShapingText::original_offset(std::size_t offset) const {
    // Finds the last step at or before the offset. With steps (0, 0) and (40, 50), offset 45
    // belongs to the second step and gives 50 + 5 = 55.
    auto step = std::ranges::upper_bound(steps, offset, {}, &std::pair<std::size_t, std::size_t>::first);
    --step; // the first step is (0, 0)
    return step->second + (offset - step->first);
}

std::size_t ShapingText::shaping_offset(std::size_t original) const {
    const auto next =
        std::ranges::upper_bound(steps, original, {}, &std::pair<std::size_t, std::size_t>::second);
    const auto step = std::prev(next); // the first step is (0, 0)
    // With steps (0, 0) and (40, 50), original byte 45 was dropped: it gives 45 from the first
    // step, and the next step's start brings it back to 40.
    std::size_t offset = step->first + (original - step->second);
    if (next != steps.end())
        offset = std::min(offset, next->first); // a dropped byte
    return std::min(offset, text.size());
}

ShapingText shaping_text(std::string_view text) {
    ShapingText out;
    out.text.reserve(std::min(text.size(), max_layout_bytes));
    std::size_t marks = 0;
    std::size_t dropped_marks = 0;
    std::uint64_t paragraphs = 1;
    bool cut = false;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p < end;) {
        const gunichar c = g_utf8_get_char(p);
        const char* next = g_utf8_next_char(p);
        const std::size_t length = static_cast<std::size_t>(next - p);
        marks = joins_previous(c) ? marks + 1 : 0;
        if (marks > max_cluster_marks) {
            ++dropped_marks;
            // Nothing was kept since the last step, so this mark extends the same dropped stretch.
            // A second step at the same offset would break the strict order of the steps.
            if (out.steps.back().first == out.text.size())
                out.steps.back().second = static_cast<std::size_t>(next - begin);
            else
                out.steps.emplace_back(out.text.size(), static_cast<std::size_t>(next - begin));
            p = next;
            continue;
        }
        paragraphs += ends_paragraph(c);
        const std::uint64_t bytes = out.text.size() + length;
        // Tested before appending, so the cut falls between characters. At the full 1 MiB, 128
        // paragraphs still fit, as 128 * 2^20 is exactly 2^27.
        if (bytes > max_layout_bytes || paragraphs * bytes > max_layout_work) {
            cut = true;
            break;
        }
        out.text.append(p, length);
        p = next;
    }
    if (dropped_marks > 0) {
        PW_LOG_WARN(log_target, fmt::format("text: {} marks dropped beyond the limit of {} on one character",
                                            dropped_marks, max_cluster_marks));
    }
    if (cut) {
        PW_LOG_WARN(log_target,
                    fmt::format("text cut after {} bytes: one layout is limited to {} bytes and to "
                                "{} paragraphs times bytes",
                                out.text.size(), max_layout_bytes, max_layout_work));
    }
    return out;
}

std::vector<std::size_t> unbroken_run_splits(std::string_view text) {
    std::vector<std::size_t> splits;
    std::size_t run = 0;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p < end; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_isspace(c)) {
            run = 0;
            continue;
        }
        // A run of 600 letters is split before its letters 256 and 512, counted from 0; a mark at
        // such a place moves the split to the next character that does not join.
        if (run >= max_unbroken_run && !joins_previous(c)) {
            splits.push_back(static_cast<std::size_t>(p - begin));
            run = 0;
        }
        ++run;
    }
    return splits;
}

} // namespace renderer_core::text_layout
