#pragma once
// Images named by image nodes, loaded once and shared by every thread: premultiplied raster pixels,
// parsed SVG documents (whole or showing one layer) and OpenRaster layer stacks. An image is decoded once
// per file (device and inode), so every spelling of its path shares one decode. Everything the cache holds
// (decoded images, layer variants, the copies the raster back end draws from and its renderings) stays
// within one memory budget; the least recently used go first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scene/image_facts.hpp"
#include "support/memory_budget.hpp"

namespace renderer_core::image_cache {

class SvgDocument; // svg_document.hpp

// 4 bytes per pixel, red, green, blue, alpha, rows top to bottom, colours premultiplied by alpha.
struct RawPixmap {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct OraLayer {
    std::string name;
    std::shared_ptr<const RawPixmap> pixmap; // shared by the layers that name one archive entry
    std::int32_t x = 0;                      // offset of the layer's top-left corner in the canvas, pixels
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
    // Top-level SVG layer labels in document order (none for a compressed SVG file, which is always drawn
    // whole), or every OpenRaster layer name bottom first; absent for PNG and JPEG images and for
    // single-layer SVG images.
    std::shared_ptr<const std::vector<std::string>> labels;
    float width = 0; // natural size
    float height = 0;
};

// Premultiplied pixels as Cairo's ARGB32 image surfaces hold them: one native-endian 0xAARRGGBB word per
// pixel, rows of `width` words, top to bottom. Immutable once made, so that any number of threads may wrap
// them in image surfaces of their own at once without copying them.
struct DevicePixels {
    std::vector<std::uint32_t> words;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The image at `path`, loaded on first use; nullptr when the file cannot be read or decoded or its
// extension is not svg, svgz, png, jpg, jpeg or ora. Only regular files are read (opened without
// blocking), up to 512 MiB. An image refused for its size (more than max_image_pixels, or more decoded
// than default_image_budget allows) is reported with a warning. Nothing also when the memory budget refuses
// the decode: the calling thread's memory scope has then failed.
std::shared_ptr<const CachedImage> load_image(std::string_view path);

// The SVG image at `path` showing only the top-level layer labelled `label` (and whatever is no layer).
std::shared_ptr<const CachedImage> load_svg_layer(std::string_view path, std::string_view label);

// The natural size and labels of `load_image(path)`: what evaluation asks of an image (the program installs
// this as engine's image lookup).
std::optional<scene::ImageFacts> image_facts(std::string_view path);

// Empties the cache, so that files changed on disk are read again. Images handed out stay valid. Logs
// the number of entries removed ("image cache cleared", unless there were none): one for each path text a
// whole image was loaded by, and one for each path text and label a layer image was loaded by, however
// many of them name one file.
void clear_image_cache();

// The pixels of `pixmap` (a raster image's, or a layer's of an OpenRaster image, held by `image`) in the
// form the raster back end draws: converted once and kept with the image while it is cached (made for this
// use alone when it is not). Nothing for an empty pixmap.
std::shared_ptr<const DevicePixels> device_pixels(const std::shared_ptr<const CachedImage>& image,
                                                  const RawPixmap& pixmap);

// Rasters a back end makes from cached images (an SVG document drawn at one device scale), kept in the
// same budget under keys that name their source uniquely (SvgDocument::serial). Nothing when absent.
std::shared_ptr<const DevicePixels> find_rendering(std::string_view key);
// Keeps a rendering when its key was asked for and not found twice before (a document that moves is drawn
// anew every frame: keeping each rendering would only crowd the cache), unless it alone would take more
// than an eighth of the budget. Renderings together stay within that eighth.
void store_rendering(std::string key, std::shared_ptr<const DevicePixels> pixels);

// Largest number of pixels an image may declare; larger ones are refused before anything is allocated.
inline constexpr std::uint64_t max_image_pixels = std::uint64_t{1} << 27; // 512 MiB of RGBA

// Bytes the cache holds at most (within the process's memory budget, whose other users take back cached
// images no frame is drawing when they need the room). A single image may take half of it decoded, and at
// most a quarter of the process's budget: the copy a back end draws from takes as much again.
inline constexpr std::uint64_t default_image_budget = std::uint64_t{1} << 30;
void set_image_budget(std::uint64_t bytes); // the tests' small budgets
std::uint64_t image_budget();

} // namespace renderer_core::image_cache
