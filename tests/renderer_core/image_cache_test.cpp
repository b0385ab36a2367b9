#include "renderer_core/image_cache.hpp"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <cairo.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "renderer_core/image_decode.hpp"
#include "renderer_core/image_ora.hpp"
#include "renderer_core/image_svg.hpp"
#include "renderer_core/resources.hpp"

#include "common/captured_log.hpp"
#include "common/image_fixtures.hpp"
#include "common/image_test.hpp"

namespace {

using namespace test_fixtures;
namespace ic = renderer_core::image_cache;

// --- fixtures made here ---------------------------------------------------------------------------------

std::string gzip(std::string_view text) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Three labelled top-level layers side by side, red, green and blue, plus an unlabelled group and a nested
// labelled group that is no layer.
const std::string three_layers_svg = R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
     xmlns:xlink="http://www.w3.org/1999/xlink" width="30" height="10" viewBox="0 0 30 10">
  <defs><rect id="cell" width="10" height="10"/></defs>
  <g inkscape:label="A" style="fill:red; display:inline"><use xlink:href="#cell" fill="#ff0000"/></g>
  <g inkscape:label="B"><rect x="10" width="10" height="10" fill="#00ff00"/><g inkscape:label="inner"/></g>
  <g><rect x="0" y="9" width="1" height="1" fill="#000000"/></g>
  <g label="C" style="opacity:1"><rect x="20" width="10" height="10" fill="#0000ff"/></g>
</svg>
)";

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

std::vector<std::uint32_t> draw_cells(const ic::CachedImage& image) {
    Surface target(30, 10);
    auto& svg = std::get<ic::CachedImage::Svg>(image.kind);
    EXPECT_TRUE(svg.document->render(target.cr).has_value());
    return {target.pixel(5, 5), target.pixel(15, 5), target.pixel(25, 5)};
}

class ImageCacheTest : public test_common::ImageTest {};

} // namespace

TEST(ImageDecode, PremultipliesWithTruncation) {
    struct Case {
        Pixels straight;
        Pixels premultiplied;
    };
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
        int tolerance = 0;
    };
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
        ASSERT_EQ(pixmap->pixels.size(), std::size_t{c.width} * c.height * 4);
        if (c.tolerance == 0) {
            EXPECT_EQ(pixmap->pixels, c.expected);
            continue;
        }
        for (std::size_t i = 0; i < pixmap->pixels.size(); ++i) {
            EXPECT_NEAR(pixmap->pixels[i], c.expected[i % 4], c.tolerance) << "byte " << i;
        }
    }
}

TEST(ImageDecode, RefusesBombsAndBrokenContent) {
    std::string png = make_png({1, 1, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3}});
    std::string jpeg_bomb = make_jpeg(8, 8, 3, JCS_RGB, {1, 2, 3});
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
    EXPECT_LT(above_cap.size(), 100000u);
    EXPECT_GT(std::uint64_t{16384} * 8193, ic::max_image_pixels);
    EXPECT_FALSE(ic::decode_raster(above_cap));
    std::string below_cap = make_png({16384, 4, 1, PNG_COLOR_TYPE_GRAY, Pixels(std::size_t{2048} * 4)});
    EXPECT_TRUE(ic::decode_raster(below_cap));
}

TEST_F(ImageCacheTest, ExtensionPicksTheBranchAndContentTheDecoder) {
    std::string png = make_png({3, 2, 8, PNG_COLOR_TYPE_RGB, Pixels(18, 7)});
    struct Case {
        const char* name;
        std::string bytes;
        bool loads;
    };
    const Case cases[] = {
        {"photo.PNG", png, true},
        {"logo.jpg", png, true},
        {"x.JPEG", png, true},
        {"image.png.txt", png, false},
        {".png", png, false},
        {"noext", png, false},
        {"x.gif", png, false},
        {"text.png", "not an image", false},
        {"x.svg", three_layers_svg, true},
        {"png.svg", png, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file(c.name), c.bytes);
        auto image = ic::load_image(dir.file(c.name));
        EXPECT_EQ(image != nullptr, c.loads);
        EXPECT_EQ(ic::measure_image(dir.file(c.name)).has_value(), c.loads);
    }
    // The C library would read "logo.jpg" for this path.
    EXPECT_EQ(ic::load_image(dir.file("logo.jpg") + std::string("\0.png", 5)), nullptr);

    auto image = ic::load_image(dir.file("logo.jpg"));
    ASSERT_TRUE(image);
    EXPECT_TRUE(std::holds_alternative<ic::CachedImage::Raster>(image->kind));
    EXPECT_EQ(image->labels, nullptr);
    EXPECT_EQ(ic::measure_image(dir.file("logo.jpg")), (std::pair{3.0f, 2.0f}));
    EXPECT_EQ(ic::load_image(dir.file("logo.jpg")), image); // the cached entry
}

