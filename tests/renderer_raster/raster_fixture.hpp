#pragma once
// What the raster back end tests share: pixel values, their printing, and drawing a scene.

#include <ostream>
#include <utility>

#include <gtest/gtest.h>

#include "renderer_raster/render.hpp"

namespace renderer_raster {
// In every test file that prints pixels, so that all print them alike.
inline void PrintTo(const PremultipliedRgba& p, std::ostream* os) {
    *os << "rgba(" << int{p.r} << ", " << int{p.g} << ", " << int{p.b} << ", " << int{p.a} << ")";
}
} // namespace renderer_raster

namespace raster_fixture {

using renderer_raster::Pixmap;
using renderer_raster::PremultipliedRgba;

inline const PremultipliedRgba white_px{255, 255, 255, 255};
inline const PremultipliedRgba red_px{255, 0, 0, 255};
inline const PremultipliedRgba green_px{0, 255, 0, 255};
inline const PremultipliedRgba blue_px{0, 0, 255, 255};
inline const PremultipliedRgba black_px{0, 0, 0, 255};

inline Pixmap render(const renderer_core::scene::Scene& s, float scale = 1) {
    auto result = renderer_raster::RasterRenderer::render_scene(s, scale);
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
}

} // namespace raster_fixture
