/*
 * Loads image files by extension and keeps the decoded results in one map shared by the whole
 * process. A request looks in the map first, then reads and decodes without the lock, then stores
 * the result, so two threads may load the same file at once and the later store wins. Failures are
 * not stored, so the next request tries again. Single-layer SVG images are built from the bytes of
 * the cached whole image and get entries of their own. Callers hold shared pointers, which keep an
 * image alive after its entry is replaced or cleared.
 */
#include "renderer_core/image_cache.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "renderer_core/image_decode.hpp"
#include "renderer_core/image_ora.hpp"
#include "renderer_core/image_svg.hpp"
#include "renderer_core/resources.hpp"
#include "support/log.hpp"

namespace renderer_core::image_cache {

namespace {

// Together with std::equal_to<> this lets find() take a string_view, so a lookup with a path
// builds no std::string.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The process-wide cache. The lock is held for a lookup, an insertion or the clearing only, never while a
// file is read or decoded.
struct ImageCache {
    std::mutex mutex;
    // Keyed by the path, or by path, NUL and layer label for a single-layer image. load_image
    // stores nothing under a path containing a NUL.
    std::unordered_map<std::string, std::shared_ptr<const CachedImage>, KeyHash, std::equal_to<>> entries;
};

ImageCache& image_cache() {
    // Never deleted, so no destructor runs at exit while another thread may still use the map. The
    // first call constructs it, which the language makes thread-safe.
    static ImageCache* const cache = new ImageCache(); // used until the process ends, by any thread
    return *cache;
}

// The shared pointer is copied while the lock is held, so a concurrent clear cannot free the image
// before the caller owns a share.
std::shared_ptr<const CachedImage> cache_get(std::string_view key) {
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(key);
    return it == cache.entries.end() ? nullptr : it->second;
}

// Stores the image, replacing an entry another thread stored meanwhile, and returns it.
std::shared_ptr<const CachedImage> cache_store(std::string key, CachedImage image) {
    auto shared = std::make_shared<const CachedImage>(std::move(image));
    // Must be declared before the lock guard: locals are destroyed in reverse order, so the old
    // image goes after the unlock.
    std::shared_ptr<const CachedImage> replaced; // freed after the lock is released
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    auto [it, inserted] = cache.entries.try_emplace(std::move(key), shared);
    if (!inserted)
        replaced = std::exchange(it->second, shared);
    return shared;
}

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::optional<std::string> read_file(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return std::nullopt;
    std::string bytes;
    std::array<char, 1 << 16> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get()))
        bytes.append(buffer.data(), n);
    // fread returns 0 at the end of the file and on an error alike; this check keeps a partly read
    // file from passing as complete.
    if (std::ferror(file.get()))
        return std::nullopt;
    return bytes;
}

// An Svg image of the bytes, or nothing when they do not parse. Labels are read from the XML text,
// inflated first when the bytes are gzip-compressed.
std::optional<CachedImage> load_svg(std::shared_ptr<const std::string> bytes, bool with_labels) {
    auto document = SvgDocument::parse(bytes);
    if (!document)
        return std::nullopt;
    std::shared_ptr<const std::vector<std::string>> labels;
    if (with_labels) {
        std::string_view xml = *bytes;
        // Declared outside the branch because xml may point into it until the labels are read.
        std::optional<std::string> inflated;
        if (is_gzip(xml)) {
            inflated = inflate_gzip(xml);
            // If inflation fails there is no text to search, so the label list is empty but the
            // image is still returned.
            xml = inflated ? std::string_view(*inflated) : std::string_view();
        }
        labels = std::make_shared<const std::vector<std::string>>(svg_layer_labels(xml));
    }
    // Read before the document is moved into the result below.
    auto width = static_cast<float>(document->width());
    auto height = static_cast<float>(document->height());
    return CachedImage{CachedImage::Svg{std::move(document), std::move(bytes)}, std::move(labels), width,
                       height};
}

std::optional<CachedImage> load_raster(std::string_view bytes) {
    auto pixmap = decode_raster(bytes);
    if (!pixmap)
        return std::nullopt;
    auto width = static_cast<float>(pixmap->width);
    auto height = static_cast<float>(pixmap->height);
    return CachedImage{CachedImage::Raster{std::move(*pixmap)}, nullptr, width, height};
}

} // namespace

std::shared_ptr<const CachedImage> load_image(std::string_view path) {
    if (auto cached = cache_get(path))
        return cached;
    // A path with a NUL byte would name a different file to the C library.
    if (path.find('\0') != std::string_view::npos)
        return nullptr;
    std::string key(path);
    auto extension = resources::lowercase_extension(path);
    if (!extension)
        return nullptr;
    // The extension selects only the loader. Within the raster group the content's signature picks
    // the decoder, so a PNG named .jpg still decodes.
    bool svg = *extension == "svg" || *extension == "svgz";
    bool raster = *extension == "png" || *extension == "jpg" || *extension == "jpeg";
    bool ora = *extension == "ora";
    if (!svg && !raster && !ora)
        return nullptr;
    auto bytes = read_file(key);
    if (!bytes)
        return nullptr;

    std::optional<CachedImage> image;
    if (svg) {
        image = load_svg(std::make_shared<const std::string>(std::move(*bytes)), true);
    } else if (raster) {
        image = load_raster(*bytes);
    } else {
        image = load_ora_from_data(*bytes);
    }
    if (!image)
        return nullptr;
    return cache_store(std::move(key), std::move(*image));
}

std::shared_ptr<const CachedImage> load_svg_layer(std::string_view path, std::string_view label) {
    // For path "a.svg" and label "sky" the key is "a.svg", a NUL, then "sky".
    std::string key(path);
    key += '\0';
    key += label;
    if (auto cached = cache_get(key))
        return cached;
    auto whole = load_image(path);
    if (!whole)
        return nullptr;
    // Raster and OpenRaster images have no SVG layers to isolate, so they give nullptr.
    auto* svg = std::get_if<CachedImage::Svg>(&whole->kind);
    if (!svg)
        return nullptr;

    std::optional<std::string> inflated;
    if (is_gzip(*svg->data))
        inflated = inflate_gzip(*svg->data);
    std::optional<std::string> edited;
    // Gzip data that fails to inflate is not searched for layers; edited stays empty and the
    // original bytes are used as they are.
    if (inflated || !is_gzip(*svg->data))
        edited = hide_other_layers(inflated ? *inflated : *svg->data, label);
    // Text that is not XML is drawn whole.
    auto bytes = edited ? std::make_shared<const std::string>(std::move(*edited)) : svg->data;
    // Labels are left out, so labels is null in a single-layer image.
    auto image = load_svg(std::move(bytes), false);
    if (!image)
        return nullptr;
    return cache_store(std::move(key), std::move(*image));
}

// Measuring loads and caches the whole image, so a later load_image of the same path finds it
// ready.
std::optional<std::pair<float, float>> measure_image(std::string_view path) {
    auto image = load_image(path);
    if (!image)
        return std::nullopt;
    return std::pair{image->width, image->height};
}

void clear_image_cache() {
    // Declared before the lock guard so that the swapped-out entries, and images nobody else
    // holds, are destroyed after the unlock.
    decltype(ImageCache::entries) removed_entries; // freed after the lock is released
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    std::size_t removed = cache.entries.size();
    if (removed == 0)
        return;
    removed_entries.swap(cache.entries);
    PW_LOG_DEBUG("renderer_core::image_cache", "image cache cleared", ("removed", removed));
}

} // namespace renderer_core::image_cache