TEST_F(ImageCacheTest, FailuresAreNotCachedAndClearingRereads) {
    const std::string path = dir.file("later.png");
    EXPECT_EQ(ic::load_image(path), nullptr);
    EXPECT_EQ(ic::load_image(path), nullptr);
    write_file(path, make_png({1, 1, 8, PNG_COLOR_TYPE_RGB, {255, 0, 0}}));
    auto first = ic::load_image(path);
    ASSERT_TRUE(first);

    write_file(path, make_png({1, 1, 8, PNG_COLOR_TYPE_RGB, {0, 0, 255}}));
    EXPECT_EQ(ic::load_image(path), first);
    ic::clear_image_cache();
    auto second = ic::load_image(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<ic::CachedImage::Raster>(second->kind).pixmap.pixels, (Pixels{0, 0, 255, 255}));
    // An image handed out before the clearing stays whole.
    EXPECT_EQ(std::get<ic::CachedImage::Raster>(first->kind).pixmap.pixels, (Pixels{255, 0, 0, 255}));
}

TEST_F(ImageCacheTest, ClearingLogsTheRemovedCount) {
    std::string log;
    test_common::CapturedLog capture(log, "debug");

    ic::clear_image_cache(); // empty
    EXPECT_EQ(log, "");
    for (const char* name : {"a.png", "b.png", "c.svg"}) {
        write_file(dir.file(name),
                   name[2] == 's' ? three_layers_svg : make_png({1, 1, 8, PNG_COLOR_TYPE_GRAY, {1}}));
        ASSERT_TRUE(ic::load_image(dir.file(name)));
    }
    ic::clear_image_cache();
    EXPECT_NE(log.find(" DEBUG renderer_core::image_cache: image cache cleared removed=3\n"),
              std::string::npos)
        << log;
}

TEST(SvgStyle, CssDisplayNone) {
    struct Case {
        const char* style;
        const char* hidden;
    };
    const Case cases[] = {
        {"fill:red; display:inline", "fill:red;display:none"},
        {"", "display:none"},
        {" ; ;display:block;;stroke:blue\u00a0", "stroke:blue;display:none"},
        {"Display:x", "Display:x;display:none"},
        {"displayed:1;opacity:0.5", "opacity:0.5;display:none"},
        {"fill : red", "fill : red;display:none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        EXPECT_EQ(ic::css_display_none(c.style), c.hidden);
    }
}

TEST_F(ImageCacheTest, SvgLayers) {
    const std::string path = dir.file("layers.svg");
    write_file(path, three_layers_svg);
    auto whole = ic::load_image(path);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->labels);
    EXPECT_EQ(*whole->labels, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(whole->width, 30.0f);
    EXPECT_EQ(whole->height, 10.0f);
    EXPECT_EQ(draw_cells(*whole), (std::vector<std::uint32_t>{red, green, blue}));

    struct Case {
        const char* label;
        std::vector<std::uint32_t> cells;
    };
    const Case cases[] = {
        {"A", {red, clear, clear}},   {"B", {clear, green, clear}},     {"C", {clear, clear, blue}},
        {"Z", {clear, clear, clear}}, {"inner", {clear, clear, clear}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto layer = ic::load_svg_layer(path, c.label);
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->labels, nullptr);
        EXPECT_EQ(layer->width, 30.0f);
        EXPECT_EQ(draw_cells(*layer), c.cells);
        EXPECT_EQ(ic::load_svg_layer(path, c.label), layer);
        Surface target(30, 10);
        ASSERT_TRUE(std::get<ic::CachedImage::Svg>(layer->kind).document->render(target.cr));
        EXPECT_EQ(target.pixel(0, 9), 0xff000000u); // the unlabelled group is always drawn
    }
    const std::string edited = ic::hide_other_layers(three_layers_svg, "B").value();
    EXPECT_NE(edited.find(R"(style="fill:red;display:none")"), std::string::npos) << edited;
    EXPECT_NE(edited.find(R"(style="opacity:1;display:none")"), std::string::npos) << edited;

    EXPECT_EQ(ic::load_svg_layer(dir.file("missing.svg"), "A"), nullptr);
    write_file(dir.file("raster.png"), make_png({1, 1, 8, PNG_COLOR_TYPE_GRAY, {1}}));
    EXPECT_EQ(ic::load_svg_layer(dir.file("raster.png"), "A"), nullptr);
}

TEST_F(ImageCacheTest, SvgWithoutLabelsOrWithoutSize) {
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
        const std::string path = dir.file(std::string(c.name) + ".svg");
        write_file(path, c.svg);
        auto image = ic::load_image(path);
        ASSERT_EQ(image != nullptr, c.loads);
        if (!image)
            continue;
        EXPECT_NEAR(image->width, c.width, 1e-4);
        EXPECT_NEAR(image->height, c.height, 1e-4);
        EXPECT_TRUE(image->labels && image->labels->empty());
        auto layer = ic::load_svg_layer(path, "any");
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->width, image->width);
    }
}

