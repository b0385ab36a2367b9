#pragma once
// PNG and JPEG decoding to premultiplied RGBA, the decoder chosen by the content's signature.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "renderer_core/image_cache.hpp"

namespace renderer_core::image_cache {

// Decodes PNG or JPEG content; anything else, a decoding error, or a declared size above
// `max_image_pixels` gives nothing.
std::optional<RawPixmap> decode_raster(std::string_view bytes);

// Straight 8-bit RGBA to a RawPixmap: every colour byte c of a pixel with alpha a becomes c·a/255
// (integer division).
RawPixmap image_to_raw_pixmap(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

} // namespace renderer_core::image_cache
