/*
 * Formats floating-point numbers by taking their shortest round-trip digits and laying them out
 * again around the decimal point, and escapes strings byte by byte. Both number functions share
 * one template, so the argument's type decides how many digits are needed. Everything is appended:
 * what `out` already holds stays.
 */
#include "support/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace support::debug_text {

namespace {

template <class F> void append_float(std::string& out, F value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    // Reads the sign bit because -0.0 < 0 is false: negative zero comes out as "-0.0". NaN has
    // already returned, so it carries no sign.
    if (std::signbit(value))
        out += '-';
    if (std::isinf(value)) {
        out += "inf";
        return;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    // Scientific to_chars gives the shortest round-trip digits as d[.ddd]e±xx.
    char buffer[64];
    // The sign is already written, hence fabs. The conversion must see the original type: 0.1f
    // gives 1e-01, but widened to double it would give 1.0000000149011612e-01.
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    std::string_view text(buffer, result.ptr);
    // Splits the text into bare digits and an exponent: 1234.5 arrives as 1.2345e+03 and becomes
    // "12345" and 3.
    auto e_pos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_pos))
        if (c != '.')
            digits += c;
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a plus is stepped over.
    std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    exponent);

    if (exponent >= 16 || exponent < -4) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        fmt::format_to(std::back_inserter(out), "e{}", exponent);
    } else if (exponent >= 0) {
        // 1234.5 has four integer digits and splits into "1234" and "5"; 300 has the single digit
        // "3" and is padded to "300.0".
        auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integer_digits) {
            out += digits;
            out.append(integer_digits - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, integer_digits);
            out += '.';
            out.append(digits, integer_digits);
        }
    } else {
        out += "0.";
        // For 0.00025 the digits are "25" and the exponent is -4, which gives three zeros after
        // the point.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
}

} // namespace

void append_f64(std::string& out, double value) {
    append_float(out, value);
}

void append_f32(std::string& out, float value) {
    append_float(out, value);
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
            } else if (byte == 0xc2 && i + 1 < text.size() &&
                       static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                // C1 control characters (U+0080..U+009F) are control characters too.
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                               static_cast<unsigned char>(text[i + 1]));
                ++i;
            } else {
                out += static_cast<char>(byte);
            }
        }
    }
    out += '"';
}

} // namespace support::debug_text
