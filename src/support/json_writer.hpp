#pragma once
// Compact streaming JSON writer: tokens go straight into a string, with the commas between values and
// members put in automatically. Numbers use the system's fixed float form (shortest round-trip digits,
// fixed or exponent notation by the exponent's range).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "support/json_value.hpp"

namespace support::json {

// Appends `value` in shortest round-trip digits. Let E be the decimal exponent of the first significant
// digit: for E in fixed_min..fixed_max the number is written in fixed notation with at least one digit
// after the point (1000000000000000.0, 0.000015), otherwise as 1e+16, 1.5e-7. Zero is 0.0, negative zero
// -0.0. Non-finite values are not numbers in JSON: the caller decides (the writer writes null).
void append_decimal(std::string& out, double value, int fixed_min, int fixed_max);
void append_decimal(std::string& out, float value, int fixed_min, int fixed_max);

// Appends `text` as a JSON string: quote and backslash escaped, control characters as \b \t \n \f \r or
// \u00xx, everything else copied.
void append_string(std::string& out, std::string_view text);

class Writer {
public:
    // Appends to `out`, which must outlive the writer.
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next member; its value follows with any value call.
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    // Fixed notation for E in -5..15; non-finite values as null.
    void f64(double value);
    // Fixed notation for E in -6..12; non-finite values as null.
    void f32(float value);
    // An object of f32 members, in the order given.
    void f32_object(std::initializer_list<std::pair<std::string_view, float>> members);
    void string(std::string_view text);
    void value(const Value& value);

private:
    void separate();

    std::string& out_;
    // A value was completed at the current level, so the next value or key needs a comma.
    bool need_comma_ = false;
};

} // namespace support::json
