/*
 * Reads JSON by pulling values one at a time, either from text or from a Value tree already built,
 * through the same calls in both modes. In text mode `pos_` moves over the input; in buffered mode
 * `frames_` holds the open containers and the index reached in each. A container is opened with
 * begin, asked for its next element or key before each item, and closed with end; each key obliges
 * the caller to read or skip one value. Failures carry a line and column. The typed scalar,
 * record-shape and tagged-variant helpers below are built on those calls.
 */
#include "support/json_reader.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "support/ascii.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace support::json {

namespace {

// The end-of-text message names what was owed when the input ran out: a separator or bracket of an
// open list or object, the rest of a string, or a value.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_number = "invalid number";

bool is_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The position after the first `consumed` bytes of `text`: the line of the last consumed byte (the next
// line right after a line feed) and the count of bytes consumed on it.
Error located(std::string_view text, std::size_t consumed, std::string_view message) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* data = text.data();
    while (const void* found = std::memchr(data + line_start, '\n', consumed - line_start)) {
        line_start = static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
        ++line;
    }
    return Error(fmt::format("{} at line {} column {}", message, line, consumed - line_start));
}

// Appends one code point as one to four UTF-8 bytes: the lead byte carries the length mark and the
// top bits, each further byte six more bits. 0x20AC becomes E2 82 AC. Surrogates must not arrive
// here, since they have no valid encoding; parse_escape joins or refuses them first.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Whether a float literal that does not fit a double is too large (rather than too small): the decimal
// exponent of its first significant digit decides, as the range is about 1e-324 to 1e308.
bool literal_overflows(std::string_view literal) {
    // Relies on parse_number having checked the grammar, so the literal is not empty and an
    // exponent has at least one digit. 0.001e400 has its first significant digit at position -3,
    // giving 397, too large; 123e-400 has it at position 2, giving -398, too small.
    if (literal.front() == '-')
        literal.remove_prefix(1);
    const auto e_at = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, e_at);
    long long exponent = 0;
    if (e_at != std::string_view::npos) {
        std::string_view digits = literal.substr(e_at + 1);
        const bool negative = digits.front() == '-';
        if (digits.front() == '-' || digits.front() == '+')
            digits.remove_prefix(1);
        // The cap keeps the sum from overflowing however many exponent digits the text holds: 2^40
        // times ten still fits a long long.
        for (char c : digits)
            exponent = std::min(exponent * 10 + (c - '0'), 1LL << 40);
        if (negative)
            exponent = -exponent;
    }
    // Without a point, find gives npos and the mantissa's end stands in for it, so the last digit
    // of a whole number has position 0.
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    long long position = 0; // of the first significant digit, relative to the point
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0')
            continue;
        position = i < point ? static_cast<long long>(point - i - 1) : -static_cast<long long>(i - point);
        break;
    }
    return exponent + position > 0;
}

// Scalars are described with their value, containers by their kind alone, so a message does not
// grow with the size of a subtree.
std::string describe_value(const Value& value) {
    switch (value.kind()) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return fmt::format("boolean `{}`", std::get<bool>(value.data));
    case Kind::Number:
        if (const auto* u = std::get_if<std::uint64_t>(&value.data))
            return describe(Number{*u});
        if (const auto* i = std::get_if<std::int64_t>(&value.data))
            return describe(Number{*i});
        return describe(Number{std::get<double>(value.data)});
    case Kind::String:
        return describe_string(std::get<std::string>(value.data));
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    }
    return {};
}

// Sorts the members of every object in the tree, including objects inside arrays. It recurses once
// per nesting level, so its stack use follows the depth of the value.
void sort_all_members(Value& value) {
    if (auto* elements = std::get_if<Value::Array>(&value.data)) {
        for (auto& element : *elements)
            sort_all_members(element);
    } else if (auto* members = std::get_if<Value::Object>(&value.data)) {
        sort_members(*members);
        for (auto& member : *members)
            sort_all_members(member.value);
    }
}

// For a number of an acceptable type whose value does not fit the target; invalid_type_of below is
// for a number of the wrong type, such as a float where an integer is read.
std::string invalid_value(const Number& number, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(number), expected);
}

std::string invalid_type_of(const Number& number, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(number), expected);
}

// Gives `1 element in sequence` or `0 elements in map`: only a count of one is singular.
std::string elements(std::size_t count, std::string_view what) {
    return fmt::format("{} {}{} in {}", count, "element", count == 1 ? "" : "s", what);
}

} // namespace

// ---- construction, positions ----

Reader::Reader(std::string_view text) : text_(text) {}

// Reads an existing tree and keeps only a pointer to it, so `content` must outlive the reader. The
// tree has no positions of its own; errors therefore point to where `origin` stood at this moment.
// A reader made from another buffered reader inherits that one's position, so the place in the
// real text survives nesting.
Reader::Reader(const Value& content, const Reader& origin) : content_(&content) {
    if (origin.content_) {
        origin_text_ = origin.origin_text_;
        origin_offset_ = origin.origin_offset_;
    } else {
        origin_text_ = origin.text_;
        origin_offset_ = origin.pos_;
    }
}

