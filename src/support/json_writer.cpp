/*
 * Turns values and structure calls into compact JSON text appended to the caller's string. A
 * single flag, updated by the calls that open, close or write something, decides whether a comma
 * comes first. Floats go through to_chars for their digits and are then laid out again in fixed or
 * exponent form. Nesting is not checked, so the caller must pair begin and end calls and give a
 * key before each member's value.
 */
#include "support/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace support::json {

namespace {

// `scientific` is to_chars' shortest scientific form, "-1.2345e-07": sign, digits with a point after the
// first, exponent with at least two digits.
void layout_decimal(std::string& out, std::string_view scientific, int fixed_min, int fixed_max) {
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const auto e_at = scientific.find('e');
    int exponent = 0;
    const char* exponent_text = scientific.data() + e_at + 1;
    // std::from_chars does not accept a leading plus sign.
    if (*exponent_text == '+')
        ++exponent_text;
    std::from_chars(exponent_text, scientific.data() + scientific.size(), exponent);
    // A double needs at most 17 significant digits to round-trip, so 32 places are enough.
    char digits[32];
    std::size_t count = 0;
    for (char c : scientific.substr(0, e_at))
        if (c != '.')
            digits[count++] = c;
    const std::string_view all(digits, count);

    // With limits -5..15, 1.5e-07 has exponent -7 and digits 15, giving 1.5e-7. A single digit
    // gets no point, as in 1e+16.
    if (exponent < fixed_min || exponent > fixed_max) {
        out += all[0];
        if (count > 1) {
            out += '.';
            out += all.substr(1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        char buffer[8];
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, std::abs(exponent)).ptr);
        return;
    }
    // The zeros after the point number one less than the exponent's size: 1.5e-05 gives four
    // zeros, then 15, so 0.000015.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += all;
        return;
    }
    // Digits before the point: 1.5e+03 needs 4, so 15 is padded to 1500.0, while 1.2345e+02 needs
    // 3 and splits into 123.45. Zero arrives as 0e+00 and becomes 0.0.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
        out += all;
        out.append(whole - count, '0');
        out += ".0";
    } else {
        out += all.substr(0, whole);
        out += '.';
        out += all.substr(whole);
    }
}

// Keeps the value in its own type, because shortest digits depend on it: 0.1f gives 0.1, but
// widened to double it would give 0.10000000149011612.
template <class Float> void append_float(std::string& out, Float value, int fixed_min, int fixed_max) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    layout_decimal(out, std::string_view(buffer, result.ptr), fixed_min, fixed_max);
}

} // namespace

void append_decimal(std::string& out, double value, int fixed_min, int fixed_max) {
    append_float(out, value, fixed_min, fixed_max);
}

void append_decimal(std::string& out, float value, int fixed_min, int fixed_max) {
    append_float(out, value, fixed_min, fixed_max);
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Start of the bytes not yet copied. They are appended in one piece when an escape interrupts
    // them, and once more after the loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes of multi-byte UTF-8 characters would be negative and be
        // taken for control characters without this cast.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

void Writer::separate() {
    if (need_comma_)
        out_ += ',';
}

void Writer::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
}

// One flag serves all levels: a closed container is itself a completed value of the level around
// it, so the next item there needs a comma, whether or not the container was empty.
void Writer::end_object() {
    out_ += '}';
    need_comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
}

void Writer::end_array() {
    out_ += ']';
    need_comma_ = true;
}

void Writer::key(std::string_view name) {
    separate();
    append_string(out_, name);
    out_ += ':';
    // Cleared so that the member's value follows the colon without a comma.
    need_comma_ = false;
}

void Writer::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
}

void Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    need_comma_ = true;
}

void Writer::u64(std::uint64_t value) {
    separate();
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    need_comma_ = true;
}

void Writer::i64(std::int64_t value) {
    separate();
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    need_comma_ = true;
}

void Writer::f64(double value) {
    // Tested before `separate`, since `null` writes its own comma and a second one would break the
    // output.
    if (!std::isfinite(value))
        return null();
    separate();
    append_decimal(out_, value, -5, 15);
    need_comma_ = true;
}

void Writer::f32(float value) {
    if (!std::isfinite(value))
        return null();
    separate();
    append_decimal(out_, value, -6, 12);
    need_comma_ = true;
}

void Writer::f32_object(std::initializer_list<std::pair<std::string_view, float>> members) {
    begin_object();
    for (const auto& [name, value] : members) {
        key(name);
        f32(value);
    }
    end_object();
}

void Writer::string(std::string_view text) {
    separate();
    append_string(out_, text);
    need_comma_ = true;
}

void Writer::value(const Value& value) {
    struct Visit {
        Writer& w;
        void operator()(Value::Null) { w.null(); }
        void operator()(bool b) { w.boolean(b); }
        void operator()(std::uint64_t u) { w.u64(u); }
        void operator()(std::int64_t i) { w.i64(i); }
        void operator()(double d) { w.f64(d); }
        void operator()(const std::string& s) { w.string(s); }
        void operator()(const Value::Array& elements) {
            w.begin_array();
            for (const auto& element : elements)
                w.value(element);
            w.end_array();
        }
        // Members are written in stored order with any repeats kept. Nested values recurse through
        // `Writer::value`, so stack use grows with nesting depth.
        void operator()(const Value::Object& members) {
            w.begin_object();
            for (const auto& member : members) {
                w.key(member.key);
                w.value(member.value);
            }
            w.end_object();
        }
    };
    std::visit(Visit{*this}, value.data);
}

} // namespace support::json
