#pragma once
// Streaming JSON pull reader with typed decoding.
//
// The reader walks a UTF-8 text token by token and reports the first fault in text order: a type error
// in an early value beats a syntax error further on, which a parse-everything-first reader cannot do.
// Every error message ends in " at line L column C" (lines from 1, columns in bytes from 1): syntax
// errors point at the offending byte, errors about a scalar at its last byte, errors about a whole
// record at its closing bracket.
//
// The same reader also replays buffered content (a `Value` read earlier with `read_content`), so one
// decoder serves both; every error from buffered content carries the position where the reader of the
// text stood after the buffered value.
//
// Decoders are plain functions over `Reader&`. A value-reading call reads the next value: the root, the
// next array element (after `next_element` said there is one) or the value of the key that `next_key`
// just returned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"
#include "support/json_value.hpp"

namespace support::json {

// A JSON number as read: non-negative integers as u64, negative ones as i64, everything else (fractions,
// exponents, -0 and integers beyond those ranges) as f64.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

class Reader {
public:
    // Arrays and objects nest at most this deep, the root counting as the first level.
    static constexpr int max_depth = 127;

    // Reads `text`, which must outlive the reader.
    explicit Reader(std::string_view text);
    // Replays `content` (which must outlive the reader); errors carry `origin`'s current position.
    Reader(const Value& content, const Reader& origin);

    // After the root value: only whitespace may follow ("trailing characters").
    Status finish();

    // The kind of the next value, consuming nothing of it.
    Result<Kind> peek();

    // Consumes a null and gives true; gives false and consumes nothing for any other value.
    Result<bool> read_null();
    // Scalars. A value of another kind fails with "invalid type: {}, expected {}" naming `expected`.
    Result<bool> read_bool(std::string_view expected = "a boolean");
    Result<Number> read_number(std::string_view expected);
    // The unescaped text, valid until the next call on this reader.
    Result<std::string_view> read_string(std::string_view expected = "a string");
    Status read_unit(std::string_view expected = "unit");

    // Arrays: begin_array, then `while (PW_TRY(next_element())) read one value;`, then end_array. Ending an
    // array before its last element fails: "trailing characters" in a text, "invalid length {}, expected
    // {} elements in sequence" in buffered content.
    Status begin_array(std::string_view expected);
    Result<bool> next_element();
    Status end_array();

    // Objects: begin_object, then `while (auto key = PW_TRY(next_key())) read the value of *key;`, then
    // end_object. The key stays valid until the next next_key call (reading its value keeps it); the `:`
    // after it is read with the value, so an error about the key itself points at its closing quote.
    Status begin_object(std::string_view expected);
    Result<std::optional<std::string_view>> next_key();
    Status end_object();

    // Unit-only enum written as a string or as a one-key object {"name": null}; `names` in variant order.
    // Unknown names fail with "unknown variant"; any other kind of value (null too) with "expected value".
    Result<std::size_t> read_unit_variant(std::span<const std::string_view> names);

    // Skips any well-formed value.
    Status skip();
    // An untyped value: object members in ascending key order, the last of repeated keys winning.
    Result<Value> read_value();
    // Buffered content for reading again: members in the text's order, repeats kept.
    Result<Value> read_content();

    // "invalid type: <the next value>, expected <expected>". A scalar is consumed first (its own syntax
    // error wins); an array or object is not, and the error points before its bracket.
    Error invalid_type(std::string_view expected);
    // `message` at the current position: right after the value last read.
    Error error(std::string_view message) const;

private:
    struct Frame {
        const Value* container;
        std::size_t index;
    };