// In text mode this points just after the last consumed byte. A type or range error raised after
// reading a scalar thus lies at the end of that scalar.
Error Reader::error(std::string_view message) const {
    if (content_)
        return located(origin_text_, origin_offset_, message);
    return located(text_, pos_, message);
}

// Takes the consumed count explicitly and looks only at `text_`, so it belongs to text mode, as
// does error_at_byte.
Error Reader::fail_at(std::size_t consumed, std::string_view message) const {
    return located(text_, consumed, message);
}

// An error about the byte the reader looks at (not yet consumed), or about the text's end.
Error Reader::error_at_byte(std::string_view message) const {
    return located(text_, std::min(pos_ + 1, text_.size()), message);
}

// To be called after the outermost value. Whitespace may follow it in the text, but any other byte
// is an error; a tree has nothing that could trail, so buffered mode succeeds at once.
Status Reader::finish() {
    if (content_)
        return {};
    if (skip_whitespace())
        return std::unexpected(error_at_byte("trailing characters"));
    return {};
}

// ---- buffered content ----

const Value& Reader::current() const {
    // With no open frame the current value is the root. Otherwise the index must lie inside the
    // top container, which holds after next_element returned true or next_key gave a key. The
    // reference points into the tree, so it stays usable after consume moves on.
    if (frames_.empty())
        return *content_;
    const Frame& top = frames_.back();
    if (const auto* elements = std::get_if<Value::Array>(&top.container->data))
        return (*elements)[top.index];
    return std::get<Value::Object>(top.container->data)[top.index].value;
}

// Marks the current value as read by stepping the enclosing frame. For an object this passes key
// and value together, as next_key does not move the index.
void Reader::consume() {
    if (frames_.empty())
        root_done_ = true;
    else
        ++frames_.back().index;
}

// ---- text scanning ----

// Reads the `:` owed after a key, then skips whitespace up to the next value's first byte.
Result<char> Reader::value_start() {
    // The colon is read here and not in next_key, so that every way of reading a value takes care
    // of it. The flag is cleared once, so a second call before the value is consumed returns the
    // same byte; peek followed by a read, and a failed read followed by invalid_type, depend on
    // this.
    if (expect_colon_) {
        expect_colon_ = false;
        if (PW_TRY(next_byte(eof_object)) != ':')
            return std::unexpected(error_at_byte("expected `:`"));
        ++pos_;
    }
    return next_byte(eof_value);
}

// Returns whether a byte is left, so a true result makes `text_[pos_]` valid.
bool Reader::skip_whitespace() {
    while (pos_ < text_.size() && is_whitespace(text_[pos_]))
        ++pos_;
    return pos_ < text_.size();
}

// Skips whitespace and returns the next byte without consuming it.
Result<char> Reader::next_byte(std::string_view eof_message) {
    if (!skip_whitespace())
        return std::unexpected(error_at_byte(eof_message));
    return text_[pos_];
}

// Moves to the next item of the open array or object: past its `,` unless it is the first. None at the
// closing bracket (not consumed); otherwise the item's first byte.
Result<std::optional<char>> Reader::next_item(char close, std::string_view eof_message) {
    // A missing separator is found here: in `[1 2]` the byte after the first element is `2`,
    // neither comma nor bracket.
    const char c = PW_TRY(next_byte(eof_message));
    if (c == close)
        return std::nullopt;
    // Each depth has its own flag, so finishing an inner container does not disturb the outer one.
    // A comma in first place, as in `[,1]`, is handed back as the item's byte and then refused by
    // whoever reads the item.
    if (first_[depth_]) {
        first_[depth_] = false;
        return c;
    }
    if (c != ',')
        return std::unexpected(error_at_byte(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
    ++pos_;
    // After a comma another item is owed, so the end of the text is reported as a missing value,
    // and a closing bracket as a trailing comma.
    const char next = PW_TRY(next_byte(eof_value));
    if (next == close)
        return std::unexpected(error_at_byte("trailing comma"));
    return next;
}

// Leaves the open array or object when its closing bracket is the next byte (true); otherwise stays
// at that byte (false).
Result<bool> Reader::leave_container(char close, std::string_view eof_message) {
    // The bracket is consumed and the depth lowered together; on false neither changes, which lets
    // the caller inspect the byte and choose its own message.
    if (PW_TRY(next_byte(eof_message)) != close)
        return false;
    ++pos_;
    --depth_;
    return true;
}

// Buffered mode: leaves the array or object on top, which must have been read to its end.
Status Reader::end_frame(std::string_view what) {
    const Frame top = frames_.back();
    const std::size_t count = top.container->kind() == Kind::Array
                                  ? std::get<Value::Array>(top.container->data).size()
                                  : std::get<Value::Object>(top.container->data).size();
    // The index equals the number of items read. Closing an array of 3 after reading 2 fails with
    // `invalid length 3, expected 2 elements in sequence`.
    if (top.index < count)
        return std::unexpected(
            error(fmt::format("invalid length {}, expected {}", count, elements(top.index, what))));
    // The frame must go first: consume then steps the parent past the whole container. In the
    // other order it would step the frame that is being closed.
    frames_.pop_back();
    consume();
    return {};
}

// Enters the array or object (`kind`, opened by `open`) that comes next, or fails as `expected`.
Status Reader::begin_container(Kind kind, char open, std::string_view expected) {
    // Opening a container in buffered mode does not consume it; the parent's index stays on it
    // until end_frame. On a mismatch no frame is pushed.
    if (content_) {
        const Value& value = current();
        if (value.kind() != kind)
            return std::unexpected(invalid_type(expected));
        frames_.push_back(Frame{&value, 0});
        return {};
    }
    if (PW_TRY(value_start()) != open)
        return std::unexpected(invalid_type(expected));
    return enter_container();
}

// Enters the array or object whose bracket is the next byte.
Status Reader::enter_container() {
    // The limit bounds the index into `first_` and also the recursion of skip and parse_value,
    // which enter each nested container through here. It is tested before anything moves, so the
    // error points to the bracket that went too deep.
    if (depth_ == max_depth)
        return std::unexpected(error_at_byte("recursion limit exceeded"));
    ++pos_;
    ++depth_;
    first_[depth_] = true;
    return {};
}

// Checks the rest of `null`, `true` or `false`, whose first letter the caller has consumed. The
// mismatching byte is consumed too and so counts in the column: `nulx` fails at column 4, while
// `nul` runs out at column 3.
Status Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ == text_.size())
            return std::unexpected(fail_at(pos_, eof_value));
        if (text_[pos_++] != expected)
            return std::unexpected(fail_at(pos_, "expected ident"));
    }
    return {};
}

