/*
 * Checks the decoding of image bytes into rows of premultiplied RGBA pixels with 8 bits per
 * channel. The pixel conversion is tested alone first, then through decode_raster with small PNG
 * and JPEG files built in memory from known samples. The last test feeds decode_raster broken,
 * foreign or oversized input and expects no pixmap.
 */
#include "images/image_decode.hpp"

#include <cstdint>
#include <string>

#include <jpeglib.h>
#include <png.h>

#include <gtest/gtest.h>

#include "common/image_fixtures.hpp"

namespace {

using namespace test_common;
namespace ic = renderer_core::image_cache;

} // namespace

TEST(ImageDecode, PremultipliesWithTruncation) {
    struct Case {
        Pixels straight;
        Pixels premultiplied;
    };
    // Each colour becomes colour × alpha / 255, rounded down: 200 × 128 / 255 is 100.4, stored as
    // 100. The last case tells this from rounding to nearest, since 128 × 1 / 255 is just over a
    // half and must give 0.
    const Case cases[] = {
        {{200, 100, 50, 128}, {100, 50, 25, 128}},
        {{255, 255, 255, 0}, {0, 0, 0, 0}},
        {{255, 1, 254, 255}, {255, 1, 254, 255}},
        {{255, 128, 3, 1}, {1, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        auto pixmap = ic::image_to_raw_pixmap(c.straight, 1, 1);
        EXPECT_EQ(pixmap.pixels, c.premultiplied);
    }
}

TEST(ImageDecode, PngAndJpegVariants) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t width, height;
        Pixels expected;
        // Zero asks for exact bytes. The JPEG cases allow a small difference because that
        // compression is lossy.
        int tolerance = 0;
    };
    // 16-bit samples are scaled with rounding, not cut to their high byte: 0x01ff gives 2 and
    // 0x0080 gives 0. Grey of 2 bits is spread in steps of 85. A palette entry without its own
    // alpha is opaque. In the CMYK case 255 means no ink, so a K of 128 alone gives grey 128.
    const Case cases[] = {
        {"rgba 8-bit",
         make_png({2, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, {200, 100, 50, 128, 10, 20, 30, 0}}),
         2,
         1,
         {100, 50, 25, 128, 0, 0, 0, 0}},
        {"rgb 16-bit",
         make_png({1, 1, 16, PNG_COLOR_TYPE_RGB, {0x01, 0xff, 0xff, 0xff, 0x00, 0x80}}),
         1,
         1,
         {2, 255, 0, 255}},
        {"rgba 16-bit",
         make_png({1, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, {0xff, 0xff, 0x80, 0x80, 0x00, 0x00, 0x80, 0x80}}),
         1,
         1,
         {128, 64, 0, 128}},
        {"grey 8-bit",
         make_png({1, 2, 8, PNG_COLOR_TYPE_GRAY, {77, 0}}),
         1,
         2,
         {77, 77, 77, 255, 0, 0, 0, 255}},
        {"grey 2-bit",
         make_png({4, 1, 2, PNG_COLOR_TYPE_GRAY, {0b00011011}}),
         4,
         1,
         {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"grey alpha", make_png({1, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {100, 51}}), 1, 1, {20, 20, 20, 51}},
        {"palette with transparency",
         make_png({2, 1, 8, PNG_COLOR_TYPE_PALETTE, {0, 1}, {{255, 0, 0}, {0, 0, 255}}, {128}}),
         2,
         1,
         {128, 0, 0, 128, 0, 0, 255, 255}},
        {"jpeg rgb", make_jpeg(8, 8, 3, JCS_RGB, {200, 100, 50}), 8, 8, {200, 100, 50, 255}, 3},
        {"jpeg grey", make_jpeg(8, 8, 1, JCS_GRAYSCALE, {90}), 8, 8, {90, 90, 90, 255}, 1},
        {"jpeg cmyk", make_jpeg(8, 8, 4, JCS_CMYK, {255, 255, 255, 128}), 8, 8, {128, 128, 128, 255}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pixmap = ic::decode_raster(c.bytes);
        ASSERT_TRUE(pixmap);
        EXPECT_EQ(pixmap->width, c.width);
        EXPECT_EQ(pixmap->height, c.height);
        // Fatal, because the loop below runs over the decoded bytes and would pass on an empty
        // buffer.
        ASSERT_EQ(pixmap->pixels.size(), std::size_t{c.width} * c.height * 4);
        if (c.tolerance == 0) {
            EXPECT_EQ(pixmap->pixels, c.expected);
            continue;
        }
        for (std::size_t i = 0; i < pixmap->pixels.size(); ++i) {
            // The JPEGs have a single colour, so four expected bytes serve for all 64 pixels: byte
            // 5 is the second pixel's green and is compared with entry 1.
            EXPECT_NEAR(pixmap->pixels[i], c.expected[i % 4], c.tolerance) << "byte " << i;
        }
    }
}

TEST(ImageDecode, RefusesBombsAndBrokenContent) {
    std::string png = make_png({1, 1, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3}});
    std::string jpeg_bomb = make_jpeg(8, 8, 3, JCS_RGB, {1, 2, 3});
    // Only the declared size changes; the data remains that of an 8 × 8 image.
    ASSERT_TRUE(declare_jpeg_size(jpeg_bomb, 60000, 60000));
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"png declaring 100000 × 100000",
         make_png({100000, 100000, 8, PNG_COLOR_TYPE_RGB_ALPHA, {}, {}, {}, true})},
        {"png declaring 20000 × 20000", make_png({20000, 20000, 8, PNG_COLOR_TYPE_GRAY, {}, {}, {}, true})},
        {"jpeg declaring 60000 × 60000", jpeg_bomb},
        {"truncated png", png.substr(0, png.size() - 20)},
        {"png header alone", png.substr(0, 8)},
        {"gif", "GIF89a\x01\x00\x01\x00"},
        {"empty", ""},
        {"jpeg signature alone", "\xff\xd8\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ic::decode_raster(c.bytes));
    }

    // A complete, valid image just above the cap (16 KiB of compressed data) is refused as well.
    std::string above_cap = make_png({16384, 8193, 1, PNG_COLOR_TYPE_GRAY, Pixels(std::size_t{2048} * 8193)});
    // A row of 16384 one-bit pixels packs into 2048 bytes and compresses well, so the file is
    // small although it holds 134,234,112 pixels.
    EXPECT_LT(above_cap.size(), 100000u);
    // Ties the case to the constant: if the cap is raised past this size, this line fails too and
    // shows why.
    EXPECT_GT(std::uint64_t{16384} * 8193, ic::max_image_pixels);
    EXPECT_FALSE(ic::decode_raster(above_cap));
    // Same width and bit depth with only 4 rows, which shows that the refusal above comes from the
    // pixel count and not from the format.
    std::string below_cap = make_png({16384, 4, 1, PNG_COLOR_TYPE_GRAY, Pixels(std::size_t{2048} * 4)});
    EXPECT_TRUE(ic::decode_raster(below_cap));
}
