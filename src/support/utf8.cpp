/*
 * Checks, repairs and scans UTF-8 on top of one routine, sequence_length, which judges the bytes
 * at a single position. is_valid stops at the first ill-formed sequence, to_display_text puts one
 * U+FFFD for each ill-formed prefix, and decode turns one sequence into a code point, which
 * trim_space uses to walk the text from the front. Nothing is kept between calls.
 */
#include "support/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace support::utf8 {

namespace {

// The length of the well-formed sequence starting at `i`, or 0 with `bad` set to how many bytes form the
// longest ill-formed prefix there (at least 1), so that each such prefix becomes one replacement character.
std::size_t sequence_length(const unsigned char* bytes, std::size_t size, std::size_t i, std::size_t& bad) {
    const unsigned char lead = bytes[i];
    bad = 1;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // The allowed range of the second byte excludes overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // A continuation byte without a lead, C0 or C1 (overlong whatever follows), or F5 and up:
        // one bad byte by itself.
        return 0;
    }
    // A whole well-formed sequence, the common case, checked without counting the ill-formed prefix.
    if (i + length <= size) {
        const unsigned char second = bytes[i + 1];
        if (second >= low && second <= high && (length < 3 || (bytes[i + 2] & 0xC0) == 0x80) &&
            (length < 4 || (bytes[i + 3] & 0xC0) == 0x80))
            return length;
    }
    // Reached when the sequence is broken or cut off. `bad` grows with each byte that still fits:
    // E2 82 41 ends with 2, so 41 is read afresh as a letter, while E0 80 stays at 1 because 80 is
    // below A0.
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= size)
            return 0;
        const unsigned char byte = bytes[i + k];
        const bool ok = k == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
        if (!ok)
            return 0;
        bad = k + 1;
    }
    return length;
}

} // namespace

bool is_valid(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t bad = 0;
    for (std::size_t i = 0; i < size;) {
        if (bytes[i] < 0x80) {
            // Runs of ASCII, the bulk of most text, go eight bytes at a time.
            ++i;
            // A word with a high bit in it is not consumed: `i` stays at its start, and the outer
            // loop steps over its leading ASCII bytes singly. memcpy makes the read valid at an
            // unaligned address.
            for (std::uint64_t word; i + sizeof word <= size; i += sizeof word) {
                std::memcpy(&word, bytes + i, sizeof word);
                if (word & 0x8080808080808080u)
                    break;
            }
            continue;
        }
        const std::size_t length = sequence_length(bytes, size, i, bad);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string to_display_text(std::string_view text) {
    if (is_valid(text))
        return std::string(text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(bytes, text.size(), i, bad);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

Decoded decode(std::string_view text, std::size_t at) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t bad = 0;
    const std::size_t length = sequence_length(bytes, text.size(), at, bad);
    // `bad` is ignored here, so E2 82 41 gives two U+FFFD before the letter, where to_display_text
    // gives one.
    if (length == 0)
        return {1, 0xFFFD, false};
    // The shift leaves the lead's payload bits: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. E2 82
    // AC starts as 2, becomes 0x82, then 0x20AC.
    char32_t c = bytes[at] & (0x7F >> (length == 1 ? 0 : length));
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (bytes[at + k] & 0x3F);
    return {length, c, true};
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const Decoded d = decode(text, start);
        if (!is_space(d.code_point))
            break;
        start += d.length;
    }
    // `end` moves past each character that is not a space, so inner spaces stay and trailing ones
    // fall away. Malformed bytes decode to U+FFFD, which is no space, and are kept; text of spaces
    // alone gives an empty view.
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        const Decoded d = decode(text, at);
        at += d.length;
        if (!is_space(d.code_point))
            end = at;
    }
    return text.substr(start, end - start);
}

} // namespace support::utf8