// The caller must have seen a `-` or a digit at `pos_`. The JSON grammar is checked first, byte by
// byte, and only then is the literal converted. Scanning stops at the first byte that cannot
// continue the number; what follows is for the next read to judge.
Result<Number> Reader::parse_number(bool compute) {
    const std::size_t start = pos_;
    const std::size_t size = text_.size();
    const bool negative = text_[pos_] == '-';
    if (negative)
        ++pos_;
    if (pos_ == size)
        return std::unexpected(fail_at(pos_, eof_value));
    const char first = text_[pos_++];
    // A leading zero stands alone: `0` and `0.5` pass, `01` is refused.
    if (first == '0') {
        if (pos_ < size && is_digit(text_[pos_]))
            return std::unexpected(error_at_byte(invalid_number));
    } else if (is_digit(first)) {
        while (pos_ < size && is_digit(text_[pos_]))
            ++pos_;
    } else {
        return std::unexpected(fail_at(pos_, invalid_number));
    }
    // A fraction or an exponent makes the number a float even when its value is whole, so `1.0`
    // and `1e2` are not integers to the typed readers.
    bool integral = true;
    if (pos_ < size && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (pos_ == size)
            return std::unexpected(fail_at(pos_, eof_value));
        if (!is_digit(text_[pos_]))
            return std::unexpected(error_at_byte(invalid_number));
        while (pos_ < size && is_digit(text_[pos_]))
            ++pos_;
    }
    if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-'))
            ++pos_;
        if (pos_ == size)
            return std::unexpected(fail_at(pos_, eof_value));
        if (!is_digit(text_[pos_++]))
            return std::unexpected(fail_at(pos_, invalid_number));
        while (pos_ < size && is_digit(text_[pos_]))
            ++pos_;
    }
    // When only checking, conversion and its range test are left out: skip accepts `1e999`, while
    // read_number refuses it. The returned number is a placeholder.
    if (!compute)
        return Number{};

    const std::string_view literal = text_.substr(start, pos_ - start);
    if (integral) {
        std::uint64_t magnitude = 0;
        // Adding `negative` steps over the minus sign, so the magnitude is parsed as unsigned and
        // the sign applied afterwards.
        const auto [end, ec] =
            std::from_chars(literal.data() + negative, literal.data() + literal.size(), magnitude);
        if (ec == std::errc{}) {
            if (!negative)
                return Number{magnitude};
            // -0 is no integer: it keeps its sign as a float.
            if (magnitude == 0)
                return Number{-0.0};
            // The magnitude may be one larger than the greatest positive int64. For -5 the
            // subtraction wraps to 2^64 - 5, which converts to -5; 2^63 gives the smallest int64.
            // From text, the signed alternative thus holds only negative numbers, and integers
            // from zero up are unsigned.
            if (magnitude <= std::uint64_t{1} << 63)
                return Number{static_cast<std::int64_t>(0 - magnitude)};
        }
    }
    // Also reached by integers that fit neither 64-bit type: 18446744073709551616 is one above the
    // uint64 range and becomes a double.
    double value = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // from_chars reports too large and too small alike and leaves the value unset, so the literal
    // itself decides: 1e400 is an error, 1e-400 becomes zero with the literal's sign.
    if (ec == std::errc::result_out_of_range) {
        if (literal_overflows(literal))
            return std::unexpected(fail_at(pos_, "number out of range"));
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || !std::isfinite(value)) {
        return std::unexpected(fail_at(pos_, "number out of range"));
    }
    return Number{value};
}

