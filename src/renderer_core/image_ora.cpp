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
#include <pugixml.hpp>

#include "renderer_core/image_decode.hpp"
#include "renderer_core/utf8.hpp"

namespace renderer_core::image_cache {

namespace {

// An entry larger than this is treated as unreadable rather than held in memory.
constexpr std::size_t max_entry_bytes = std::size_t{512} << 20;

struct ArchiveFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// The contents of the first entry of each wanted name, streamed into memory (nothing is extracted to
// disk). A wanted entry that fails to read (unsupported method, bad checksum) maps to nothing; one that is
// absent does not appear. False when the bytes are not a ZIP archive.
bool read_entries(std::string_view bytes, const std::set<std::string>& wanted,
                  std::map<std::string, std::optional<std::string>>& found) {
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader)
        return false;
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return false;
    archive_entry* entry = nullptr;
    while (found.size() < wanted.size()) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF || status == ARCHIVE_FATAL || status == ARCHIVE_RETRY)
            break;
        if (status < ARCHIVE_WARN)
            continue;
        const char* name = archive_entry_pathname_utf8(entry);
        if (!name)
            name = archive_entry_pathname(entry);
        if (!name || !wanted.contains(name) || found.contains(name))
            continue;
        std::optional<std::string> data(std::in_place);
        char buffer[1 << 16];
        while (true) {
            la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n == 0)
                break;
            if (n < 0 || data->size() + static_cast<std::size_t>(n) > max_entry_bytes) {
                data.reset();
                break;
            }
            data->append(buffer, static_cast<std::size_t>(n));
        }
        found.emplace(name, std::move(data));
    }
    return true;
}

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
    if (error == std::errc::result_out_of_range) {
        // Overflow to infinity and underflow to zero or a subnormal, correctly rounded; the text is a
        // validated plain decimal, so the C library reads it the same in any locale with a "." point.
        std::string copy(body);
        value = std::strtof(copy.c_str(), nullptr);
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    return sign * value;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-'))
            return std::nullopt;
    }
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<CachedImage> load_ora_from_data(std::string_view bytes) {
    std::map<std::string, std::optional<std::string>> stack_entry;
    if (!read_entries(bytes, {"stack.xml"}, stack_entry))
        return std::nullopt;
    auto stack_xml = stack_entry.find("stack.xml");
    if (stack_xml == stack_entry.end() || !stack_xml->second || !utf8::is_valid(*stack_xml->second)) {
        return std::nullopt;
    }

    pugi::xml_document document;
    const std::string& text = *stack_xml->second;
    if (!document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) {
        return std::nullopt;
    }
    pugi::xml_node root = document.document_element();
    if (!root)
        return std::nullopt;
    pugi::xml_attribute w = root.attribute("w");
    pugi::xml_attribute h = root.attribute("h");
    if (!w || !h)
        return std::nullopt;
    auto width = parse_f32(w.value());
    auto height = parse_f32(h.value());
    if (!width || !height)
        return std::nullopt;
    pugi::xml_node stack = root.child("stack");
    if (!stack)
        return std::nullopt;

    std::vector<LayerRecord> records; // top layer first, as listed
    std::set<std::string> sources;
    for (const auto& layer : stack.children("layer")) {
        records.push_back({attribute_or_empty(layer, "name"), attribute_or_empty(layer, "src"),
                           offset_attribute(layer, "x"), offset_attribute(layer, "y")});
        sources.insert(records.back().src);
    }

    std::map<std::string, std::optional<std::string>> layer_entries;
    read_entries(bytes, sources, layer_entries);

    auto labels = std::make_shared<std::vector<std::string>>();
    CachedImage::Ora ora;
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        labels->push_back(record->name);
        auto entry = layer_entries.find(record->src);
        if (entry == layer_entries.end() || !entry->second)
            continue;
        auto pixmap = decode_raster(*entry->second);
        if (!pixmap)
            continue;
        ora.layers.push_back({record->name, std::move(*pixmap), record->x, record->y});
    }
    return CachedImage{std::move(ora), std::move(labels), *width, *height};
}

} // namespace renderer_core::image_cache
