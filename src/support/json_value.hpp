#pragma once
// Untyped JSON values: what a document holds where no schema applies (node `info` values), and the
// buffered content that a typed decoder reads twice (internally tagged enums).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace support::json {

// The JSON kind of a value, as the reader peeks it.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
    using Null = std::monostate;
    using Array = std::vector<Value>;
    // Members in ascending byte order of their keys, each key once: the form of every value read with
    // `Reader::read_value` and kept by `set`. Buffered content (`Reader::read_content`) instead keeps the
    // text's order and repeated keys, so that a decoder meets them as it would in the text.
    using Object = std::vector<Member>;

    // Non-negative integers are u64, negative integers i64, every other number f64.
    std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;

    Kind kind() const;

    // The value of the first member named `key` of an object; null for other kinds or a missing key.
    const Value* find(std::string_view key) const;
    // Sets a member of an object in ascending key order, replacing a member of that key.
    void set(std::string key, Value value);

    friend bool operator==(const Value& a, const Value& b);
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member& a, const Member& b) = default;
};

// Puts an object's members into ascending key order, the last of several members of one key winning
// (what reading a text with repeated keys into a value means).
void sort_members(Value::Object& members);

} // namespace support::json