// Decodes one escape whose backslash is already consumed, and appends the result to the buffer. A
// null buffer means the same checks with no output.
Status Reader::parse_escape(std::string* buffer) {
    const std::size_t size = text_.size();
    if (pos_ == size)
        return std::unexpected(fail_at(size, eof_string));
    const char c = text_[pos_++];
    char simple = 0;
    switch (c) {
    case '"':
        simple = '"';
        break;
    case '\\':
        simple = '\\';
        break;
    case '/':
        simple = '/';
        break;
    case 'b':
        simple = '\b';
        break;
    case 'f':
        simple = '\f';
        break;
    case 'n':
        simple = '\n';
        break;
    case 'r':
        simple = '\r';
        break;
    case 't':
        simple = '\t';
        break;
    case 'u':
        break;
    default:
        return std::unexpected(fail_at(pos_, "invalid escape"));
    }
    if (simple) {
        if (buffer)
            *buffer += simple;
        return {};
    }
    // Reads four hex digits. One bad digit turns the code to -1 and it stays so, but all four
    // bytes are consumed before the error, so the column does not depend on which digit was wrong.
    // With fewer than four bytes left the string is reported as cut off, whatever those bytes are.
    auto hex4 = [&]() -> Result<std::uint32_t> {
        if (size - pos_ < 4) {
            pos_ = size;
            return std::unexpected(fail_at(size, eof_string));
        }
        int code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = ascii::hex_digit(text_[pos_ + i]);
            code = digit < 0 || code < 0 ? -1 : code * 16 + digit;
        }
        pos_ += 4;
        if (code < 0)
            return std::unexpected(fail_at(pos_, "invalid escape"));
        return static_cast<std::uint32_t>(code);
    };
    const auto lone_surrogate = "lone leading surrogate in hex escape";
    std::uint32_t code = PW_TRY(hex4());
    // A low surrogate is valid only as the second half of a pair, so it cannot come first.
    if (code >= 0xDC00 && code <= 0xDFFF)
        return std::unexpected(fail_at(pos_, lone_surrogate));
    if (code >= 0xD800 && code <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
            if (pos_ == size)
                return std::unexpected(fail_at(size, eof_string));
            if (text_[pos_++] != expected)
                return std::unexpected(fail_at(pos_, "unexpected end of hex escape"));
        }
        const std::uint32_t low = PW_TRY(hex4());
        if (low < 0xDC00 || low > 0xDFFF)
            return std::unexpected(fail_at(pos_, lone_surrogate));
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (buffer)
        append_utf8(*buffer, code);
    return {};
}

