#include "support/utf8.hpp"

#include <cstddef>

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
        return 0;
    }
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
    std::size_t bad = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(bytes, text.size(), i, bad);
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

} // namespace support::utf8
