#pragma once
// PNG and JPEG decoding to premultiplied RGBA, the decoder chosen by the content's signature.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "images/image_cache.hpp"
#include "support/memory_budget.hpp"

namespace renderer_core::image_cache {

// Why content gives no image: a fault in it, a size beyond a limit (which is worth telling the user), or
// the process's memory budget refusing the memory (the calling scope has then failed with that error).
struct DecodeFailure {
    bool over_limit = false;
    std::string message;
    bool out_of_memory = false;
};
template <class T> using Decoded = std::expected<T, DecodeFailure>;

// A progressive JPEG is refused beyond max_jpeg_scans scans (files have ten or so), or beyond
// max_jpeg_scan_pixels of scans times pixels (each scan visits the whole image), but never below
// min_jpeg_scans.
inline constexpr std::uint64_t max_jpeg_scans = 100;
inline constexpr std::uint64_t min_jpeg_scans = 16;
inline constexpr std::uint64_t max_jpeg_scan_pixels = std::uint64_t{1} << 31;

// Decodes PNG or JPEG content. Fails on anything else, on a decoding error, and (over the limit) on a
// declared size above `max_pixels`, before anything is allocated for the pixels, or on more JPEG scans
// than max_jpeg_scans. With `memory`, the pixels and the decoder's own working memory (the whole-image
// coefficients of a progressive JPEG) are reserved in the memory budget before they are allocated, and
// `memory` keeps the pixels' share.
Decoded<RawPixmap> decode_raster(std::string_view bytes, std::uint64_t max_pixels = max_image_pixels,
                                 support::MemoryReservation* memory = nullptr);

// Straight 8-bit RGBA to a RawPixmap: every colour byte c of a pixel with alpha a becomes c·a/255
// (integer division).
RawPixmap image_to_raw_pixmap(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// `count` premultiplied RGBA pixels as Cairo's ARGB32 words (0xAARRGGBB).
void rgba_to_device_words(const std::uint8_t* rgba, std::uint32_t* words, std::size_t count);

} // namespace renderer_core::image_cache