TEST_F(ImageCacheTest, CompressedSvgBehavesLikeItsText) {
    const std::string path = dir.file("layers.svgz");
    write_file(path, gzip(three_layers_svg));
    auto whole = ic::load_image(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole->labels, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(draw_cells(*whole), (std::vector<std::uint32_t>{red, green, blue}));
    auto layer = ic::load_svg_layer(path, "C");
    ASSERT_TRUE(layer);
    EXPECT_EQ(draw_cells(*layer), (std::vector<std::uint32_t>{clear, clear, blue}));

    // Corrupt compressed data does not parse at all.
    std::string broken = gzip(three_layers_svg);
    broken.resize(broken.size() / 2);
    write_file(dir.file("broken.svgz"), broken);
    EXPECT_EQ(ic::load_image(dir.file("broken.svgz")), nullptr);
    EXPECT_FALSE(ic::inflate_gzip(broken));
}

TEST_F(ImageCacheTest, EightThreadsLoadAndDrawOneSvg) {
    const std::string path = dir.file("shared.svg");
    write_file(path, three_layers_svg);
    std::vector<std::thread> threads;
    std::vector<std::vector<std::uint32_t>> whole(8), layers(8);
    for (std::size_t i = 0; i < 8; ++i) {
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
        EXPECT_EQ(layers[i], (i % 2 ? std::vector<std::uint32_t>{red, clear, clear}
                                    : std::vector<std::uint32_t>{clear, green, clear}));
    }
}

TEST(OpenRaster, NumberGrammars) {
    struct FloatCase {
        const char* text;
        std::optional<float> value;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const FloatCase floats[] = {
        {"10", 10.0f},
        {"+1.5", 1.5f},
        {"-2e1", -20.0f},
        {".5", 0.5f},
        {"5.", 5.0f},
        {"inf", inf},
        {"-Infinity", -inf},
        {"1e50", inf},
        {"1e-50", 0.0f},
        {"1E+2", 100.0f},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infin", std::nullopt},
        {"+-1", std::nullopt},
        {".", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const auto& c : floats) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ic::parse_f32(c.text), c.value);
    }
    EXPECT_TRUE(std::isnan(ic::parse_f32("NaN").value()));
    EXPECT_EQ(ic::parse_f32("1e-40").value(), 1e-40f); // subnormal, not flushed

    struct IntCase {
        const char* text;
        std::optional<std::int32_t> value;
    };
    const IntCase ints[] = {
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"-2147483648", INT32_MIN},
        {"3.5", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"2147483648", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1e2", std::nullopt},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ic::parse_i32(c.text), c.value);
    }
}

TEST(OpenRaster, LayersBottomFirstWithOffsets) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::string bottom = make_png({2, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, Pixels(16, 200)});
    std::string top = make_png({1, 1, 8, PNG_COLOR_TYPE_RGB, {9, 8, 7}});
    const std::string stack = R"(<?xml version="1.0" encoding="UTF-8"?>
<image version="0.0.3" w="10" h="8.5">
  <stack>
    <layer name="top" src="data/top.png" x="3" y="-2"/>
    <layer name="mid" src="data/missing.png" x="3.5"/>
    <stack><layer name="nested" src="data/top.png"/></stack>
    <text>ignored</text>
    <layer name="odd" src="data/top.png" x="abc" y="+4"/>
    <layer src="data/bottom.png"/>
    <layer name="broken" src="data/broken.png"/>
  </stack>
</image>)";
    std::string zip = make_zip({{"mimetype", "image/openraster"},
                                {"stack.xml", stack},
                                {"data/bottom.png", bottom},
                                {"data/top.png", top},
                                {"data/broken.png", "not a png"}});
    auto image = ic::load_ora_from_data(zip);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 10.0f);
    EXPECT_EQ(image->height, 8.5f);
    EXPECT_EQ(*image->labels, (std::vector<std::string>{"broken", "", "odd", "mid", "top"}));
    auto& layers = std::get<ic::CachedImage::Ora>(image->kind).layers;
    ASSERT_EQ(layers.size(), 3u);
    struct Expected {
        const char* name;
        std::int32_t x, y;
        std::uint32_t width;
        std::uint8_t first_byte;
    };
    const Expected expected[] = {{"", 0, 0, 2, 156}, {"odd", 0, 4, 1, 9}, {"top", 3, -2, 1, 9}};
    for (std::size_t i = 0; i < layers.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(layers[i].name, expected[i].name);
        EXPECT_EQ(layers[i].x, expected[i].x);
        EXPECT_EQ(layers[i].y, expected[i].y);
        EXPECT_EQ(layers[i].pixmap->width, expected[i].width);
        EXPECT_EQ(layers[i].pixmap->pixels.front(), expected[i].first_byte); // 200·200/255 = 156
    }
}

