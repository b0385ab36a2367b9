#pragma once
// OpenRaster images: a ZIP archive of PNG layers described by "stack.xml".

#include <cstdint>
#include <optional>
#include <string_view>

#include "images/image_cache.hpp"
#include "images/image_decode.hpp"

namespace renderer_core::image_cache {

// The layer entries of an OpenRaster archive inflate to this much at most, together: a few kilobytes of
// archive can hold gigabytes of zeros, and inflating them takes seconds each.
inline constexpr std::uint64_t max_ora_inflated_bytes = std::uint64_t{128} << 20;

// The Ora image in the archive bytes; fails when the archive, its "stack.xml" or the canvas size is
// unusable, and (over the limit) when the layers would decode to more than `max_decoded_bytes` or inflate
// to more than max_ora_inflated_bytes. Layers whose image cannot be read or decoded are left out but keep
// their names in the labels. With `memory`, the layers' pixels are reserved in the memory budget as
// decode_raster does, into `memory`.
Decoded<CachedImage> load_ora_from_data(std::string_view bytes,
                                        std::uint64_t max_decoded_bytes = default_image_budget / 2,
                                        support::MemoryReservation* memory = nullptr);

// A 32-bit float by the decimal grammar: optional sign, digits with optional fraction and exponent, or
// inf, infinity, nan in any case; nothing else, no blanks.
std::optional<float> parse_f32(std::string_view text);

// A signed 32-bit decimal integer: optional sign and digits only.
std::optional<std::int32_t> parse_i32(std::string_view text);

} // namespace renderer_core::image_cache
