// SVG documents loaded through the image cache: sizes, compressed files, drawing from several threads.

#include "images/svg_document.hpp"
#include "images/svg_text.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cairo.h>
#include <png.h>

#include <gtest/gtest.h>

#include "common/image_fixtures.hpp"
#include "svg_fixture.hpp"

namespace {

using namespace test_common;
using namespace svg_fixture;

} // namespace

// The size comes from absolute width and height, else from the viewBox. At 96 units per inch, 4mm
// is 4 × 96 / 25.4 = 15.118. A width of 50% has nothing to relate to, so the 8 × 6 viewBox counts
// instead; with neither source, or with a zero width, the image does not load.
TEST_F(SvgImageTest, SvgWithoutLabelsOrWithoutSize) {
    struct Case {
        const char* name;
        std::string svg;
        bool loads;
        float width, height;
    };
    const Case cases[] = {
        {"plain", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4mm" height="20"/>)", true, 15.118111f,
         20},
        {"viewBox only", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 25"/>)", true, 40, 25},
        {"relative size", R"(<svg xmlns="http://www.w3.org/2000/svg" width="50%" viewBox="0 0 8 6"/>)", true,
         8, 6},
        {"no size", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)", false, 0, 0},
        {"zero size", R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="5"/>)", false, 0, 0},
        {"not svg", "<html/>", false, 0, 0},
        {"broken", "<svg", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a file of its own, so no case can be answered with an image cached for
        // another path.
        const std::string path = dir.file(std::string(c.name) + ".svg");
        write_file(path, c.svg);
        auto image = ic::load_image(path);
        ASSERT_EQ(image != nullptr, c.loads);
        if (!image)
            continue;
        EXPECT_NEAR(image->width, c.width, 1e-4);
        EXPECT_NEAR(image->height, c.height, 1e-4);
        // A document without layers has an empty label list, not a null one.
        EXPECT_TRUE(image->labels && image->labels->empty());
        // A label that matches nothing is no failure: the layer image loads and has the document's
        // size.
        auto layer = ic::load_svg_layer(path, "any");
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->width, image->width);
    }
}

// Compressed bytes are no element tree: a compressed SVG draws like its text but has no layer labels, and
// each of its layer images is the whole picture, whatever the extension.
TEST_F(SvgImageTest, CompressedSvgDrawsWholeWithoutLayers) {
    for (const char* name : {"layers.svgz", "compressed.svg"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        write_file(path, make_gzip(three_layers_svg));
        auto whole = ic::load_image(path);
        ASSERT_TRUE(whole);
        ASSERT_TRUE(whole->labels);
        EXPECT_TRUE(whole->labels->empty());
        EXPECT_EQ(whole->width, 30.0f);
        // The three cells are the pixels at x = 5, 15 and 25 in row 5 of a 30 × 10 target.
        EXPECT_EQ(draw_cells(*whole), (std::vector<std::uint32_t>{red, green, blue}));
        for (const char* label : {"A", "C", "Z"}) {
            SCOPED_TRACE(label);
            auto layer = ic::load_svg_layer(path, label);
            ASSERT_TRUE(layer);
            // Null labels mark a layer image, whereas the whole document above has an empty list.
            EXPECT_EQ(layer->labels, nullptr);
            EXPECT_EQ(layer->width, 30.0f);
            EXPECT_EQ(draw_cells(*layer), (std::vector<std::uint32_t>{red, green, blue}));
        }
    }

    // Corrupt compressed data does not parse at all.
    std::string broken = make_gzip(three_layers_svg);
    // Half the bytes are gone, including the checksum and length at the end of the gzip stream, so
    // inflating has to report failure and not return the part it could read.
    broken.resize(broken.size() / 2);
    write_file(dir.file("broken.svgz"), broken);
    EXPECT_EQ(ic::load_image(dir.file("broken.svgz")), nullptr);
    EXPECT_FALSE(ic::inflate_gzip(broken));
}

TEST_F(SvgImageTest, EightThreadsLoadAndDrawOneSvg) {
    const std::string path = dir.file("shared.svg");
    write_file(path, three_layers_svg);
    std::vector<std::thread> threads;
    // Both are sized before a thread starts, and thread i writes element i alone, so the results
    // need no lock.
    std::vector<std::vector<std::uint32_t>> whole(8), layers(8);
    for (std::size_t i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while threads run; the rest
        // is captured by reference and outlives them thanks to the joins below.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 10; ++round) {
                auto image = ic::load_image(path);
                auto layer = ic::load_svg_layer(path, i % 2 ? "A" : "B");
                if (!image || !layer)
                    return;
                whole[i] = draw_cells(*image);
                layers[i] = draw_cells(*layer);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(whole[i], (std::vector<std::uint32_t>{red, green, blue}));
        // Odd threads asked for layer A and even ones for B, so two variants of one document are
        // drawn at the same time.
        EXPECT_EQ(layers[i], (i % 2 ? std::vector<std::uint32_t>{red, clear, clear}
                                    : std::vector<std::uint32_t>{clear, green, clear}));
    }
}