TEST(OpenRaster, UnusableArchivesGiveNothing) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    auto archive_with = [](const std::string& stack) {
        return make_zip({{"stack.xml", stack}, {"a.png", make_png({1, 1, 8, PNG_COLOR_TYPE_GRAY, {1}})}});
    };
    std::string corrupt = make_zip({{"stack.xml", R"(<image w="1" h="1"><stack/></image>)"}}, true);
    corrupt[corrupt.find("<image") + 1] = 'x'; // stored data no longer matches its checksum
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"no w", archive_with(R"(<image h="4"><stack/></image>)")},
        {"bad h", archive_with(R"(<image w="4" h="four"><stack/></image>)")},
        {"blank in w", archive_with(R"(<image w=" 4" h="4"><stack/></image>)")},
        {"no stack", archive_with(R"(<image w="4" h="4"><layer src="a.png"/></image>)")},
        {"not xml", archive_with("<image w=")},
        {"not utf-8", archive_with("<image w=\"4\" h=\"4\"><stack><layer name=\"\xff\"/></stack></image>")},
        {"no stack.xml", make_zip({{"a.png", "x"}})},
        {"bad checksum", corrupt},
        {"not a zip", "PK but not really"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ic::load_ora_from_data(c.bytes));
    }
    auto empty_stack = ic::load_ora_from_data(archive_with(R"(<image w="4" h="inf"><stack/></image>)"));
    ASSERT_TRUE(empty_stack);
    EXPECT_TRUE(empty_stack->labels->empty());
    EXPECT_EQ(empty_stack->height, std::numeric_limits<float>::infinity());
}

