/*
 * Checks a streaming JSON reader against tables of texts and the exact outcome of each, error
 * positions included. Most tests open a reader over a text, let a decoder consume one value, then
 * demand the end of the text and compare the resulting `ok` or message. The decoders for records,
 * sequences and maps are callbacks that pull their values from the same reader, so each has to
 * consume the value it is called for. Further tests buffer a value and decode it from the buffer,
 * where errors in the content carry the position after it instead of their own.
 */
#include "support/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "support/json_writer.hpp"

namespace json = support::json;

namespace {

// Runs `decode` over `text` and then requires the end of the text: "ok" or the error message.
template <class Decode> std::string run(std::string_view text, Decode&& decode) {
    json::Reader reader(text);
    support::Status status = decode(reader);
    // The end is asked for only after a success, so a decoder's own error is the one reported.
    // `1x` reads 1 and then fails here, with trailing characters at column 2.
    if (status)
        status = reader.finish();
    return status ? "ok" : status.error().message();
}

// The status of a result, its value dropped.
template <class T> support::Status drop(support::Result<T> result) {
    // The error is handed over as it is, so its message and position survive the change of result
    // type.
    if (!result)
        return std::unexpected(std::move(result).error());
    return {};
}

// Builds the complete value before dropping it, so numbers are converted and may be out of range;
// skip() does not go that far.
support::Status any_value(json::Reader& r) {
    return drop(r.read_value());
}

std::string write(const json::Value& value) {
    std::string out;
    json::Writer(out).value(value);
    return out;
}

// `levels` nested arrays between `before` and `after`.
std::string nested(int levels, std::string_view before = "", std::string_view after = "") {
    // The count leaves out any brackets in the text around: nested(127, "[", "]") is 128 levels
    // deep. The level count must not be negative, as it is converted to an unsigned size.
    std::string text(before);
    text.append(levels, '[');
    text.append(levels, ']');
    text += after;
    return text;
}

// A small record: name and count required, flag and tags optional.
struct Item {
    std::string name;
    std::uint32_t count = 0;
    bool flag = false;
    std::vector<std::string> tags;
};

const json::RecordShape& item_shape(json::UnknownKeys unknown) {
    // The order of the keys is a contract. It sets the index that read_item switches on, the
    // position of each value in the array form, the order in which missing keys are looked for and
    // the order in which error messages list them. Both shapes are static, so the returned
    // reference stays valid.
    static const json::RecordShape skip("struct Item", {"name", "count", "flag", "tags"}, {"name", "count"});
    static const json::RecordShape refuse("struct Item", {"name", "count", "flag", "tags"}, {"name", "count"},
                                          json::UnknownKeys::Refuse);
    return unknown == json::UnknownKeys::Skip ? skip : refuse;
}

// Without a second argument unknown keys are skipped. The item is returned only when the whole
// record was read; an error drops the part already filled.
support::Result<Item> read_item(json::Reader& r, json::UnknownKeys unknown = json::UnknownKeys::Skip) {
    Item item;
    PW_CHECK(json::read_record(r, item_shape(unknown), [&](std::size_t field) -> support::Status {
        // The index is the key's place in item_shape, whichever form the text has: in `["a",2]`
        // the 2 arrives as field 1, and in `{"count":2,"name":"a"}` it does so before field 0.
        // Each case consumes one value, so that the reader stands behind it when the callback
        // returns.
        switch (field) {
        case 0:
            item.name = std::string(PW_TRY(r.read_string()));
            return {};
        case 1:
            item.count = PW_TRY(json::read_u32(r));
            return {};
        case 2:
            item.flag = PW_TRY(r.read_bool());
            return {};
        // Stands for field 3, tags. A fifth key added to the shape would land here too unless it
        // gets a case of its own.
        default:
            return json::read_sequence(r, [&]() -> support::Status {
                item.tags.emplace_back(PW_TRY(r.read_string()));
                return {};
            });
        }
    }));
    return item;
}

// An internally tagged enum in the manner of a group layout.
constexpr std::string_view layout_variants[] = {"center", "column"};

// Works in two passes, because the tag may come after other keys: the first consumes the whole
// value from r, finds the variant and buffers the rest, and the second decodes that rest according
// to the variant.
support::Result<std::string> read_layout(json::Reader& r) {
    auto tagged =
        PW_TRY(json::read_internally_tagged(r, "kind", layout_variants, "internally tagged enum Layout"));
    // Passing r gives errors in the buffered content the place r has reached, which is the end of
    // the tagged value. For `{"kind":"column","gap":1}` the missing `align` is reported at column
    // 25, the closing brace.
    json::Reader content(tagged.content, r);
    // The variant is an index into layout_variants, so 0 is `center`. Its content is not decoded,
    // which is why `"gap":"anything"` passes there.
    if (tagged.variant == 0)
        return "center";
    // All three keys are required, so a success has set each variable below and their starting
    // values do not show in the result. In the array form the positions count from the element
    // after the tag.
    static const json::RecordShape column("struct variant Layout::Column", {"gap", "align", "reserve"},
                                          {"gap", "align", "reserve"});
    double gap = 0, align = 0;
    bool reserve = false;
    // Reads from content and not from r, which already stands behind the whole value.
    PW_CHECK(json::read_record(content, column, [&](std::size_t field) -> support::Status {
        if (field == 0)
            gap = PW_TRY(json::read_f64(content));
        if (field == 1)
            align = PW_TRY(json::read_f64(content));
        if (field == 2)
            reserve = PW_TRY(content.read_bool());
        return {};
    }));
    return fmt::format("column {} {} {}", gap, align, reserve);
}

} // namespace

