// SVG images as the image cache loads them: the file written out and loaded whole, its first layers as
// single-layer variants, each drawn into a small raster.

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <cairo.h>

#include "images/image_cache.hpp"
#include "support/files.hpp"
#include "text/resources.hpp"

namespace {

namespace ic = renderer_core::image_cache;

void draw(const ic::CachedImage& image) {
    const auto& svg = std::get<ic::CachedImage::Svg>(image.kind);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, 64 / svg.document->width(), 64 / svg.document->height());
    (void)svg.document->render(cr);
    (void)svg.document->ink_extents();
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    renderer_core::resources::Resources::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The working directory is the fuzzing run's own.
    const char* path = "fuzz-input.svg";
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!support::write_file_atomically(path, bytes, {}, support::Durability::unsynced))
        return 0;
    ic::clear_image_cache();
    auto image = ic::load_image(path);
    if (!image)
        return 0;
    draw(*image);
    std::size_t drawn = 0;
    for (const std::string& label : *image->labels) {
        if (drawn++ == 3)
            break;
        if (auto layer = ic::load_svg_layer(path, label))
            draw(*layer);
    }
    if (auto none = ic::load_svg_layer(path, "\x01 no such layer"))
        draw(*none);
    return 0;
}