TEST_F(ImageCacheTest, OpenRasterFileIsCachedUnderItsPath) {
    const std::string path = dir.file("picture.ORA");
    write_file(path, make_zip({{"stack.xml",
                                R"(<image w="3" h="2"><stack><layer name="l" src="l.png"/></stack></image>)"},
                               {"l.png", make_png({3, 2, 8, PNG_COLOR_TYPE_GRAY, Pixels(6, 50)})}}));
    auto image = ic::load_image(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(ic::measure_image(path), (std::pair{3.0f, 2.0f}));
    EXPECT_EQ(ic::load_image(path), image);
    EXPECT_EQ(*image->labels, std::vector<std::string>{"l"});
}

// --- identity, budget and hostile files ----------------------------------------------------------------

namespace {

// A test's own image budget, restored afterwards.
class Budget {
public:
    explicit Budget(std::uint64_t bytes) { ic::set_image_budget(bytes); }
    ~Budget() { ic::set_image_budget(ic::default_image_budget); }
};

} // namespace

TEST_F(ImageCacheTest, OneEntryPerFileWhateverItsPathSays) {
    const std::string png = make_png({2, 2, 8, PNG_COLOR_TYPE_GRAY, Pixels(4, 9)});
    write_file(dir.file("a.png"), png);
    write_file(dir.file("copy.png"), png);
    fs::create_symlink("a.png", dir.file("link.png"));
    fs::create_hard_link(dir.file("a.png"), dir.file("hard.PNG"));
    fs::create_directory(dir.file("sub"));
    auto first = ic::load_image(dir.file("a.png"));
    ASSERT_TRUE(first);
    for (const std::string& spelling : {dir.file("./a.png"), dir.file(".//a.png"), dir.file("sub/../a.png"),
                                        dir.file("link.png"), dir.file("hard.PNG")}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(ic::load_image(spelling), first);
        EXPECT_EQ(ic::load_image(spelling), first); // now known by this spelling
    }
    EXPECT_NE(ic::load_image(dir.file("copy.png")), first); // equal content, another file
}

TEST_F(ImageCacheTest, BudgetDropsTheLeastRecentlyUsedAndRefusesWhatCannotFit) {
    // Four images of 40,000 pixel bytes each; three fit in the budget at once.
    const Budget budget(130'000);
    for (const char* name : {"a.png", "b.png", "c.png", "d.png"})
        write_file(dir.file(name), make_png({100, 100, 8, PNG_COLOR_TYPE_GRAY, Pixels(10'000, 1)}));
    auto a = ic::load_image(dir.file("a.png"));
    auto b = ic::load_image(dir.file("b.png"));
    auto c = ic::load_image(dir.file("c.png"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(ic::load_image(dir.file("a.png")), a); // a is used again, so b is now the oldest
    auto d = ic::load_image(dir.file("d.png"));
    ASSERT_TRUE(d);
    EXPECT_EQ(ic::load_image(dir.file("a.png")), a);
    EXPECT_EQ(ic::load_image(dir.file("d.png")), d);
    auto b_again = ic::load_image(dir.file("b.png"));
    EXPECT_NE(b_again, b); // dropped and decoded again
    EXPECT_EQ(std::get<ic::CachedImage::Raster>(b->kind).pixmap.pixels.size(), 40'000u); // b stays whole

    // More than half the budget decoded (its drawing copy takes as much again) is refused, with a warning.
    std::string log;
    test_common::CapturedLog capture(log, "warn");
    write_file(dir.file("big.png"), make_png({200, 100, 8, PNG_COLOR_TYPE_GRAY, Pixels(20'000, 1)}));
    EXPECT_EQ(ic::load_image(dir.file("big.png")), nullptr);
    EXPECT_NE(log.find(" WARN renderer_core::image_cache: image " + dir.file("big.png") +
                       " not loaded: 200 × 100 pixels is more than the limit of 16250 pixels\n"),
              std::string::npos)
        << log;
}

TEST_F(ImageCacheTest, DevicePixelsAreMadeOnceAndKeptWithTheImage) {
    write_file(dir.file("p.png"),
               make_png({2, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, {200, 100, 50, 128, 1, 2, 3, 255}}));
    auto image = ic::load_image(dir.file("p.png"));
    ASSERT_TRUE(image);
    const auto& pixmap = std::get<ic::CachedImage::Raster>(image->kind).pixmap;
    auto pixels = ic::device_pixels(image, pixmap);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->words, (std::vector<std::uint32_t>{0x80643219, 0xff010203}));
    EXPECT_EQ(ic::device_pixels(image, pixmap), pixels);
}

TEST(OpenRaster, RepeatedEntriesAreDecodedOnceWithinTheLimit) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::string stack = R"(<image w="64" h="64"><stack>)";
    for (int i = 0; i < 64; ++i)
        stack += R"(<layer name="l)" + std::to_string(i) + R"(" src="one.png"/>)";
    stack += "</stack></image>";
    const std::string one = make_png({64, 64, 8, PNG_COLOR_TYPE_GRAY, Pixels(64 * 64, 3)});
    auto image = ic::load_ora_from_data(make_zip({{"stack.xml", stack}, {"one.png", one}}));
    ASSERT_TRUE(image);
    const auto& layers = std::get<ic::CachedImage::Ora>(image->kind).layers;
    ASSERT_EQ(layers.size(), 64u);
    for (const auto& layer : layers)
        EXPECT_EQ(layer.pixmap, layers.front().pixmap);

    // Two distinct layers of 16,384 bytes each do not fit in 30,000 bytes: the image is refused.
    const std::string two_stack =
        R"(<image w="64" h="64"><stack><layer src="one.png"/><layer src="two.png"/></stack></image>)";
    auto refused = ic::load_ora_from_data(
        make_zip({{"stack.xml", two_stack}, {"one.png", one}, {"two.png", one}}), 30'000);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().over_limit);
    EXPECT_TRUE(ic::load_ora_from_data(
        make_zip({{"stack.xml", two_stack}, {"one.png", one}, {"two.png", one}}), 40'000));
}

// Layer variants are drawn element by element from one parsed document; each must look exactly like the
// document with the other layers hidden.
TEST_F(ImageCacheTest, LayerVariantsDrawLikeTheDocumentWithTheOtherLayersHidden) {
    const std::string head =
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:i="http://www.inkscape.org/namespaces/inkscape"
        xmlns:xlink="http://www.w3.org/1999/xlink" width="40" height="20" viewBox="0 0 40 20">)svg";
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"layers with ids, overlapping, with a clone across layers",
         R"svg(<defs><linearGradient id="g"><stop offset="0" stop-color="red"/><stop offset="1" stop-color="blue"/></linearGradient></defs>
            <g id="l1" i:label="A" opacity="0.5"><rect id="r" width="30" height="15" fill="url(#g)"/></g>
            <g id="l2" i:label="B"><circle cx="20" cy="10" r="8" fill="#00ff0080"/><use xlink:href="#r" x="8" opacity="0.3"/></g>
            <rect id="bg" x="35" width="5" height="20" fill="black"/>
            <g id="l3" i:label="C" style="display:none"><rect width="40" height="20" fill="yellow"/></g>)svg"},
        {"layers without ids and a labelled shape that is no layer",
         R"svg(<g i:label="A"><rect width="20" height="20" fill="red"/></g>
            <rect i:label="B" x="10" width="20" height="20" fill="#0000ff80"/>
            <g i:label="B"><path d="M0 0 L40 20 L0 20 Z" fill="green" stroke="black" stroke-width="2"/></g>)svg"},
        {"an opaque root with an effect of its own",
         R"svg(<g id="a" i:label="A"><rect width="30" height="20" fill="red"/></g>
            <rect x="10" width="30" height="20" fill="blue"/>)svg"},
        {"a style sheet", R"svg(<style>#a { display: inline !important }</style>
            <g id="a" i:label="A" style="display:none"><rect width="30" height="20" fill="red"/></g>
            <g id="b" i:label="B"><rect x="10" width="30" height="20" fill="blue"/></g>)svg"},
        {"an id used twice", R"svg(<g id="a" i:label="A"><rect id="a" width="30" height="20" fill="red"/></g>
            <g id="b" i:label="B"><rect x="10" width="30" height="20" fill="blue"/></g>)svg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string svg = head + c.body + "</svg>";
        if (std::string_view(c.name).starts_with("an opaque root"))
            svg.replace(svg.find("viewBox"), 0, R"(opacity="0.5" )");
        const std::string path = dir.file(std::string(c.name) + ".svg");
        write_file(path, svg);
        auto whole = ic::load_image(path);
        ASSERT_TRUE(whole && whole->labels);
        std::vector<std::string> labels = *whole->labels;
        labels.push_back("none of them");
        for (const std::string& label : labels) {
            SCOPED_TRACE(label);
            auto layer = ic::load_svg_layer(path, label);
            ASSERT_TRUE(layer);
            auto bytes = std::make_shared<const std::string>(ic::hide_other_layers(svg, label).value());
            auto copy = ic::SvgDocument::parse(bytes, 1);
            ASSERT_TRUE(copy);
            Surface expected(40, 20);
            Surface drawn(40, 20);
            for (Surface* target : {&expected, &drawn}) {
                cairo_set_source_rgb(target->cr, 0.2, 0.4, 0.6);
                cairo_paint(target->cr);
            }
            ASSERT_TRUE(copy->render(expected.cr));
            ASSERT_TRUE(std::get<ic::CachedImage::Svg>(layer->kind).document->render(drawn.cr));
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 40; ++x)
                    ASSERT_EQ(drawn.pixel(x, y), expected.pixel(x, y)) << x << "," << y;
        }
    }
}

// A thousand layers share one parsed document: no variant copies the document.
TEST_F(ImageCacheTest, ManyLayersShareOneDocument) {
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="10">)";
    for (int i = 0; i < 1000; ++i) {
        svg += R"(<g label="L)" + std::to_string(i) + R"("><rect x=")" + std::to_string(i) +
               R"(" width="1" height="10" fill="red"/></g>)";
    }
    svg += "</svg>";
    const std::string path = dir.file("many.svg");
    write_file(path, svg);
    std::shared_ptr<const std::string> shared_bytes;
    for (int i = 0; i < 1000; ++i) {
        auto layer = ic::load_svg_layer(path, "L" + std::to_string(i));
        ASSERT_TRUE(layer);
        const auto& data = std::get<ic::CachedImage::Svg>(layer->kind).data;
        if (!shared_bytes)
            shared_bytes = data;
        ASSERT_EQ(data, shared_bytes);
    }
    Surface target(1000, 10);
    ASSERT_TRUE(
        std::get<ic::CachedImage::Svg>(ic::load_svg_layer(path, "L500")->kind).document->render(target.cr));
    EXPECT_EQ(target.pixel(500, 5), red);
    EXPECT_EQ(target.pixel(499, 5), clear);
    EXPECT_EQ(target.pixel(501, 5), clear);
}

// Files that are not regular, or too large to read, give nothing at once: none is read to its end.
TEST_F(ImageCacheTest, OnlyRegularFilesUpToTheCapAreRead) {
    ASSERT_EQ(::mkfifo(dir.file("pipe.png").c_str(), 0600), 0); // no writer: a blocking open would hang
    fs::create_symlink("/dev/zero", dir.file("zero.jpg"));
    fs::create_symlink("/dev/urandom", dir.file("random.svg"));
    fs::create_directory(dir.file("folder.ora"));
    { std::ofstream sparse(dir.file("huge.png"), std::ios::binary); }
    fs::resize_file(dir.file("huge.png"), (std::uint64_t{512} << 20) + 1); // sparse: takes no disk space
    std::string log;
    test_common::CapturedLog capture(log, "warn");
    for (const char* name : {"pipe.png", "zero.jpg", "random.svg", "folder.ora", "huge.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ic::load_image(dir.file(name)), nullptr);
    }
    EXPECT_NE(
        log.find("image " + dir.file("huge.png") + " not loaded: the file is larger than 536870912 bytes"),
        std::string::npos)
        << log;
}

TEST_F(ImageCacheTest, RenderingsStayWithinAnEighthOfTheBudget) {
    const Budget budget(800'000);
    const auto rendering = [](std::uint32_t side) {
        auto pixels = std::make_shared<ic::DevicePixels>();
        pixels->width = pixels->height = side;
        pixels->words.assign(std::size_t{side} * side, 0xff000000);
        return std::shared_ptr<const ic::DevicePixels>(std::move(pixels));
    };
    // Kept from the second miss on, as a document standing still is drawn.
    const auto use = [](const std::string& key, std::shared_ptr<const ic::DevicePixels> pixels) {
        if (!ic::find_rendering(key))
            ic::store_rendering(key, std::move(pixels));
    };
    use("a", rendering(100)); // drawn once: not kept
    EXPECT_FALSE(ic::find_rendering("a"));
    ic::store_rendering("a", rendering(100)); // 40,000 bytes each: two fit in 100,000
    for (const char* key : {"b", "b", "b"})
        use(key, rendering(100));
    EXPECT_TRUE(ic::find_rendering("a")); // b is now the older
    for (const char* key : {"c", "c", "c"})
        use(key, rendering(100));
    EXPECT_TRUE(ic::find_rendering("a"));
    EXPECT_FALSE(ic::find_rendering("b"));
    EXPECT_TRUE(ic::find_rendering("c"));
    for (const char* key : {"big", "big"})
        use(key, rendering(160)); // 102,400 bytes: more than the eighth, not kept
    EXPECT_FALSE(ic::find_rendering("big"));
    EXPECT_TRUE(ic::find_rendering("c"));
    ic::clear_image_cache();
    EXPECT_FALSE(ic::find_rendering("a"));
}