// Reads a string whose opening quote is consumed. With a buffer, gives the unescaped text: a view of the
// input when it holds no escape, else of the buffer; without one, only checks the string.
Result<std::string_view> Reader::parse_string(std::string* buffer) {
    const std::size_t start = pos_;
    const std::size_t size = text_.size();
    // `run` marks the start of the bytes not yet copied to the buffer. For `a\tb` the backslash
    // copies `a`, the escape appends a tab, `run` moves to `b`, and the closing quote copies `b`.
    // Without an escape nothing is copied at all.
    std::size_t run = pos_;
    bool escaped = false;
    // This ends the life of any view an earlier call gave into the same buffer.
    if (buffer)
        buffer->clear();
    for (;;) {
        while (pos_ < size) {
            // Unsigned, because with a signed char the bytes of a multibyte UTF-8 sequence would
            // be negative and pass for control characters.
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            ++pos_;
        }
        if (pos_ == size)
            return std::unexpected(fail_at(size, eof_string));
        const char c = text_[pos_];
        if (c == '"') {
            const std::string_view raw = text_.substr(start, pos_ - start);
            if (buffer && escaped)
                buffer->append(text_.substr(run, pos_ - run));
            ++pos_;
            // Escapes are ASCII and decode to valid UTF-8, so checking the raw bytes checks the text.
            if (!utf8::is_valid(raw))
                return std::unexpected(fail_at(pos_, "invalid unicode code point"));
            if (!buffer)
                return std::string_view{};
            return escaped ? std::string_view(*buffer) : raw;
        }
        if (c == '\\') {
            if (buffer)
                buffer->append(text_.substr(run, pos_ - run));
            escaped = true;
            ++pos_;
            PW_CHECK(parse_escape(buffer));
            run = pos_;
            continue;
        }
        // The control character is consumed first, so the reported column includes it.
        ++pos_;
        return std::unexpected(
            fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
}

// ---- value reading ----

Result<Kind> Reader::peek() {
    // Judges by the first byte alone and does not consume the value: `tx` counts as a Bool here
    // and fails only when it is read. A pending colon and whitespace are consumed, which the
    // following read allows for.
    if (content_)
        return current().kind();
    const char c = PW_TRY(value_start());
    switch (c) {
    case 'n':
        return Kind::Null;
    case 't':
    case 'f':
        return Kind::Bool;
    case '"':
        return Kind::String;
    case '[':
        return Kind::Array;
    case '{':
        return Kind::Object;
    default:
        if (c == '-' || is_digit(c))
            return Kind::Number;
        return std::unexpected(error_at_byte(expected_value));
    }
}

// False means that another kind of value comes next and is still unread, so the caller can go on
// to read it as something else. A word that starts with `n` but is not `null` is an error, not
// false.
Result<bool> Reader::read_null() {
    if (content_) {
        if (current().kind() != Kind::Null)
            return false;
        consume();
        return true;
    }
    if (PW_TRY(value_start()) != 'n')
        return false;
    ++pos_;
    PW_CHECK(parse_ident("ull"));
    return true;
}

Result<bool> Reader::read_bool(std::string_view expected) {
    if (content_) {
        // The pointer leads into the tree, not to the reader's position, so it is still good after
        // consume.
        const auto* value = std::get_if<bool>(&current().data);
        if (!value)
            return std::unexpected(invalid_type(expected));
        consume();
        return *value;
    }
    const char c = PW_TRY(value_start());
    if (c == 't' || c == 'f') {
        ++pos_;
        PW_CHECK(parse_ident(c == 't' ? "rue" : "alse"));
        return c == 't';
    }
    return std::unexpected(invalid_type(expected));
}

// Keeps the number as unsigned, signed or floating, in both modes, so that the typed readers can
// tell a wrong type from a value out of range.
Result<Number> Reader::read_number(std::string_view expected) {
    if (content_) {
        const Value& value = current();
        Number number;
        if (const auto* u = std::get_if<std::uint64_t>(&value.data))
            number = *u;
        else if (const auto* i = std::get_if<std::int64_t>(&value.data))
            number = *i;
        else if (const auto* d = std::get_if<double>(&value.data))
            number = *d;
        else
            return std::unexpected(invalid_type(expected));
        consume();
        return number;
    }
    const char c = PW_TRY(value_start());
    if (c == '-' || is_digit(c))
        return parse_number(true);
    return std::unexpected(invalid_type(expected));
}

// In text mode the view refers to the input, or to `scratch_` when the string held an escape; the
// next string value read may overwrite it, even one read only to describe it in an error. Copy it
// to keep it. In buffered mode it refers to the tree.
Result<std::string_view> Reader::read_string(std::string_view expected) {
    if (content_) {
        const auto* text = std::get_if<std::string>(&current().data);
        if (!text)
            return std::unexpected(invalid_type(expected));
        consume();
        return std::string_view(*text);
    }
    if (PW_TRY(value_start()) != '"')
        return std::unexpected(invalid_type(expected));
    ++pos_;
    return parse_string(&scratch_);
}

Status Reader::read_unit(std::string_view expected) {
    if (!PW_TRY(read_null()))
        return std::unexpected(invalid_type(expected));
    return {};
}

// Builds the error for an unexpected value. In text mode a scalar is read in full, so that the
// message can quote it and the position falls after it; if it is malformed, its own syntax error
// is returned instead. Containers are only named, not entered. A scalar is therefore consumed, and
// the reader cannot go on to read it afterwards.
Error Reader::invalid_type(std::string_view expected) {
    const auto message = [&](std::string_view what) {
        return error(fmt::format("invalid type: {}, expected {}", what, expected));
    };
    if (content_)
        return message(describe_value(current()));
    const auto c = value_start();
    if (!c)
        return c.error();
    switch (*c) {
    case 'n':
    case 't':
    case 'f': {
        ++pos_;
        const std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
        if (auto ok = parse_ident(rest); !ok)
            return ok.error();
        return message(*c == 'n' ? "null" : *c == 't' ? "boolean `true`" : "boolean `false`");
    }
    case '"': {
        ++pos_;
        const auto text = parse_string(&scratch_);
        if (!text)
            return text.error();
        return message(describe_string(*text));
    }
    case '[':
        return message("sequence");
    case '{':
        return message("map");
    default:
        if (*c == '-' || is_digit(*c)) {
            const auto number = parse_number(true);
            if (!number)
                return number.error();
            return message(describe(*number));
        }
        return error_at_byte(expected_value);
    }
}

Status Reader::begin_array(std::string_view expected) {
    return begin_container(Kind::Array, '[', expected);
}

// To be called once before each element: in text mode it consumes the comma, in buffered mode it
// only compares the index. After false the closing bracket is still unread and end_array takes it.
Result<bool> Reader::next_element() {
    if (content_) {
        const Frame& top = frames_.back();
        return top.index < std::get<Value::Array>(top.container->data).size();
    }
    return PW_TRY(next_item(']', eof_list)).has_value();
}

// May be called before the elements run out, which is then an error, as with an array longer than
// the caller's fixed shape.
Status Reader::end_array() {
    if (content_)
        return end_frame("sequence");
    if (PW_TRY(leave_container(']', eof_list)))
        return {};
    // Looks past the comma to pick the message: with one element read, `[1,]` has a trailing comma
    // and `[1,2]` has trailing characters.
    if (text_[pos_] == ',') {
        ++pos_;
        if (skip_whitespace() && text_[pos_] == ']')
            return std::unexpected(error_at_byte("trailing comma"));
    }
    return std::unexpected(error_at_byte("trailing characters"));
}

Status Reader::begin_object(std::string_view expected) {
    return begin_container(Kind::Object, '{', expected);
}

// Gives the next key, or none at the end of the object. The caller must then read or skip exactly
// one value before asking again. A key with escapes lives in `key_scratch_`, apart from
// `scratch_`, so it survives reading a string value but not reading another key, including those
// of a nested object.
Result<std::optional<std::string_view>> Reader::next_key() {
    if (content_) {
        const Frame& top = frames_.back();
        const auto& members = std::get<Value::Object>(top.container->data);
        if (top.index == members.size())
            return std::nullopt;
        return std::string_view(members[top.index].key);
    }
    // A colon still pending means that the previous key's value was neither read nor skipped.
    assert(!expect_colon_);
    const std::optional<char> item = PW_TRY(next_item('}', eof_object));
    if (!item)
        return std::nullopt;
    const char c = *item;
    if (c != '"')
        return std::unexpected(error_at_byte("key must be a string"));
    ++pos_;
    const std::string_view key = PW_TRY(parse_string(&key_scratch_));
    expect_colon_ = true;
    return key;
}

Status Reader::end_object() {
    if (content_)
        return end_frame("map");
    if (PW_TRY(leave_container('}', eof_object)))
        return {};
    // leave_container returned false, so there is a byte at `pos_` to look at.
    return std::unexpected(error_at_byte(text_[pos_] == ',' ? "trailing comma" : "trailing characters"));
}

// Accepts a variant without data as a plain string or as an object with one null member, `"name"`
// or `{"name": null}`, and returns its index in `names`.
Result<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> names) {
    if (content_) {
        const Value& value = current();
        if (value.kind() == Kind::String)
            return read_variant_name(*this, names);
        const auto* members = std::get_if<Value::Object>(&value.data);
        if (!members)
            return std::unexpected(invalid_type("string or map"));
        if (members->size() != 1)
            return std::unexpected(error("invalid value: map, expected map with a single key"));
        // The member is examined in place without pushing a frame, so the single consume below
        // passes the whole object.
        const Member& member = members->front();
        const auto found = std::find(names.begin(), names.end(), member.key);
        if (found == names.end())
            return std::unexpected(error(unknown_variant_message(member.key, names)));
        if (member.value.kind() != Kind::Null)
            return std::unexpected(
                error(fmt::format("invalid type: {}, expected unit variant", describe_value(member.value))));
        consume();
        return static_cast<std::size_t>(found - names.begin());
    }
    const char c = PW_TRY(value_start());
    if (c == '"')
        return read_variant_name(*this, names);
    if (c != '{')
        return std::unexpected(error_at_byte(expected_value));
    PW_CHECK(enter_container());
    // The key is read as an ordinary string, without next_key, so nothing has noted that a colon
    // is due; the flag is set by hand for read_unit to consume it.
    const std::size_t index = PW_TRY(read_variant_name(*this, names));
    expect_colon_ = true;
    PW_CHECK(read_unit());
    // Anything other than the closing bracket after the null is refused, so a second member is an
    // error.
    if (!PW_TRY(leave_container('}', eof_object)))
        return std::unexpected(fail_at(pos_, expected_value));
    return index;
}

// Passes over one value of any kind without building it. In buffered mode this is one step however
// large the subtree is; in text mode the syntax and the UTF-8 of strings are still checked.
Status Reader::skip() {
    if (content_) {
        consume();
        return {};
    }
    const char c = PW_TRY(value_start());
    switch (c) {
    case 'n':
        ++pos_;
        return parse_ident("ull");
    case 't':
        ++pos_;
        return parse_ident("rue");
    case 'f':
        ++pos_;
        return parse_ident("alse");
    case '"':
        ++pos_;
        PW_CHECK(parse_string(nullptr));
        return {};
    case '[':
        PW_CHECK(enter_container());
        while (PW_TRY(next_element()))
            PW_CHECK(skip());
        return end_array();
    case '{':
        // The keys are dropped; the nested skip call consumes the colon before it reads the value.
        PW_CHECK(enter_container());
        while (PW_TRY(next_key()))
            PW_CHECK(skip());
        return end_object();
    default:
        if (c == '-' || is_digit(c)) {
            PW_CHECK(parse_number(false));
            return {};
        }
        return std::unexpected(error_at_byte(expected_value));
    }
}

// Builds a tree from the next value. With `sorted`, members are put in order at every level;
// otherwise they stay as written. Recursion in text mode is limited by enter_container.
Result<Value> Reader::parse_value(bool sorted) {
    if (content_) {
        // A deep copy, so sorting leaves the tree that is being read unchanged.
        Value copy = current();
        if (sorted)
            sort_all_members(copy);
        consume();
        return copy;
    }
    const char c = PW_TRY(value_start());
    switch (c) {
    case 'n':
        ++pos_;
        PW_CHECK(parse_ident("ull"));
        return Value{};
    case 't':
        ++pos_;
        PW_CHECK(parse_ident("rue"));
        return Value{true};
    case 'f':
        ++pos_;
        PW_CHECK(parse_ident("alse"));
        return Value{false};
    case '"':
        ++pos_;
        // The view may refer to `scratch_`, which the next string overwrites, so the tree gets a
        // string of its own.
        return Value{std::string(PW_TRY(parse_string(&scratch_)))};
    case '[': {
        PW_CHECK(enter_container());
        Value::Array elements;
        while (PW_TRY(next_element()))
            elements.push_back(PW_TRY(parse_value(sorted)));
        PW_CHECK(end_array());
        return Value{std::move(elements)};
    }
    case '{': {
        PW_CHECK(enter_container());
        Value::Object members;
        // The key is copied before the value is parsed, because keys of a nested object may be
        // unescaped into the same `key_scratch_`.
        while (auto key = PW_TRY(next_key())) {
            // Each part in a local of its own: a failed read returns before a half-built member exists,
            // whose parts the return would not destroy.
            std::string name(*key);
            Value value = PW_TRY(parse_value(sorted));
            members.push_back(Member{std::move(name), std::move(value)});
        }
        PW_CHECK(end_object());
        // Nested objects were sorted by the recursive calls, so only this level remains.
        if (sorted)
            sort_members(members);
        return Value{std::move(members)};
    }
    default:
        if (c == '-' || is_digit(c)) {
            const Number number = PW_TRY(parse_number(true));
            // Value{n} keeps the alternative, so an integer does not turn into a double.
            return std::visit([](auto n) { return Value{n}; }, number);
        }
        return std::unexpected(error_at_byte(expected_value));
    }
}

Result<Value> Reader::read_value() {
    return parse_value(true);
}

// Keeps the members in the order of the text, so that a buffered reader over the result meets them
// as a text reader would.
Result<Value> Reader::read_content() {
    return parse_value(false);
}

// ---- descriptions ----

std::string one_of(std::span<const std::string_view> names) {
    // One name is shown alone, two as "one of `a`, `b`". The callers here handle an empty list
    // themselves.
    if (names.size() == 1)
        return fmt::format("`{}`", names[0]);
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> expected) {
    if (expected.empty())
        return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, one_of(expected));
}

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty())
        return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