    Result<char> value_start();
    // Moves past whitespace; true when a byte follows.
    bool skip_whitespace();
    // The next byte after whitespace, or `eof_message` at the text's end.
    Result<char> next_byte(std::string_view eof_message);
    Result<std::optional<char>> next_item(char close, std::string_view eof_message);
    Result<bool> leave_container(char close, std::string_view eof_message);
    Status begin_container(Kind kind, char open, std::string_view expected);
    Status end_frame(std::string_view what);
    Error error_at_byte(std::string_view message) const;
    Error fail_at(std::size_t consumed, std::string_view message) const;
    Status enter_container();
    Status parse_ident(std::string_view rest);
    Result<Number> parse_number(bool compute);
    Result<std::string_view> parse_string(std::string* buffer);
    Status parse_escape(std::string* buffer);
    Result<Value> parse_value(bool sorted);
    const Value& current() const;
    void consume();
    std::string describe_next();

    // Text mode.
    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    bool expect_colon_ = false;
    std::array<bool, max_depth + 2> first_{};
    // Unescaped string values, and keys apart, so that a key stays valid while its value is read.
    std::string scratch_;
    std::string key_scratch_;

    // Buffered mode: `origin_text_` and `origin_offset_` locate every error.
    const Value* content_ = nullptr;
    bool root_done_ = false;
    std::vector<Frame> frames_;
    std::string_view origin_text_;
    std::size_t origin_offset_ = 0;
};

// Text of a list of names as "unknown field"/"unknown variant" messages show it: "`a`" for one name,
// "one of `a`, `b`, `c`" for several.
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected);
// "string \"abc\"", "integer `5`", "floating point `1.5`"...: how messages describe a value met.
std::string describe(const Number& number);
std::string describe_string(std::string_view text);
// A float as messages show it: shortest round-trip digits, never an exponent, ".0" on whole values.
std::string plain_float(double value);

// Typed scalars. Numbers of the wrong kind fail with "invalid type", integers out of range with
// "invalid value: integer `{}`, expected {}".
Result<std::uint32_t> read_u32(Reader& r, std::string_view expected = "u32");
Result<std::uint64_t> read_u64(Reader& r, std::string_view expected = "u64");
Result<std::int64_t> read_i64(Reader& r, std::string_view expected = "i64");
// Any JSON number, integers converted.
Result<double> read_f64(Reader& r, std::string_view expected = "f64");
// A string naming one of `names` (variant order): its index, or "unknown variant".
Result<std::size_t> read_variant_name(Reader& r, std::span<const std::string_view> names,
                                      std::string_view expected = "variant identifier");

// An optional value: null gives nothing, anything else is read by `read`.
template <class Read>
auto read_optional(Reader& r, Read&& read) -> Result<std::optional<typename decltype(read(r))::value_type>> {
    if (PW_TRY(r.read_null()))
        return std::nullopt;
    return read(r);
}

// An array whose elements `read_element()` reads one by one.
template <class ReadElement>
Status read_sequence(Reader& r, ReadElement&& read_element, std::string_view expected = "a sequence") {
    PW_CHECK(r.begin_array(expected));
    while (PW_TRY(r.next_element()))
        PW_CHECK(read_element());
    return r.end_array();
}

// An array of exactly `size` values, `read_element(i)` reading value i. Too few fail with "invalid length
// {}, expected a tuple of size {}" at the closing bracket.
template <class ReadElement> Status read_tuple(Reader& r, std::size_t size, ReadElement&& read_element) {
    const std::string expected = fmt::format("a tuple of size {}", size);
    PW_CHECK(r.begin_array(expected));
    for (std::size_t i = 0; i < size; ++i) {
        if (!PW_TRY(r.next_element())) {
            PW_CHECK(r.end_array());
            return std::unexpected(r.error(fmt::format("invalid length {}, expected {}", i, expected)));
        }
        PW_CHECK(read_element(i));
    }
    return r.end_array();
}

// A string-keyed object, `read_entry(key)` reading each value.
template <class ReadEntry>
Status read_map(Reader& r, ReadEntry&& read_entry, std::string_view expected = "a map") {
    PW_CHECK(r.begin_object(expected));
    while (auto key = PW_TRY(r.next_key()))
        PW_CHECK(read_entry(*key));
    return r.end_object();
}

