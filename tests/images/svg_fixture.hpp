#pragma once
// What the SVG image tests share: a small ARGB32 target read back pixel by pixel, the colours of the
// three-layer fixture, and the image test fixture.

#include <cstdint>
#include <variant>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>

#include "common/image_test.hpp"
#include "images/image_cache.hpp"
#include "images/svg_document.hpp"

namespace svg_fixture {

namespace ic = renderer_core::image_cache;

// --- drawing and reading back ---------------------------------------------------------------------------

struct Surface {
    cairo_surface_t* surface;
    cairo_t* cr;
    Surface(int width, int height)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)), cr(cairo_create(surface)) {
    }
    ~Surface() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    std::uint32_t pixel(int x, int y) {
        cairo_surface_flush(surface);
        auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        return reinterpret_cast<std::uint32_t*>(row)[x];
    }
};

constexpr std::uint32_t red = 0xffff0000, green = 0xff00ff00, blue = 0xff0000ff, clear = 0;

inline std::vector<std::uint32_t> draw_cells(const ic::CachedImage& image) {
    Surface target(30, 10);
    auto& svg = std::get<ic::CachedImage::Svg>(image.kind);
    EXPECT_TRUE(svg.document->render(target.cr).has_value());
    return {target.pixel(5, 5), target.pixel(15, 5), target.pixel(25, 5)};
}

class SvgImageTest : public test_common::ImageTest {};

} // namespace svg_fixture