// The recursion cases pin the limit at 127 open containers. nested(127) passes, and one more array
// around it fails at the 128th bracket. Objects count as well: `[{"a":` opens two levels in six
// bytes, so the 126th bracket after it is the 128th level, at column 6 + 126 = 132.
TEST(JsonReader, SyntaxErrorsPointAtTheOffendingByte) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"1x", "trailing characters at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[[]", "EOF while parsing a list at line 1 column 3"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"[,1]", "expected value at line 1 column 2"},
        {"x", "expected value at line 1 column 1"},
        {"\f1", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nulL", "expected ident at line 1 column 4"},
        {"[-]", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e999]", "number out of range at line 1 column 9"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"[\"ok\", \"\xc3\x28\"]", "invalid unicode code point at line 1 column 11"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"{\n  \"a\": [1,]\n}", "trailing comma at line 2 column 11"},
        // Keys too long for a string's inline buffer, before values that fail: the leak checker fails the
        // test program when a failed read leaves a key or a member behind.
        {"{\"a key longer than sixteen bytes\": [1, tru]}", "expected ident at line 1 column 44"},
        {"{\"first key of the object\": \"a value too long to fit inline\", \"second key of the object\": x}",
         "expected value at line 1 column 91"},
        {"\r\n\r\n  x", "expected value at line 3 column 3"},
        {nested(127), "ok"},
        {nested(127, "[", "]"), "recursion limit exceeded at line 1 column 128"},
        {nested(126, "[{\"a\":", "}]"), "recursion limit exceeded at line 1 column 132"},
        {" \t\r\n{\"a\" : [ 1 , -2.5e3 , \"x\" , true , false , null , { } , [ ] ] } \n", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run(c.text, any_value), c.message);
    }
}

// A skipped value has to meet the same rules of form as one that is kept, with the same messages
// and positions. A fault in an ignored part of a text therefore still fails the read.
TEST(JsonReader, SkippingChecksSyntaxDepthAndEncoding) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"[1, {\"a\": [true, null, \"\\u00e9\"]}, -0.5e-3]", "ok"},
        {"[1e400]", "ok"}, // skipped numbers are only checked for their form
        {"[1, tru]", "expected ident at line 1 column 8"},
        {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
        {nested(127), "ok"},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run(c.text, [](json::Reader& r) { return r.skip(); }), c.message);
    }
}

