/*
 * Turns the bytes of an OpenRaster file, a ZIP archive, into a CachedImage holding its layers. The
 * archive is walked twice: first for stack.xml, which gives the canvas size and the layer list,
 * then for the entries those layers name. A bad container, an unusable stack.xml or a total limit
 * exceeded fails the whole image, while an entry that is missing or cannot be decoded only leaves
 * its layers undrawn. Running byte counts carried from entry to entry enforce the totals. The
 * number parsers are strict: the whole text must be a number.
 */
#include "renderer_core/image_ora.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <pugixml.hpp>

#include "renderer_core/image_decode.hpp"
#include "support/c_handle.hpp"
#include "support/utf8.hpp"

namespace renderer_core::image_cache {

namespace {

// An entry larger than this is treated as unreadable rather than held in memory; the stack description
// is text of a few kilobytes, and parsing it takes a few times its size.
constexpr std::size_t max_entry_bytes = std::size_t{512} << 20;
constexpr std::size_t max_stack_bytes = std::size_t{16} << 20;

using ArchivePtr = support::CHandle<archive, archive_read_free>;

// The reader works on the caller's bytes in place, so they must outlive it.
ArchivePtr open_archive(std::string_view bytes) {
    ArchivePtr reader(archive_read_new());
    if (!reader)
        return nullptr;
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return nullptr;
    return reader;
}

// Calls take(name) for the entries of the archive in order, once for each name, until it returns false.
// take(name, reader, entry) reads the entry's content with read_entry. False when the bytes are not a ZIP
// archive.
template <class Take> bool for_each_entry(std::string_view bytes, Take&& take) {
    ArchivePtr reader = open_archive(bytes);
    if (!reader)
        return false;
    // When an archive repeats a name, the first entry with it is the one offered and later ones
    // are skipped.
    std::set<std::string> seen;
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        // These end the walk. ARCHIVE_RETRY is tested here because it ranks above ARCHIVE_WARN and
        // would pass the next check.
        if (status == ARCHIVE_EOF || status == ARCHIVE_FATAL || status == ARCHIVE_RETRY)
            break;
        // What remains below ARCHIVE_WARN is ARCHIVE_FAILED, which spoils this entry but lets the
        // walk go on.
        if (status < ARCHIVE_WARN)
            continue;
        // The raw name stands in when the stored one cannot be converted to UTF-8.
        const char* name = archive_entry_pathname_utf8(entry);
        if (!name)
            name = archive_entry_pathname(entry);
        if (!name || !seen.insert(name).second)
            continue;
        if (!take(std::string_view(name), reader.get(), entry))
            break;
    }
    // True says only that the archive opened: headers may have broken off midway, and take may
    // have seen no entry.
    return true;
}

// The content of the current entry; nothing when it cannot be read (unsupported method, bad checksum) or
// holds more than `cap` bytes (then `over_cap` is set, before anything is inflated when the entry says so).
std::optional<std::string> read_entry(archive* reader, archive_entry* entry, std::size_t cap,
                                      bool* over_cap = nullptr) {
    std::string data;
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > cap) {
        if (over_cap)
            *over_cap = true;
        return std::nullopt;
    }
    while (true) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            return data;
        // Each block must start exactly where the data so far ends; a gap or an overlap makes the
        // entry unreadable.
        if (status < ARCHIVE_WARN || offset < 0 || static_cast<std::uint64_t>(offset) != data.size())
            return std::nullopt;
        // Written as a subtraction so it cannot overflow; data never exceeds cap, so it cannot
        // wrap either. With a cap of 10 and 8 bytes held, a block of 3 is refused because 3 > 2.
        if (size > cap - data.size()) {
            if (over_cap)
                *over_cap = true;
            return std::nullopt;
        }
        data.append(static_cast<const char*>(block), size);
    }
}

// One layer element of stack.xml; src is the archive entry name, matched exactly.
struct LayerRecord {
    std::string name;
    std::string src;
    std::int32_t x;
    std::int32_t y;
};

std::string attribute_or_empty(const pugi::xml_node& node, const char* name) {
    pugi::xml_attribute attribute = node.attribute(name);
    return attribute ? attribute.value() : "";
}

// A missing offset, one out of range, or one that is not a whole number, such as "12.5", counts as
// 0.
std::int32_t offset_attribute(const pugi::xml_node& node, const char* name) {
    pugi::xml_attribute attribute = node.attribute(name);
    return attribute ? parse_i32(attribute.value()).value_or(0) : 0;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

} // namespace

// Reads an optional sign and then a decimal, inf, infinity or nan in any case. The sign is taken
// off first because std::from_chars rejects a leading plus; "-.5e1" becomes ".5e1", reads as 5 and
// returns -5.
std::optional<float> parse_f32(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (body.starts_with('+') || body.starts_with('-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    float sign = negative ? -1.0f : 1.0f;
    if (equal_ignoring_ascii_case(body, "inf") || equal_ignoring_ascii_case(body, "infinity")) {
        return sign * std::numeric_limits<float>::infinity();
    }
    if (equal_ignoring_ascii_case(body, "nan"))
        return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);

    // The form is checked by hand because std::from_chars would stop early and accept a prefix.
    // Here "3px" fails for its leftover text, "1e" for its missing exponent digits, "." for having
    // no digit and "+-3" for its second sign.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < body.size() && digit(body[i]))
        ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && digit(body[i]))
            ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0)
        return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-'))
            ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && digit(body[i]))
            ++i, ++exponent_digits;
        if (exponent_digits == 0)
            return std::nullopt;
    }
    if (i != body.size())
        return std::nullopt;

    float value = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // std::from_chars leaves value untouched in this case, so it has to be read again: 1e40 gives
    // infinity and 1e-50 gives zero.
    if (error == std::errc::result_out_of_range) {
        // Overflow to infinity and underflow to zero or a subnormal, correctly rounded; the text is a
        // validated plain decimal, so the C library reads it the same in any locale with a "." point.
        std::string copy(body);
        value = std::strtof(copy.c_str(), nullptr);
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    // Applied last, so "-0" keeps its sign.
    return sign * value;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    // std::from_chars accepts a minus but no plus, so one plus is dropped here. The inner check
    // keeps "+-5" from being read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-'))
            return std::nullopt;
    }
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text, trailing characters and values outside 32 bits, such as "2147483648", all give
    // nothing.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

