#pragma once
// Records read from a table of fields: each key stands beside the member it fills and the member's type
// picks its reader, so a record's keys, their order (which is also its array form) and their readers are
// written once, in one place.
//
//     static const json::Fields<Params> fields("struct Params", json::UnknownKeys::Skip,
//                                              json::field<&Params::name>("name", json::Presence::Required),
//                                              json::field<&Params::fps>("fps"));
//     Params params = PW_TRY(fields.read(reader));
//
// Reading is read_record's: object or array form, repeats refused, unknown keys skipped or refused,
// missing required keys named in declared order. Members whose key is absent keep the record's defaults.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json_reader.hpp"

namespace support::json {

// How a member of type T is read: `static Result<T> read(Reader&)`. The common types are here; a module
// specialises it for its own types beside their readers.
template <class T> struct FieldReader;

template <> struct FieldReader<bool> { static Result<bool> read(Reader& r); };
template <> struct FieldReader<std::uint32_t> { static Result<std::uint32_t> read(Reader& r); };
template <> struct FieldReader<std::string> { static Result<std::string> read(Reader& r); };
// Any JSON value, kept untyped.
template <> struct FieldReader<Value> { static Result<Value> read(Reader& r); };

// Null gives nothing.
template <class T> struct FieldReader<std::optional<T>> {
    static Result<std::optional<T>> read(Reader& r) { return read_optional(r, FieldReader<T>::read); }
};

template <class T> struct FieldReader<std::vector<T>> {
    static Result<std::vector<T>> read(Reader& r) {
        std::vector<T> items;
        PW_CHECK(read_sequence(r, [&]() -> Status {
            items.push_back(PW_TRY(FieldReader<T>::read(r)));
            return {};
        }));
        return items;
    }
};

// A repeated key keeps its last value, as for any map read from JSON.
template <class T> struct FieldReader<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(Reader& r) {
        std::map<std::string, T> entries;
        PW_CHECK(read_map(r, [&](std::string_view key) -> Status {
            std::string name(key);
            entries.insert_or_assign(std::move(name), PW_TRY(FieldReader<T>::read(r)));
            return {};
        }));
        return entries;
    }
};

enum class Presence : std::uint8_t { Optional, Required };

// One key of a record and the reader of its value into the record.
template <class Record> struct Field {
    std::string_view key;
    Status (*read)(Reader&, Record&);
    Presence presence = Presence::Optional;
};

namespace detail {

template <class M> struct MemberOf;
template <class R, class T> struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};

template <class F> struct FillerOf;
template <class R> struct FillerOf<Status (*)(Reader&, R&)> { using Record = R; };

template <auto Member, auto Read>
Status read_member(Reader& r, typename MemberOf<decltype(Member)>::Record& record) {
    if constexpr (std::is_null_pointer_v<decltype(Read)>)
        record.*Member = PW_TRY(FieldReader<typename MemberOf<decltype(Member)>::Type>::read(r));
    else
        record.*Member = PW_TRY(Read(r));
    return {};
}

} // namespace detail

// The key `key` filling `Member`, read by the FieldReader of the member's type, or by `Read` (a function or
// captureless lambda `Result<T>(Reader&)`) where one record reads that type its own way.
template <auto Member, auto Read = nullptr>
requires std::is_member_object_pointer_v<decltype(Member)>
constexpr auto field(std::string_view key, Presence presence = Presence::Optional) {
    using Record = typename detail::MemberOf<decltype(Member)>::Record;
    return Field<Record>{key, &detail::read_member<Member, Read>, presence};
}

// The key `key` read by `Fill`, a function `Status(Reader&, Record&)` that fills the record itself: a
// value that spreads over several members, or one that is checked and dropped.
template <auto Fill>
requires(!std::is_member_object_pointer_v<decltype(Fill)>) constexpr auto field(
    std::string_view key, Presence presence = Presence::Optional) {
    using Record = typename detail::FillerOf<decltype(Fill)>::Record;
    return Field<Record>{key, Fill, presence};
}

// The fields of one record type, in key order. Build one per record type, once (a static): it indexes its
// keys.
template <class Record> class Fields {
public:
    // `parts` are fields and arrays of fields (a run of keys that several records share), in key order.
    template <class... Parts>
    Fields(std::string_view expecting, UnknownKeys unknown_keys, const Parts&... parts)
        : Fields(expecting, unknown_keys, collect(parts...)) {}

    // Reads into a record that holds its defaults.
    Status read_into(Reader& r, Record& record) const {
        return read_record(r, shape_, [&](std::size_t index) { return fields_[index].read(r, record); });
    }
    Result<Record> read(Reader& r) const {
        Record record{};
        PW_CHECK(read_into(r, record));
        return record;
    }

    const RecordShape& shape() const { return shape_; }

private:
    Fields(std::string_view expecting, UnknownKeys unknown_keys, std::vector<Field<Record>> fields)
        : fields_(std::move(fields)), shape_(make_shape(expecting, unknown_keys, fields_)) {}

    template <class... Parts> static std::vector<Field<Record>> collect(const Parts&... parts) {
        std::vector<Field<Record>> fields;
        (append(fields, parts), ...);
        return fields;
    }
    static void append(std::vector<Field<Record>>& fields, const Field<Record>& field) {
        fields.push_back(field);
    }
    template <class Range> static void append(std::vector<Field<Record>>& fields, const Range& part) {
        fields.insert(fields.end(), std::begin(part), std::end(part));
    }

    static RecordShape make_shape(std::string_view expecting, UnknownKeys unknown_keys,
                                  const std::vector<Field<Record>>& fields) {
        std::vector<std::string_view> keys;
        std::uint64_t required = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            keys.push_back(fields[i].key);
            if (fields[i].presence == Presence::Required && i < 64)
                required |= std::uint64_t{1} << i;
        }
        return RecordShape(expecting, std::move(keys), required, unknown_keys);
    }

    std::vector<Field<Record>> fields_;
    RecordShape shape_;
};

} // namespace support::json