TEST(JsonReader, NumbersKeepTheirKind) {
    struct Case {
        std::string_view text;
        // Holds the expected alternative as well as the value: unsigned integer, signed integer or
        // double.
        json::Number number;
    };
    // An integer without a sign stays unsigned up to 18446744073709551615, and a negative one
    // stays signed down to -9223372036854775808; one step beyond either becomes a double. So does
    // `-0`, since an integer cannot hold its sign, and whatever has a fraction or an exponent.
    // 9007199254740993 is 2^53 + 1: exact as an integer, but with `.0` it lies between two doubles
    // and becomes 9007199254740992. A number too small for a double becomes zero and keeps its
    // sign.
    const Case cases[] = {
        {"0", std::uint64_t{0}},
        {"18446744073709551615", std::uint64_t{18446744073709551615u}},
        {"18446744073709551616", 18446744073709551616.0},
        {"-1", std::int64_t{-1}},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", -9223372036854775809.0},
        {"-0", -0.0},
        {"1.0", 1.0},
        {"2.5E-3", 0.0025},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.1", 0.1},
        // Halfway between two doubles: rounds to even.
        {"9007199254740993", std::uint64_t{9007199254740993}},
        {"9007199254740993.0", 9007199254740992.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json::Reader reader(c.text);
        auto number = reader.read_number("a number");
        ASSERT_TRUE(number) << number.error().message();
        // The kind is checked first, because the std::get below throws when the variant holds
        // another alternative.
        ASSERT_EQ(number->index(), c.number.index());
        // 0.0 and -0.0 compare equal, so the last comparison alone would not notice a lost sign in
        // `-0` or `-1e-400`.
        if (const auto* d = std::get_if<double>(&c.number)) {
            EXPECT_EQ(std::signbit(std::get<double>(*number)), std::signbit(*d));
        }
        EXPECT_EQ(*number, c.number);
    }
}

TEST(JsonReader, StringsUnescape) {
    // In a raw string the backslashes reach the reader as written. The pair D83D DE00 joins into
    // one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is the four bytes f0 9f 98
    // 80 in UTF-8.
    json::Reader reader(R"(["a\"b\\c\/\b\f\n\r\t", "\u00e9\uD83D\uDE00x", "plain é"])");
    std::vector<std::string> texts;
    ASSERT_TRUE(json::read_sequence(reader, [&]() -> support::Status {
        texts.emplace_back(PW_TRY(reader.read_string()));
        return {};
    }));
    EXPECT_EQ(texts,
              (std::vector<std::string>{"a\"b\\c/\b\f\n\r\t", "\xc3\xa9\xf0\x9f\x98\x80x", "plain é"}));
}