std::string plain_float(double value) {
    std::string text;
    append_decimal(text, value, INT_MIN, INT_MAX);
    return text;
}

// Both integer alternatives read alike in a message, so a user sees the number and not how it was
// stored.
std::string describe(const Number& number) {
    if (const auto* u = std::get_if<std::uint64_t>(&number))
        return fmt::format("integer `{}`", *u);
    if (const auto* i = std::get_if<std::int64_t>(&number))
        return fmt::format("integer `{}`", *i);
    return fmt::format("floating point `{}`", plain_float(std::get<double>(number)));
}

// Debug escaping: the quote, the backslash, \n \r \t and \0 by name, other control characters (C0, DEL,
// C1) as \u{hex}; everything else as it is.
std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    // In the switch `continue` goes on to the next byte of the text, while `break` leads to the
    // range tests below.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// ---- typed scalars ----

Result<std::uint32_t> read_u32(Reader& r, std::string_view expected) {
    const Number number = PW_TRY(r.read_number(expected));
    // An unsigned number above the limit, such as 5000000000, is an invalid value, and so is a
    // signed one. A float is an invalid type, even when it is whole like 1.0.
    if (const auto* u = std::get_if<std::uint64_t>(&number)) {
        if (*u <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(*u);
        return std::unexpected(r.error(invalid_value(number, expected)));
    }
    if (std::holds_alternative<std::int64_t>(number))
        return std::unexpected(r.error(invalid_value(number, expected)));
    return std::unexpected(r.error(invalid_type_of(number, expected)));
}

Result<std::uint64_t> read_u64(Reader& r, std::string_view expected) {
    const Number number = PW_TRY(r.read_number(expected));
    if (const auto* u = std::get_if<std::uint64_t>(&number))
        return *u;
    if (std::holds_alternative<std::int64_t>(number))
        return std::unexpected(r.error(invalid_value(number, expected)));
    return std::unexpected(r.error(invalid_type_of(number, expected)));
}

Result<std::int64_t> read_i64(Reader& r, std::string_view expected) {
    const Number number = PW_TRY(r.read_number(expected));
    if (const auto* i = std::get_if<std::int64_t>(&number))
        return *i;
    // Literals from zero up arrive as unsigned, so this branch serves ordinary positive numbers;
    // only those above 2^63 - 1 are refused.
    if (const auto* u = std::get_if<std::uint64_t>(&number)) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
        return std::unexpected(r.error(invalid_value(number, expected)));
    }
    return std::unexpected(r.error(invalid_type_of(number, expected)));
}

