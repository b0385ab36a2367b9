#include "support/json_fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace json = support::json;

namespace {

// name and count required; the rest optional, one of each kind of reader.
struct Item {
    std::string name;
    std::uint32_t count = 0;
    bool flag = false;
    std::vector<std::string> tags;
    std::optional<std::uint32_t> limit;
    std::map<std::string, std::string> labels;
    std::string level = "low";
    bool checked = false;
};

// A key read its own way, and one whose reader fills the record itself.
constexpr auto read_level = [](json::Reader& r) -> support::Result<std::string> {
    constexpr std::array<std::string_view, 2> levels = {"low", "high"};
    return std::string(levels[PW_TRY(json::read_variant_name(r, levels))]);
};

support::Status read_checked(json::Reader& r, Item& item) {
    PW_CHECK(json::read_u32(r));
    item.checked = true;
    return {};
}

constexpr auto required = json::Presence::Required;

// The first two keys as a part that several records could share.
constexpr std::array<json::Field<Item>, 2> head = {json::field<&Item::name>("name", required),
                                                   json::field<&Item::count>("count", required)};

const json::Fields<Item>& item_fields(json::UnknownKeys unknown) {
    auto make = [](json::UnknownKeys u) {
        return json::Fields<Item>(
            "struct Item", u, head, json::field<&Item::flag>("flag"), json::field<&Item::tags>("tags"),
            json::field<&Item::limit>("limit"), json::field<&Item::labels>("labels"),
            json::field<&Item::level, read_level>("level"), json::field<read_checked>("checked"));
    };
    static const json::Fields<Item> skip = make(json::UnknownKeys::Skip);
    static const json::Fields<Item> refuse = make(json::UnknownKeys::Refuse);
    return unknown == json::UnknownKeys::Skip ? skip : refuse;
}

std::string show(const Item& item) {
    std::string labels;
    for (const auto& [key, value] : item.labels)
        labels += fmt::format(" {}={}", key, value);
    return fmt::format("{} {} {} [{}] {} {{{}}} {} {}", item.name, item.count, item.flag,
                       fmt::join(item.tags, ","), item.limit ? std::to_string(*item.limit) : "-", labels,
                       item.level, item.checked);
}

// The record read from `text`, shown, or the error message.
template <class Read> std::string run(std::string_view text, Read&& read) {
    json::Reader r(text);
    auto item = read(r);
    if (!item)
        return item.error().message();
    if (auto end = r.finish(); !end)
        return end.error().message();
    return show(*item);
}

} // namespace

TEST(JsonFields, RecordsInBothFormsWithTheReadersMessages) {
    using enum json::UnknownKeys;
    struct Case {
        json::UnknownKeys unknown;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        // Both forms, defaults kept for absent keys, null leaves an optional empty.
        {Skip, R"({"count":2,"name":"a"})", "a 2 false [] - {} low false"},
        {Skip,
         R"({"name":"a","count":2,"flag":true,"tags":["x","y"],"limit":null,"labels":{"k":"v"},"level":"high",)"
         R"("checked":1})",
         "a 2 true [x,y] - { k=v} high true"},
        {Skip, R"(["a",2,true,["x"],7])", "a 2 true [x] 7 {} low false"},
        {Skip, R"({"name":"a","count":2,"labels":{"k":"1","k":"2"}})", "a 2 false [] - { k=2} low false"},
        // Unknown keys: skipped (any value) or refused, naming every key.
        {Skip, R"({"name":"a","other":[1,{"x":2}],"count":2})", "a 2 false [] - {} low false"},
        {Refuse, R"({"name":"a","other":1,"count":2})",
         "unknown field `other`, expected one of `name`, `count`, `flag`, `tags`, `limit`, `labels`, "
         "`level`, "
         "`checked` at line 1 column 19"},
        // Missing required keys: the first in declared order, at the closing brace.
        {Skip, R"({"flag":true})", "missing field `name` at line 1 column 13"},
        {Skip, R"({"name":"a"})", "missing field `count` at line 1 column 12"},
        {Skip, R"(["a"])", "invalid length 1, expected struct Item with 8 elements at line 1 column 5"},
        {Skip, R"(["a",1,true,[],null,{},"low",0,9])", "trailing characters at line 1 column 32"},
        // Wrong types and values, right after the value; the record itself of the wrong kind.
        {Skip, R"({"name":"a","count":"2"})", "invalid type: string \"2\", expected u32 at line 1 column 23"},
        {Skip, R"({"name":"a","count":2,"tags":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 31"},
        {Skip, R"({"name":"a","count":2,"level":"mid"})",
         "unknown variant `mid`, expected one of `low`, `high` at line 1 column 35"},
        {Skip, R"({"name":"a","count":2,"checked":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 34"},
        {Skip, R"("a")", "invalid type: string \"a\", expected struct Item at line 1 column 3"},
        // A repeated key, at its closing quote, before its value is read.
        {Skip, R"({"name":"a","count":2,"name":[)", "duplicate field `name` at line 1 column 28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto& fields = item_fields(c.unknown);
        EXPECT_EQ(run(c.text, [&](json::Reader& r) { return fields.read(r); }), c.expected);
    }
}

TEST(JsonFields, ReadIntoKeepsTheCallersDefaults) {
    Item item;
    item.tags = {"kept"};
    item.level = "high";
    json::Reader r(R"({"name":"b","count":3})");
    ASSERT_TRUE(item_fields(json::UnknownKeys::Skip).read_into(r, item));
    EXPECT_EQ(show(item), "b 3 false [kept] - {} high false");
}
