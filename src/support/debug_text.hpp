#pragma once
// Debug texts of plain values, the single-line form that error messages embed: numbers as the shortest
// decimal that reads back as the same value (3.0, 0.5, 1e-5, 1e16, NaN, inf), texts quoted and escaped.

#include <string>
#include <string_view>

namespace support::debug_text {

// Fixed notation with at least one digit after the point when 1e-4 <= |v| < 1e16 (or v is zero),
// otherwise the exponent form 1.5e16 / 2.5e-7 (no plus sign, no leading zeros).
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);

// Between double quotes; \" \\ \t \r \n \0, other control characters as \u{hex}.
void append_quoted(std::string& out, std::string_view text);

} // namespace support::debug_text