enum class UnknownKeys : std::uint8_t { Skip, Refuse };

// The keys of a record in declared order, which also fixes its array form. Build one per record type,
// once (a static), since it indexes its keys.
class RecordShape {
public:
    // `expecting` names the record in messages: "struct RawScene" gives "invalid type: map, expected struct
    // RawScene" and "invalid length 7, expected struct RawScene with 13 elements". At most 64 keys.
    RecordShape(std::string_view expecting, std::initializer_list<std::string_view> keys,
                std::initializer_list<std::string_view> required = {},
                UnknownKeys unknown_keys = UnknownKeys::Skip);
    // The same from keys gathered at run time (a table of fields) and the mask of the required ones, bit i
    // for key i.
    RecordShape(std::string_view expecting, std::vector<std::string_view> keys, std::uint64_t required,
                UnknownKeys unknown_keys);

    std::string_view expecting() const { return expecting_; }
    std::span<const std::string_view> keys() const { return keys_; }
    bool is_required(std::size_t index) const { return (required_ >> index) & 1; }
    UnknownKeys unknown_keys() const { return unknown_keys_; }
    std::optional<std::size_t> find(std::string_view key) const;

private:
    std::string_view expecting_;
    std::vector<std::string_view> keys_;
    std::vector<std::pair<std::string_view, std::size_t>> sorted_;
    std::uint64_t required_ = 0;
    UnknownKeys unknown_keys_;
};

namespace detail {
// Checks after a record's closing bracket: the first missing required key in declared order.
Status check_required(Reader& r, const RecordShape& shape, std::uint64_t seen);
Error array_record_too_short(Reader& r, const RecordShape& shape, std::size_t index);
Status key_met(Reader& r, const RecordShape& shape, std::string_view key, std::optional<std::size_t> index,
               std::uint64_t& seen);
} // namespace detail

// A record in object form (keys in any order, repeats refused, unknown keys skipped or refused, missing
// required keys named in declared order) or array form (values in declared order; trailing ones may be
// left out unless required; more values than keys fail). `read_field(i)` reads the value of key i into the
// caller's record, whose fields hold their defaults beforehand.
template <class ReadField> Status read_record(Reader& r, const RecordShape& shape, ReadField&& read_field) {
    const Kind kind = PW_TRY(r.peek());
    if (kind == Kind::Array) {
        PW_CHECK(r.begin_array(shape.expecting()));
        bool ended = false;
        for (std::size_t i = 0; i < shape.keys().size(); ++i) {
            if (!ended && PW_TRY(r.next_element())) {
                PW_CHECK(read_field(i));
            } else if (shape.is_required(i)) {
                PW_CHECK(r.end_array());
                return std::unexpected(detail::array_record_too_short(r, shape, i));
            } else {
                ended = true;
            }
        }
        return r.end_array();
    }
    PW_CHECK(r.begin_object(shape.expecting()));
    std::uint64_t seen = 0;
    while (auto key = PW_TRY(r.next_key())) {
        const auto index = shape.find(*key);
        PW_CHECK(detail::key_met(r, shape, *key, index, seen));
        if (index)
            PW_CHECK(read_field(*index));
        else
            PW_CHECK(r.skip());
    }
    PW_CHECK(r.end_object());
    return detail::check_required(r, shape, seen);
}

// An internally tagged enum: an object holding the tag key among its members, or an array whose first
// value is the tag. Gives the variant's index and the other members (object form, text order, repeats
// kept) or the remaining values (array form) as buffered content; read them with `Reader(content, r)`.
struct Tagged {
    std::size_t variant;
    Value content;
};
Result<Tagged> read_internally_tagged(Reader& r, std::string_view tag_key,
                                      std::span<const std::string_view> variants, std::string_view expecting);

} // namespace support::json
