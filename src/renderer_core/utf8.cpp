/*
 * Decodes UTF-8 one character at a time; validation and trimming both step through the text by the
 * lengths that decode returns.
 */
#include "renderer_core/utf8.hpp"

namespace renderer_core::utf8 {

Decoded decode(std::string_view text, std::size_t at) {
    constexpr Decoded malformed{1, 0xFFFD, false};
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return {1, lead, true};
    // Zero marks bytes that cannot start a character: continuation bytes and 0xF8 upwards.
    std::size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size())
        return malformed;
    // The mask keeps the lead's payload bits. For E2 82 AC it leaves 2, and the loop makes that
    // 0x82, then 0x20AC.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80)
            return malformed;
        c = (c << 6) | (byte(at + k) & 0x3F);
    }
    // Indexed by length, to reject overlong forms: C0 80 decodes to 0, below 0x80.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return malformed;
    return {length, c, true};
}

bool is_valid(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        Decoded d = decode(text, at);
        if (!d.valid)
            return false;
        at += d.length;
    }
    return true;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        Decoded d = decode(text, start);
        // Malformed bytes decode to U+FFFD, which is not a space, so they are kept.
        if (!is_space(d.code_point))
            break;
        start += d.length;
    }
    // Moves past each non-space character, so inner spaces stay and all-space text gives an empty
    // view.
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        Decoded d = decode(text, at);
        at += d.length;
        if (!is_space(d.code_point))
            end = at;
    }
    return text.substr(start, end - start);
}

} // namespace renderer_core::utf8