// Accepts integers as well; those too large for a double to hold exactly are rounded.
Result<double> read_f64(Reader& r, std::string_view expected) {
    const Number number = PW_TRY(r.read_number(expected));
    return std::visit([](auto n) { return static_cast<double>(n); }, number);
}

Result<std::size_t> read_variant_name(Reader& r, std::span<const std::string_view> names,
                                      std::string_view expected) {
    // The view may lie in the reader's scratch buffer, which is fine here because no other string
    // is read before the last use. The index returned refers to the order of `names`.
    const std::string_view name = PW_TRY(r.read_string(expected));
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end())
        return std::unexpected(r.error(unknown_variant_message(name, names)));
    return static_cast<std::size_t>(found - names.begin());
}

// ---- records ----

RecordShape::RecordShape(std::string_view expecting, std::initializer_list<std::string_view> keys,
                         std::initializer_list<std::string_view> required, UnknownKeys unknown_keys)
    : RecordShape(expecting, std::vector<std::string_view>(keys), 0, unknown_keys) {
    // The delegated constructor has already filled `sorted_`, which find needs. Each required key
    // sets the bit of its place in `keys`: for keys a, b, c with c required the mask is 100 in
    // binary.
    for (std::string_view name : required) {
        const auto index = find(name);
        assert(index);
        if (index)
            required_ |= std::uint64_t{1} << *index;
    }
}

