/*
 * Pins the exact text that the JSON writer appends to a caller's string. Tables of number and
 * string cases go through a fresh writer on an empty string, so one case cannot affect the next,
 * while the last test drives one writer through a whole nested document. Comparison is by text, so
 * a different spelling of the same number fails too.
 */
#include "support/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = support::json;

namespace {

std::string f64_text(double value) {
    std::string out;
    json::Writer(out).f64(value);
    return out;
}

std::string f32_text(float value) {
    std::string out;
    json::Writer(out).f32(value);
    return out;
}

} // namespace

TEST(JsonWriter, DoubleForm) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Neighbouring rows fix where the form changes: 1e-5 and 9999999999999998.0 are written out in
    // full, 9.99e-6 and 1e+16 take an exponent. Whole numbers in full form keep ".0". JSON has no
    // spelling for NaN or infinity, hence null.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {90.0, "90.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1.5e15, "1500000000000000.0"},
        {9.999999999999998e15, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.23e18, "1.23e+18"},
        {1.5e-5, "0.000015"},
        {1e-5, "0.00001"},
        {-1.2345e-5, "-0.000012345"},
        {9.99e-6, "9.99e-6"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f64_text(c.value), c.text);
    }
}

TEST(JsonWriter, FloatForm) {
    struct Case {
        float value;
        std::string_view text;
    };
    // The limits differ from those for double: 1e12f and 1e-6f are written in full, 1e13f and
    // 1e-7f are not. Expecting "0.1" for 0.1f also rules out widening to double first, which would
    // give 0.10000000149011612.
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {-1.5f, "-1.5"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {1e-6f, "0.000001"},
        {1.5e-6f, "0.0000015"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f32_text(c.value), c.text);
    }
}

TEST(JsonWriter, StringEscaping) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    // The control-character row passes its length because a view built from the bare literal would
    // stop at the leading zero byte and be empty. The last row requires 0x7f, multi-byte UTF-8 and
    // the slash to pass through unescaped.
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f é ✓ \xf0\x9f\x98\x80 /", "\"\x7f é ✓ \xf0\x9f\x98\x80 /\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        std::string out;
        json::Writer(out).string(c.text);
        EXPECT_EQ(out, c.written);
    }
}

TEST(JsonWriter, CommasAndNesting) {
    // Starting with text already in the string proves that the writer appends and does not clear.
    std::string out = "prefix:";
    json::Writer w(out);
    w.begin_object();
    w.key("a");
    w.u64(18446744073709551615u);
    w.key("b");
    w.begin_array();
    // The minimum is reached by subtraction because 9223372036854775808 does not fit a signed
    // 64-bit literal.
    w.i64(-9223372036854775807 - 1);
    w.boolean(true);
    w.null();
    w.string("x");
    // Empty containers between other elements check that closing one hands the comma state back to
    // the enclosing array: "[]" , "{}" and 2.0 must each be preceded by a comma.
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.end_object();
    w.f64(2.0);
    w.end_array();
    w.key("c\n");
    w.begin_object();
    w.key("d");
    w.f32(0.5f);
    w.end_object();
    w.key("e");
    w.value(json::Value{json::Value::Array{json::Value{}, json::Value{std::int64_t{-1}}, json::Value{1.0}}});
    w.end_object();
    EXPECT_EQ(out, R"(prefix:{"a":18446744073709551615,"b":[-9223372036854775808,true,null,"x",[],{},2.0],)"
                   R"("c\n":{"d":0.5},"e":[null,-1,1.0]})");
}