Decoded<CachedImage> load_ora_from_data(std::string_view bytes, std::uint64_t max_decoded_bytes) {
    // The false marks a failure that is not about a size limit.
    const auto unusable = [](std::string message) {
        return std::unexpected(DecodeFailure{false, std::move(message)});
    };
    // The outer optional tells whether the entry was found, the inner one whether it could be
    // read.
    std::optional<std::optional<std::string>> stack_xml;
    const bool zip = for_each_entry(bytes, [&](std::string_view name, archive* reader, archive_entry* entry) {
        if (name != "stack.xml")
            return true;
        stack_xml = read_entry(reader, entry, max_stack_bytes);
        return false;
    });
    if (!zip)
        return unusable("not a ZIP archive");
    // The parser below is told that the text is UTF-8, so that is verified first.
    if (!stack_xml || !*stack_xml || !support::utf8::is_valid(**stack_xml))
        return unusable("no readable stack.xml");

    pugi::xml_document document;
    const std::string& text = **stack_xml;
    if (!document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8))
        return unusable("stack.xml is not XML");
    pugi::xml_node root = document.document_element();
    if (!root)
        return unusable("stack.xml is not XML");
    pugi::xml_attribute w = root.attribute("w");
    pugi::xml_attribute h = root.attribute("h");
    auto width = w ? parse_f32(w.value()) : std::nullopt;
    auto height = h ? parse_f32(h.value()) : std::nullopt;
    if (!width || !height)
        return unusable("stack.xml has no usable size");
    pugi::xml_node stack = root.child("stack");
    if (!stack)
        return unusable("stack.xml has no stack");

    std::vector<LayerRecord> records; // top layer first, as listed
    std::set<std::string, std::less<>> sources;
    // Only direct children named "layer" are taken; nested stacks are not entered.
    for (const auto& layer : stack.children("layer")) {
        records.push_back({attribute_or_empty(layer, "name"), attribute_or_empty(layer, "src"),
                           offset_attribute(layer, "x"), offset_attribute(layer, "y")});
        sources.insert(records.back().src);
    }
    // Everything needed has been copied into records, so the tree and its text are freed before
    // the large image data is read. The reference text dangles from here on.
    document.reset();
    stack_xml.reset();

    // Each named entry is read and decoded once, however many layers name it, and its bytes are let go
    // before the next one is read. The decoded layers together stay within `max_decoded_bytes`.
    std::map<std::string, std::shared_ptr<const RawPixmap>, std::less<>> pixmaps;
    std::uint64_t decoded_bytes = 0;
    std::uint64_t inflated_bytes = 0; // of the entries read, together: each is checked as it inflates
    std::optional<DecodeFailure> too_large;
    for_each_entry(bytes, [&](std::string_view name, archive* reader, archive_entry* entry) {
        if (!sources.contains(name))
            return true;
        bool over_cap = false;
        // Cannot wrap, since read_entry never returns more than what was left.
        const std::size_t left = static_cast<std::size_t>(max_ora_inflated_bytes - inflated_bytes);
        const auto data = read_entry(reader, entry, std::min(max_entry_bytes, left), &over_cap);
        // Tells the two caps apart. If the total was the tighter one, as when 100 MiB are left and
        // the entry holds 200, the image fails; if the entry alone is over max_entry_bytes, it is
        // skipped as unreadable.
        if (over_cap && left <= max_entry_bytes) {
            too_large =
                DecodeFailure{true, fmt::format("its layers inflate to more than the limit of {} bytes",
                                                max_ora_inflated_bytes)};
            return false;
        }
        if (!data)
            return true;
        inflated_bytes += data->size();
        // The remaining byte budget becomes a pixel limit at 4 bytes per pixel: with a maximum of
        // 400 bytes and 100 used, 75 pixels may follow.
        auto pixmap = decode_raster(*data, (max_decoded_bytes - decoded_bytes) / 4);
        if (!pixmap) {
            // Exceeding the budget fails the whole image; other decoding errors drop just this
            // entry.
            if (pixmap.error().over_limit) {
                too_large = DecodeFailure{
                    true, fmt::format("the layers decode to more than {} bytes", max_decoded_bytes)};
                return false;
            }
            return true;
        }
        decoded_bytes += pixmap->pixels.size();
        pixmaps.emplace(name, std::make_shared<const RawPixmap>(std::move(*pixmap)));
        return true;
    });
    if (too_large)
        return std::unexpected(std::move(*too_large));

    auto labels = std::make_shared<std::vector<std::string>>();
    labels->reserve(records.size());
    CachedImage::Ora ora;
    // Walks the list backwards to turn top first into bottom first. Every record adds a label but
    // only those with pixels add a layer, so an index into labels need not fit ora.layers.
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        // Copied here, before the name is moved into the layer below.
        labels->push_back(record->name);
        auto found = pixmaps.find(record->src);
        if (found != pixmaps.end())
            ora.layers.push_back({std::move(record->name), found->second, record->x, record->y});
    }
    return CachedImage{std::move(ora), std::move(labels), *width, *height};
}

} // namespace renderer_core::image_cache