RecordShape::RecordShape(std::string_view expecting, std::vector<std::string_view> keys,
                         std::uint64_t required, UnknownKeys unknown_keys)
    : expecting_(expecting), keys_(std::move(keys)), required_(required), unknown_keys_(unknown_keys) {
    // Required and seen keys are tracked in 64-bit masks, one bit per key, which sets the limit.
    assert(keys_.size() <= 64);
    // Each name is paired with its original index before sorting, so a lookup can be a binary
    // search while bits and indexes still follow the declared order. The keys are views, so their
    // characters must outlive the shape.
    for (std::size_t i = 0; i < keys_.size(); ++i)
        sorted_.emplace_back(keys_[i], i);
    std::sort(sorted_.begin(), sorted_.end());
}

std::optional<std::size_t> RecordShape::find(std::string_view key) const {
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                     [](const auto& entry, std::string_view k) { return entry.first < k; });
    // lower_bound gives the first entry not below the key, which may be a different, larger name,
    // so equality has to be tested.
    if (at == sorted_.end() || at->first != key)
        return std::nullopt;
    return at->second;
}

namespace detail {

// To be called once all keys have been met. It reports the first missing key in declared order,
// not every missing one.
Status check_required(Reader& r, const RecordShape& shape, std::uint64_t seen) {
    for (std::size_t i = 0; i < shape.keys().size(); ++i)
        if (shape.is_required(i) && !((seen >> i) & 1))
            return std::unexpected(r.error(fmt::format("missing field `{}`", shape.keys()[i])));
    return {};
}

// `index` is the number of elements that were present: with two keys and one element the message
// begins `invalid length 1` and ends `with 2 elements`.
Error array_record_too_short(Reader& r, const RecordShape& shape, std::size_t index) {
    const std::size_t count = shape.keys().size();
    return r.error(fmt::format("invalid length {}, expected {} with {} element{}", index, shape.expecting(),
                               count, count == 1 ? "" : "s"));
}

// Records a key in `seen` before its value is read. It consumes nothing, so after success the
// value is still owed, also for an unknown key that the shape lets pass.
Status key_met(Reader& r, const RecordShape& shape, std::string_view key, std::optional<std::size_t> index,
               std::uint64_t& seen) {
    if (!index) {
        if (shape.unknown_keys() == UnknownKeys::Refuse)
            return std::unexpected(r.error(unknown_field_message(key, shape.keys())));
        return {};
    }
    const std::uint64_t bit = std::uint64_t{1} << *index;
    if (seen & bit)
        return std::unexpected(r.error(fmt::format("duplicate field `{}`", key)));
    seen |= bit;
    return {};
}

} // namespace detail

// Splits a tagged value into the variant's index and a buffer of everything else. The tag may come
// after other members, so these are stored until the variant is known. With tag key `t`,
// {"a":1,"t":"x","b":2} gives the index of x and {"a":1,"b":2}. In the array form the first
// element is the tag.
Result<Tagged> read_internally_tagged(Reader& r, std::string_view tag_key,
                                      std::span<const std::string_view> variants,
                                      std::string_view expecting) {
    const auto missing_tag = [&] {
        return std::unexpected(r.error(fmt::format("missing field `{}`", tag_key)));
    };
    if (PW_TRY(r.peek()) == Kind::Array) {
        PW_CHECK(r.begin_array(expecting));
        // An empty array is closed before the missing tag is reported, so the error points after
        // its bracket.
        if (!PW_TRY(r.next_element())) {
            PW_CHECK(r.end_array());
            return missing_tag();
        }
        const std::size_t variant = PW_TRY(read_variant_name(r, variants));
        Value::Array rest;
        while (PW_TRY(r.next_element()))
            rest.push_back(PW_TRY(r.read_content()));
        PW_CHECK(r.end_array());
        return Tagged{variant, Value{std::move(rest)}};
    }
    // Any kind other than an array ends up here, so a scalar fails with the `expecting` text.
    PW_CHECK(r.begin_object(expecting));
    std::optional<std::size_t> variant;
    Value::Object rest;
    while (auto key = PW_TRY(r.next_key())) {
        if (*key == tag_key) {
            // A second tag is refused before its value is read, even if it would name the same
            // variant.
            if (variant)
                return std::unexpected(r.error(fmt::format("duplicate field `{}`", tag_key)));
            variant = PW_TRY(read_variant_name(r, variants));
        } else {
            std::string name(*key);
            Value value = PW_TRY(r.read_content());
            rest.push_back(Member{std::move(name), std::move(value)});
        }
    }
    PW_CHECK(r.end_object());
    // Only after the last member is it certain that the tag is absent.
    if (!variant)
        return missing_tag();
    return Tagged{*variant, Value{std::move(rest)}};
}

} // namespace support::json
