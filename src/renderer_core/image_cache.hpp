#pragma once
// Images named by image nodes, loaded once and shared by every thread: premultiplied raster pixels,
// parsed SVG documents (whole or showing one layer) and OpenRaster layer stacks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace renderer_core::image_cache {

class SvgDocument; // image_svg.hpp

// 4 bytes per pixel, red, green, blue, alpha, rows top to bottom, colours premultiplied by alpha.
struct RawPixmap {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct OraLayer {
    std::string name;
    RawPixmap pixmap;
    std::int32_t x = 0; // offset of the layer's top-left corner in the canvas, pixels
    std::int32_t y = 0;
};

// Immutable once stored; shared by the cache and every user.
struct CachedImage {
    struct Svg {
        std::shared_ptr<const SvgDocument> document;
        std::shared_ptr<const std::string> data; // the bytes the document was parsed from
    };
    struct Raster {
        RawPixmap pixmap;
    };
    struct Ora {
        std::vector<OraLayer> layers; // bottom layer first
    };

    std::variant<Svg, Raster, Ora> kind;
    // Top-level SVG layer labels in document order, or every OpenRaster layer name bottom first; absent
    // for PNG and JPEG images and for single-layer SVG images.
    std::shared_ptr<const std::vector<std::string>> labels;
    float width = 0; // natural size
    float height = 0;
};

// The image at `path` (keyed by the path text exactly as given), loaded on first use; nullptr when the
// file cannot be read or decoded or its extension is not svg, svgz, png, jpg, jpeg or ora.
std::shared_ptr<const CachedImage> load_image(std::string_view path);

// The SVG image at `path` with every top-level labelled group except those labelled `label` hidden.
std::shared_ptr<const CachedImage> load_svg_layer(std::string_view path, std::string_view label);

// The natural size of `load_image(path)`.
std::optional<std::pair<float, float>> measure_image(std::string_view path);

// Empties the cache, so that files changed on disk are read again. Images handed out stay valid.
void clear_image_cache();

// Largest number of pixels an image may declare; larger ones are refused before anything is allocated.
inline constexpr std::uint64_t max_image_pixels = std::uint64_t{1} << 27; // 512 MiB of RGBA

} // namespace renderer_core::image_cache
