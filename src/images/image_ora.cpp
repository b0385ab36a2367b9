/*
 * Turns the bytes of an OpenRaster archive into a CachedImage of positioned layers. The stack
 * description is read first, and its layer elements become records that outlive the XML. The
 * archive entries those records name are then decoded through decode_raster under shared size
 * limits, and finally records and pixels are joined by entry name, bottom layer first. The number
 * parsers accept a text only when the whole of it is a number; they give the canvas size, which is
 * required, and the layer offsets, which fall back to zero. No state is kept between calls.
 */
#include "images/image_ora.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <fmt/core.h>
#include <pugixml.hpp>

#include "images/image_decode.hpp"
#include "support/utf8.hpp"
#include "zip/archive.hpp"

namespace renderer_core::image_cache {

namespace {

// The stack description is text of a few kilobytes, and parsing it takes a few times its size.
constexpr std::size_t max_stack_bytes = std::size_t{16} << 20;
// More layers than any image has; the directory of so many entries is a few megabytes.
constexpr zip::Limits ora_limits{.entries = 65'535, .directory_bytes = 16 << 20};

// Copies of one layer element's attributes, owned here so that the XML tree can be freed before
// any pixels are decoded.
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

// A missing, malformed or out-of-range offset counts as 0, so a text such as "3.5" places the
// layer at 0 and does not fail the image.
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

// The sign is taken off first, because std::from_chars accepts no leading plus, and is applied
// again at the end. For "-1.5e2" the body "1.5e2" passes the scan and reads as 150, and the result
// is -150.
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
    // Multiplying a NaN by -1 need not change its sign bit, so the sign is copied onto it.
    if (equal_ignoring_ascii_case(body, "nan"))
        return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);

    // This scan alone fixes the accepted grammar: "5." and ".5" pass, while "." has no digit, "1e"
    // has no exponent digits and "1 " leaves a character over. A second sign, as in "+-5", fails
    // too, since it is no digit.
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

// std::from_chars takes a minus but no plus, so one plus is dropped here. What follows may not be
// a minus, or "+-5" would read as -5. Empty text, trailing characters and values outside 32 bits
// give nothing.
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

Decoded<CachedImage> load_ora_from_data(std::string_view bytes, std::uint64_t max_decoded_bytes,
                                        support::MemoryReservation* memory) {
    const auto unusable = [](std::string message) {
        return std::unexpected(DecodeFailure{false, std::move(message)});
    };
    const auto archive = zip::Archive::open(zip::Source::memory(bytes), ora_limits, "OpenRaster");
    if (!archive)
        return unusable("not a ZIP archive");
    const zip::Entry* stack_entry = archive->find("stack.xml");
    if (!stack_entry)
        return unusable("no readable stack.xml");
    auto stack_xml = archive->read_all(*stack_entry, max_stack_bytes);
    if (!stack_xml || !support::utf8::is_valid(*stack_xml))
        return unusable("no readable stack.xml");

    pugi::xml_document document;
    const std::string& text = *stack_xml;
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

    // Only layer elements directly under the root's stack are taken; the loop does not descend
    // into nested stacks.
    std::vector<LayerRecord> records; // top layer first, as listed
    std::set<std::string, std::less<>> sources;
    for (const auto& layer : stack.children("layer")) {
        records.push_back({attribute_or_empty(layer, "name"), attribute_or_empty(layer, "src"),
                           offset_attribute(layer, "x"), offset_attribute(layer, "y")});
        sources.insert(records.back().src);
    }
    document.reset();
    *stack_xml = std::string();

    // Each named entry is read and decoded once, however many layers name it, and its bytes are let go
    // before the next one is read. The entries read inflate to at most max_ora_inflated_bytes together (as
    // they declare: an entry is refused as soon as it holds more), and the decoded layers stay within
    // `max_decoded_bytes`.
    std::map<std::string, std::shared_ptr<const RawPixmap>, std::less<>> pixmaps;
    std::uint64_t decoded_bytes = 0;
    std::uint64_t inflated_bytes = 0;
    for (const zip::Entry& entry : archive->entries()) {
        if (!archive->counts(entry) || entry.type != zip::EntryType::File || !sources.contains(entry.name))
            continue;
        // Comparing with what is left of the limit, not with a sum, keeps a huge declared size
        // from wrapping around.
        if (entry.size > max_ora_inflated_bytes - inflated_bytes)
            return std::unexpected(
                DecodeFailure{true, fmt::format("its layers inflate to more than the limit of {} bytes",
                                                max_ora_inflated_bytes)});
        inflated_bytes += entry.size;
        const auto data = archive->read_all(entry, entry.size);
        if (!data)
            continue;
        // The remaining bytes become a pixel limit at 4 bytes per pixel: with 100 bytes allowed
        // and 40 used, the next layer may have 15 pixels. Since no pixmap can exceed that, the
        // subtraction never goes below zero.
        auto pixmap = decode_raster(*data, (max_decoded_bytes - decoded_bytes) / 4, memory);
        if (!pixmap) {
            // Running out of memory or passing the limit fails the whole image; an entry that
            // merely cannot be decoded is skipped, and the layers naming it go undrawn.
            if (pixmap.error().out_of_memory)
                return std::unexpected(std::move(pixmap).error());
            if (pixmap.error().over_limit)
                return std::unexpected(DecodeFailure{
                    true, fmt::format("the layers decode to more than {} bytes", max_decoded_bytes)});
            continue;
        }
        decoded_bytes += pixmap->pixels.size();
        pixmaps.emplace(entry.name, std::make_shared<const RawPixmap>(std::move(*pixmap)));
    }

    auto labels = std::make_shared<std::vector<std::string>>();
    labels->reserve(records.size());
    CachedImage::Ora ora;
    // Walking the records backwards turns the top-first listing into bottom-first order. Every
    // record gives a label, even one without pixels, so labels can outnumber layers and their
    // indexes need not match. The label is copied before the name is moved into the layer.
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        labels->push_back(record->name);
        auto found = pixmaps.find(record->src);
        if (found != pixmaps.end())
            ora.layers.push_back({std::move(record->name), found->second, record->x, record->y});
    }
    return CachedImage{std::move(ora), std::move(labels), *width, *height};
}

} // namespace renderer_core::image_cache