// A scalar of the wrong type is read first and reported at its last byte, so two spaces and `1.5`
// give column 5. An integer outside the range is an invalid value, and another kind is an invalid
// type. That is why 18446744073709551616 is an invalid type for u64: it was already read as a
// double, and the message shows it as one.
TEST(JsonReader, TypeErrorsDescribeTheValueAndFollowIt) {
    struct Case {
        // Selects the decoder from the map below.
        std::string_view name;
        std::string_view text;
        std::string message;
    };
    // Puts the scalar reader inside a list, to show where an element's error is placed and that
    // reading stops at the first one.
    auto u32s = [](json::Reader& r) {
        return json::read_sequence(r, [&]() -> support::Status { return drop(json::read_u32(r)); });
    };
    auto decoders = std::map<std::string_view, std::function<support::Status(json::Reader&)>>{
        {"u32", [](json::Reader& r) { return drop(json::read_u32(r)); }},
        {"u64", [](json::Reader& r) { return drop(json::read_u64(r)); }},
        {"i64", [](json::Reader& r) { return drop(json::read_i64(r)); }},
        {"f64", [](json::Reader& r) { return drop(json::read_f64(r)); }},
        {"bool", [](json::Reader& r) { return drop(r.read_bool()); }},
        {"string", [](json::Reader& r) { return drop(r.read_string()); }},
        {"u32s", u32s},
    };
    const Case cases[] = {
        {"u32", "true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
        {"u32", "null", "invalid type: null, expected u32 at line 1 column 4"},
        {"u32", "  1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 5"},
        {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"u32", "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"u32", "-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
        {"u32", "\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected u32 at line 1 column 6"},
        {"u32", "4294967295", "ok"},
        {"u64", "18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
        {"u64", "-5", "invalid value: integer `-5`, expected u64 at line 1 column 2"},
        {"i64", "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"i64", "-9223372036854775808", "ok"},
        {"f64", "\"x\"", "invalid type: string \"x\", expected f64 at line 1 column 3"},
        {"f64", "1e20", "ok"},
        {"bool", "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"bool", "1e20",
         "invalid type: floating point `100000000000000000000.0`, expected a boolean at line 1 column 4"},
        {"bool", "1e-7", "invalid type: floating point `0.0000001`, expected a boolean at line 1 column 4"},
        {"bool", "[]", "invalid type: sequence, expected a boolean at line 1 column 0"},
        {"bool", "\"a\\n\\t\\r\\u001f\\u0000\\u007f\\u0085\\\\ é\"",
         "invalid type: string \"a\\n\\t\\r\\u{1f}\\0\\u{7f}\\u{85}\\\\ é\", expected a boolean at line 1 "
         "column 38"},
        {"string", "{}", "invalid type: map, expected a string at line 1 column 0"},
        {"string", "truE", "expected ident at line 1 column 4"},
        // A container where a scalar belongs: reported before its bracket, which is not read.
        {"u32s", "[1, {\"a\":1}]", "invalid type: map, expected u32 at line 1 column 4"},
        {"u32s", "[1,[2]]", "invalid type: sequence, expected u32 at line 1 column 3"},
        {"u32s", "[1,\n[2]]", "invalid type: sequence, expected u32 at line 2 column 0"},
        {"u32s", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
        // The first fault in text order wins over a later syntax error.
        {"u32s", "[true, 1,", "invalid type: boolean `true`, expected u32 at line 1 column 5"},
        {"u32s", "[1, 2] [", "trailing characters at line 1 column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // at() throws for a name that is not in the map, so a mistyped case fails instead of
        // calling an empty function.
        EXPECT_EQ(run(c.text, decoders.at(c.name)), c.message);
    }
}

TEST(JsonReader, RecordsInObjectAndArrayForm) {
    struct Case {
        std::string_view text;
        std::string message;
        // Cases that leave this out skip unknown keys; the two that refuse them name it.
        json::UnknownKeys unknown = json::UnknownKeys::Skip;
    };
    // Checks on a key come before its value: in `{"count":1,"count" 2}` the repeated key is
    // reported at its closing quote, column 18, and the absent colon is not reached. Missing keys
    // are known only at the closing brace, and `{}` names just the first. An array may stop once
    // the required fields are there, so `["a",2]` passes, yet the message for `["a"]` speaks of
    // all 4 elements. A fifth element counts as trailing characters.
    const Case cases[] = {
        {R"({"name":"a","count":2})", "ok"},
        {R"({"count":2,"tags":["x"],"flag":true,"name":"a"})", "ok"},
        {R"({"zzz":[1,{"q":null}],"name":"a","count":1,"other":"\u00e9"})", "ok"},
        {R"(["a",2])", "ok"},
        {R"(["a",2,true,["x","y"]])", "ok"},
        {R"({"count":1})", "missing field `name` at line 1 column 11"},
        {R"({})", "missing field `name` at line 1 column 2"},
        {"{\"flag\":true}\n", "missing field `name` at line 1 column 13"},
        {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
        {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18"},
        {R"({"count":1,"count" 2})", "duplicate field `count` at line 1 column 18"},
        {R"(["a"])", "invalid length 1, expected struct Item with 4 elements at line 1 column 5"},
        {R"([ ])", "invalid length 0, expected struct Item with 4 elements at line 1 column 3"},
        {R"(["a",2,true,[],5])", "trailing characters at line 1 column 16"},
        {R"(["a",2,true,[],])", "trailing comma at line 1 column 16"},
        {R"(5)", "invalid type: integer `5`, expected struct Item at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
        {R"({"name":"a","count":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 23"},
        {R"({"count":true,"name":)", "invalid type: boolean `true`, expected u32 at line 1 column 13"},
        {R"({"name":"a","tags":"x","count":1)",
         "invalid type: string \"x\", expected a sequence at line 1 column 22"},
        {R"({"name":"a","count":1,"nme":1})", "ok"},
        {R"({"name":"a","count":1,"nme":1})",
         "unknown field `nme`, expected one of `name`, `count`, `flag`, `tags` at line 1 column 27",
         json::UnknownKeys::Refuse},
        {R"({"name":"a","count":1,"nme":})",
         "unknown field `nme`, expected one of `name`, `count`, `flag`, `tags` at line 1 column 27",
         json::UnknownKeys::Refuse},
        {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run(c.text, [&](json::Reader& r) { return drop(read_item(r, c.unknown)); }), c.message);
    }

    // The table above sees only `ok` or a message, so this part checks that the values end up in
    // the right members.
    json::Reader reader(R"(["a", 7, true, ["x"]])");
    const auto item = read_item(reader);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, "a");
    EXPECT_EQ(item->count, 7u);
    EXPECT_TRUE(item->flag);
    EXPECT_EQ(item->tags, std::vector<std::string>{"x"});
}

TEST(JsonReader, TuplesMapsOptionalsAndEnums) {
    struct Case {
        std::string_view text;
        std::string message;
    };
    // A tuple needs its exact length. Too few elements are reported at the closing bracket, while
    // a surplus one is reported as trailing characters where it begins: column 8 in `[1,2,3,4]`.
    auto triple = [](json::Reader& r) {
        return json::read_tuple(r, 3, [&](std::size_t) { return drop(json::read_u32(r)); });
    };
    const Case tuples[] = {
        {"[1,2,3]", "ok"},
        {"[1,2]", "invalid length 2, expected a tuple of size 3 at line 1 column 5"},
        {"[1,2,3,4]", "trailing characters at line 1 column 8"},
        {"7", "invalid type: integer `7`, expected a tuple of size 3 at line 1 column 1"},
    };
    for (const auto& c : tuples) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run(c.text, triple), c.message);
    }

    constexpr std::string_view kinds[] = {"group", "rect", "ellipse"};
    // Accepts the bare name or an object with the name as its single key and null as its value. A
    // second key is refused, and so is a value other than null.
    auto unit_variant = [&](json::Reader& r) { return drop(r.read_unit_variant(kinds)); };
    // Expects the name as a string. The same `5` that gives `expected value` above is described
    // here by its type.
    auto name_only = [&](json::Reader& r) { return drop(json::read_variant_name(r, kinds)); };
    const Case variants[] = {
        {"\"rect\"", "ok"},
        {"{ \"ellipse\" : null }", "ok"},
        {"\"Rect\"", "unknown variant `Rect`, expected one of `group`, `rect`, `ellipse` at line 1 column 6"},
        {"{\"Rect\":null}",
         "unknown variant `Rect`, expected one of `group`, `rect`, `ellipse` at line 1 column 7"},
        {"null", "expected value at line 1 column 1"},
        {"5", "expected value at line 1 column 1"},
        {"{\"rect\":1}", "invalid type: integer `1`, expected unit at line 1 column 9"},
        {"{\"rect\":null,\"group\":null}", "expected value at line 1 column 12"},
        {"{\"rect\":null", "EOF while parsing an object at line 1 column 12"},
        {"{5:null}", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
    };
    for (const auto& c : variants) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run(c.text, unit_variant), c.message);
    }
    EXPECT_EQ(run("5", name_only),
              "invalid type: integer `5`, expected variant identifier at line 1 column 1");
    // The span covers only the first kind: a single name is listed without the words `one of`. The
    // two lines after it cover empty lists, which have a wording of their own.
    EXPECT_EQ(json::one_of(std::span(kinds, 1)), "`group`");
    EXPECT_EQ(json::unknown_field_message("x", {}), "unknown field `x`, there are no fields");
    EXPECT_EQ(json::unknown_variant_message("x", {}), "unknown variant `x`, there are no variants");

    json::Reader reader(R"({"b": 1, "a": null, "c": 3})");
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> entries;
    // Entries arrive in the order of the text, b, a, c, and not sorted. A null becomes an empty
    // optional instead of failing as a u32.
    ASSERT_TRUE(json::read_map(reader, [&](std::string_view key) -> support::Status {
        std::string name(key);
        entries.emplace_back(
            name, PW_TRY(json::read_optional(reader, [](json::Reader& r) { return json::read_u32(r); })));
        return {};
    }));
    EXPECT_EQ(entries, (decltype(entries){{"b", 1u}, {"a", std::nullopt}, {"c", 3u}}));
}

TEST(JsonReader, EscapedKeyOutlivesItsEscapedValue) {
    json::Reader reader(R"({"k\u0065y": "v\u0061l", "plain": "x"})");
    std::vector<std::pair<std::string, std::string>> entries;
    ASSERT_TRUE(json::read_map(reader, [&](std::string_view key) -> support::Status {
        const std::string_view value = PW_TRY(reader.read_string());
        entries.emplace_back(key, value);
        return {};
    }));
    EXPECT_EQ(entries, (decltype(entries){{"key", "val"}, {"plain", "x"}}));
}

TEST(JsonReader, TaggedContentIsReadAgainWithPositionAfterIt) {
    struct Case {
        std::string_view text;
        std::string message;
    };
    // Errors found while the value is being buffered keep their own place: an unknown or repeated
    // tag, or bad syntax. Errors found when the buffer is decoded point at the end of the value:
    // the wrong `"x"` ends at column 26 but is reported at 53. A buffered array also words a
    // surplus differently, with its length instead of trailing characters.
    const Case cases[] = {
        {R"({"gap":1,"kind":"column","align":0.5,"reserve":true,"extra":[1]})", "column 1 0.5 true"},
        {R"(["column",1,0.5,false])", "column 1 0.5 false"},
        {R"({"kind":"center","gap":"anything"})", "center"},
        {R"({"kind":"column","gap":1})", "missing field `align` at line 1 column 25"},
        {R"({"kind":"column","gap":1,"gap":2,"align":0,"reserve":false})",
         "duplicate field `gap` at line 1 column 59"},
        {R"({"kind":"column","gap":"x","align":0,"reserve":false})",
         "invalid type: string \"x\", expected f64 at line 1 column 53"},
        {R"({"kind":"column","gap":null,"align":0,"reserve":false})",
         "invalid type: null, expected f64 at line 1 column 54"},
        {R"(["column",1,0.5])",
         "invalid length 2, expected struct variant Layout::Column with 3 elements at line 1 column 16"},
        {R"(["column",1,0.5,true,9])",
         "invalid length 4, expected 3 elements in sequence at line 1 column 23"},
        {"[{\"kind\":\"column\",\"gap\":1},\n 2]", "missing field `align` at line 1 column 26"},
        {R"({"gap":1})", "missing field `kind` at line 1 column 9"},
        {R"([])", "missing field `kind` at line 1 column 2"},
        {R"({"kind":"diagonal"})",
         "unknown variant `diagonal`, expected one of `center`, `column` at line 1 column 18"},
        {R"({"kind":"column","kind":"row"})", "duplicate field `kind` at line 1 column 23"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"("x")", "invalid type: string \"x\", expected internally tagged enum Layout at line 1 column 3"},
        {R"({"kind":"column","gap":[1,}})", "expected value at line 1 column 27"},
        // A key too long for the string's inline buffer, before a value that fails: the leak checker fails
        // the test program when a failed read leaves the key behind.
        {R"({"kind":"column","a key longer than sixteen bytes":[1,}})", "expected value at line 1 column 55"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string got;
        if (c.text.front() == '[' && c.text[1] == '{') {
            json::Reader reader(c.text);
            auto status = json::read_sequence(reader, [&]() { return drop(read_layout(reader)); });
            got = status ? "ok" : status.error().message();
        } else {
            // Does not go through run, which would give `ok` where these cases compare the decoded
            // layout.
            json::Reader reader(c.text);
            auto layout = read_layout(reader);
            got = layout ? *layout : layout.error().message();
        }
        EXPECT_EQ(got, c.message);
    }
}

TEST(JsonReader, BufferedContentMatchesTheStream) {
    // One decoder, once over the text and once over its buffered content: same messages, the buffered
    // ones at the position after the content.
    struct Case {
        std::string_view text;
        // Given without a position, as the two readers report different ones.
        std::string message;
    };
    // Each text is a single line with nothing after the value, which the expected column below
    // relies on. Arrays with too many elements have no place here, because the stream and the
    // buffer describe them in different words.
    const Case cases[] = {
        {R"({"name":"a","count":2,"flag":false})", "ok"},
        {R"({"count":1})", "missing field `name`"},
        {R"({"name":"a","name":"b","count":1})", "duplicate field `name`"},
        {R"(["a"])", "invalid length 1, expected struct Item with 4 elements"},
        {R"({"name":"a","count":-3})", "invalid value: integer `-3`, expected u32"},
        {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"name":"a","count":1,"tags":{}})", "invalid type: map, expected a sequence"},
        {R"({"name":"a","count":1,"tags":[null]})", "invalid type: null, expected a string"},
        {R"(true)", "invalid type: boolean `true`, expected struct Item"},
    };
    // Cuts at the last ` at line `, so the same words inside a quoted value would survive. A
    // message without a position comes back whole.
    auto strip_position = [](std::string message) { return message.substr(0, message.rfind(" at line ")); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json::Reader stream(c.text);
        auto direct = read_item(stream);
        EXPECT_EQ(direct ? "ok" : strip_position(direct.error().message()), c.message);

        // The outer reader consumes the complete text before anything is decoded, and the replay
        // takes its position from there.
        json::Reader outer(c.text);
        const auto content = outer.read_content();
        ASSERT_TRUE(content);
        json::Reader replay(*content, outer);
        auto buffered = read_item(replay);
        // The position after the content is the length of the text: `{"count":1}` has 11 bytes, so
        // its missing `name` is expected at column 11.
        const std::string expected =
            c.message == "ok" ? "ok" : fmt::format("{} at line 1 column {}", c.message, c.text.size());
        EXPECT_EQ(buffered ? "ok" : buffered.error().message(), expected);
    }
}

TEST(JsonValue, ReadSortsKeysAndWritesCompactly) {
    // The key `b` comes twice and the later value, 3, is the one kept. Objects inside the array
    // are sorted as well: `z`, `y` is written as `y`, `z`.
    json::Reader reader(R"( {"b": 1, "a": [true, null, -2, 1.5, "s\n", {"z": {}, "y": []}], "b": 3} )");
    auto value = reader.read_value();
    ASSERT_TRUE(value);
    EXPECT_EQ(write(*value), R"({"a":[true,null,-2,1.5,"s\n",{"y":[],"z":{}}],"b":3})");

    // Covers both uses of set: `id` is new and is added, while `b` exists and has its value
    // replaced, here even by one of another type.
    value->set("id", json::Value{std::uint64_t{4}});
    value->set("b", json::Value{"text"});
    EXPECT_EQ(write(*value), R"({"a":[true,null,-2,1.5,"s\n",{"y":[],"z":{}}],"b":"text","id":4})");
    // find returns a null pointer for an absent key, so this is checked before the pointer is
    // followed.
    ASSERT_NE(value->find("id"), nullptr);
    EXPECT_EQ(*value->find("id"), json::Value{std::uint64_t{4}});
    EXPECT_EQ(value->find("nope"), nullptr);

    // Buffered content keeps the text's order and repeated keys; reading a value from it sorts.
    json::Reader again(R"({"b":1,"a":2,"b":3})");
    const auto content = again.read_content();
    ASSERT_TRUE(content);
    EXPECT_EQ(write(*content), R"({"b":1,"a":2,"b":3})");
    json::Reader replay(*content, again);
    EXPECT_EQ(write(replay.read_value().value()), R"({"a":2,"b":3})");
}
