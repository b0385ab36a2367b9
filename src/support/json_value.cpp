/*
 * Looks up, inserts, compares and orders the contents of untyped JSON values. Lookup scans an
 * object's members in stored order, so it works on sorted and on buffered objects, while insertion
 * uses binary search and needs ascending keys without repeats. Sorting turns the buffered form
 * into the one that insertion needs.
 */
#include "support/json_value.hpp"

#include <algorithm>

namespace support::json {

// The cases follow the order of the alternatives in `data`, with three number types sharing one
// kind; reordering the variant means renumbering them.
Kind Value::kind() const {
    switch (data.index()) {
    case 0:
        return Kind::Null;
    case 1:
        return Kind::Bool;
    case 2:
    case 3:
    case 4:
        return Kind::Number;
    case 5:
        return Kind::String;
    case 6:
        return Kind::Array;
    default:
        return Kind::Object;
    }
}

const Value* Value::find(std::string_view key) const {
    const auto* members = std::get_if<Object>(&data);
    if (!members)
        return nullptr;
    for (const auto& member : *members)
        if (member.key == key)
            return &member.value;
    return nullptr;
}

// The value must already hold an object: std::get throws std::bad_variant_access otherwise.
void Value::set(std::string key, Value value) {
    auto& members = std::get<Object>(data);
    auto at = std::lower_bound(members.begin(), members.end(), key,
                               [](const Member& m, const std::string& k) { return m.key < k; });
    if (at != members.end() && at->key == key)
        at->value = std::move(value);
    else
        members.insert(at, Member{std::move(key), std::move(value)});
}

bool operator==(const Value& a, const Value& b) {
    return a.data == b.data;
}

void sort_members(Value::Object& members) {
    const auto strictly_ascending =
        std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
            // Equal neighbours also count as out of order, so repeated keys reach the merge below:
            // b=1, a=2, b=3 becomes a=2, b=3.
            return !(a.key < b.key);
        }) == members.end();
    if (strictly_ascending)
        return;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    // Within a run of equal keys the text's order survived the stable sort: keep the run's last member.
    auto out = members.begin();
    for (auto it = members.begin(); it != members.end();) {
        auto last = it;
        while (last + 1 != members.end() && (last + 1)->key == it->key)
            ++last;
        // Skips moving a member onto itself, which could lose its contents.
        if (out != last)
            *out = std::move(*last);
        ++out;
        it = last + 1;
    }
    members.erase(out, members.end());
}

} // namespace support::json
