#include "renderer_core/gradient_stops.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>

namespace {

using renderer_core::gradient_stops::max_pattern_stops;
using renderer_core::gradient_stops::PatternStop;
using renderer_core::gradient_stops::raster_position_step;
using renderer_core::gradient_stops::reduce_pattern_stops;

std::vector<double> offsets(const std::vector<PatternStop>& stops) {
    std::vector<double> out;
    for (const PatternStop& stop : stops)
        out.push_back(stop.offset);
    return out;
}

// The pixels of a horizontal gradient over `width` pixels, drawn by Cairo from `stops` as given.
std::vector<std::uint32_t> draw(const std::vector<PatternStop>& stops, int width) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, 2);
    cairo_t* cr = cairo_create(surface);
    cairo_pattern_t* pattern = cairo_pattern_create_linear(0.3, 0, width - 0.7, 0);
    for (const PatternStop& stop : stops)
        cairo_pattern_add_color_stop_rgba(pattern, stop.offset, stop.r, stop.g, stop.b, stop.a);
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
    cairo_surface_flush(surface);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * 2);
    std::memcpy(pixels.data(), cairo_image_surface_get_data(surface), pixels.size() * 4);
    cairo_pattern_destroy(pattern);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return pixels;
}

} // namespace

TEST(GradientStops, RunsKeepTheirEnds) {
    const PatternStop red{0, 1, 0, 0, 1}, blue{0, 0, 0, 1, 1};
    const auto at = [](PatternStop stop, double offset) {
        stop.offset = offset;
        return stop;
    };
    struct Case {
        const char* name;
        std::vector<PatternStop> stops;
        double step;
        std::vector<double> kept;
    };
    const Case cases[] = {
        {"one position", {at(red, 0.5), at(blue, 0.5), at(red, 0.5), at(blue, 0.5)}, 0, {0.5, 0.5}},
        {"positions within one 16.16 step",
         {at(red, 0.25), at(blue, 0.25 + 1e-7), at(red, 0.25 + 2e-7), at(blue, 0.75)},
         raster_position_step,
         {0.25, 0.25 + 2e-7, 0.75}},
        {"the same positions compared exactly",
         {at(red, 0.25), at(blue, 0.25 + 1e-7), at(red, 0.25 + 2e-7), at(blue, 0.75)},
         0,
         {0.25, 0.25 + 1e-7, 0.25 + 2e-7, 0.75}},
        {"one colour", {at(red, 0), at(red, 0.2), at(red, 0.4), at(red, 0.6), at(blue, 1)}, 0, {0, 0.6, 1}},
        {"alternating colours", {at(red, 0), at(blue, 0.3), at(red, 0.6), at(blue, 1)}, 0, {0, 0.3, 0.6, 1}},
        {"a single stop", {at(red, 0.4)}, 0, {0.4}},
        {"none", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offsets(reduce_pattern_stops(c.stops, c.step)), c.kept);
    }
}

// What is dropped is never looked up for a pixel: the gradient draws exactly as with every stop.
TEST(GradientStops, ExactReductionKeepsEveryPixel) {
    std::vector<PatternStop> stops;
    for (int i = 0; i < 3000; ++i) {
        const double offset = (i / 6) / 500.0; // runs of six stops at each position
        const double shade = (i / 12) % 2;     // colour runs across positions
        stops.push_back({offset, shade, 0.5, 1 - shade, (i % 5) / 4.0});
    }
    const auto reduced = reduce_pattern_stops(stops, renderer_core::gradient_stops::raster_position_step);
    EXPECT_LT(reduced.size(), stops.size() / 2);
    EXPECT_LE(reduced.size(), max_pattern_stops);
    EXPECT_EQ(draw(reduced, 700), draw(stops, 700));
}

TEST(GradientStops, AMillionStopsAreThinnedOut) {
    std::vector<PatternStop> stops;
    for (int i = 0; i < 1'000'000; ++i)
        stops.push_back({i / 1e6, (i % 3) / 2.0, (i % 7) / 6.0, 0, 1});
    const auto reduced = reduce_pattern_stops(stops, raster_position_step);
    ASSERT_LE(reduced.size(), max_pattern_stops);
    EXPECT_GT(reduced.size(), max_pattern_stops - 10);
    EXPECT_EQ(reduced.front().offset, 0.0);
    EXPECT_EQ(reduced.back().offset, stops.back().offset);
    EXPECT_EQ(draw(reduced, 64).size(), 128u);
}
