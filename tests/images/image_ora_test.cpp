/*
 * Checks how an OpenRaster archive built in memory becomes a cached image. The tests pack a
 * stack.xml and PNG entries into a zip, pass the bytes to the loader, and look at the size, labels
 * and decoded layers that come back. Number parsing is tested separately, because the loader's
 * treatment of odd sizes and offsets follows from it: text that is no number refuses the image as
 * a size, but falls back to 0 as an offset. Other tests cover unusable archives and the sharing
 * and byte limit of decoded pixmaps.
 */
#include "images/image_ora.hpp"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <png.h>

#include <gtest/gtest.h>

#include "common/image_fixtures.hpp"
#include "images/image_cache.hpp"

namespace {

using namespace test_common;
namespace ic = renderer_core::image_cache;

} // namespace

TEST(OpenRaster, NumberGrammars) {
    struct FloatCase {
        const char* text;
        std::optional<float> value;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The whole text has to be a number: a blank on either side, a bare exponent or a hex prefix
    // gives no value. Being out of range is no failure for floats: 1e50 lies beyond the largest
    // float, about 3.4e38, and becomes infinity, while 1e-50 becomes 0.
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
    // NaN is unequal to itself, so it cannot be a row of the table, which is compared with ==.
    EXPECT_TRUE(std::isnan(ic::parse_f32("NaN").value()));
    EXPECT_EQ(ic::parse_f32("1e-40").value(), 1e-40f); // subnormal, not flushed

    struct IntCase {
        const char* text;
        std::optional<std::int32_t> value;
    };
    // Integers out of range are refused, unlike floats: -2147483648 is the smallest 32-bit value
    // and passes, 2147483648 is one past the largest and gives nothing. The exponent form is
    // refused even where it denotes a whole number, as in 1e2.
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
    // The XML lists the topmost layer first, so the labels come out in reverse. A label does not
    // depend on a picture: mid names an absent entry and broken names bytes that are no PNG, yet
    // both are listed. The unnamed layer gets an empty label, and the layer inside the nested
    // stack is left out.
    EXPECT_EQ(*image->labels, (std::vector<std::string>{"broken", "", "odd", "mid", "top"}));
    auto& layers = std::get<ic::CachedImage::Ora>(image->kind).layers;
    // Must stop the test on another count, because the loop below indexes expected by the number
    // of layers.
    ASSERT_EQ(layers.size(), 3u);
    struct Expected {
        const char* name;
        std::int32_t x, y;
        std::uint32_t width;
        std::uint8_t first_byte;
    };
    // The x of odd is "abc", which is no integer and so becomes 0, while its +4 is read as 4. The
    // first bytes are premultiplied by alpha, so the opaque top.png keeps its 9.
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
    // A readable a.png goes in beside the given stack.xml, so a refusal comes from the XML and not
    // from a missing picture.
    auto archive_with = [](const std::string& stack) {
        return make_zip({{"stack.xml", stack}, {"a.png", make_png({1, 1, 8, PNG_COLOR_TYPE_GRAY, {1}})}});
    };
    std::string corrupt = make_zip({{"stack.xml", R"(<image w="1" h="1"><stack/></image>)"}}, true);
    // The XML text can be found in the raw archive because this entry is not compressed.
    corrupt[corrupt.find("<image") + 1] = 'x'; // stored data no longer matches its checksum
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Sizes go through the strict float grammar, so one blank before the 4 is enough to refuse the
    // image. In "no stack" the layer sits directly under the image element, and the byte ff cannot
    // occur in UTF-8.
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
    // An empty stack is still an image, just one without labels, and the float grammar accepts inf
    // as a height.
    auto empty_stack = ic::load_ora_from_data(archive_with(R"(<image w="4" h="inf"><stack/></image>)"));
    ASSERT_TRUE(empty_stack);
    EXPECT_TRUE(empty_stack->labels->empty());
    EXPECT_EQ(empty_stack->height, std::numeric_limits<float>::infinity());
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
    // Equal handles mean one shared pixmap; 64 separate copies would take 64 × 16,384 = 1,048,576
    // bytes.
    for (const auto& layer : layers)
        EXPECT_EQ(layer.pixmap, layers.front().pixmap);

    // Two distinct layers of 16,384 bytes each do not fit in 30,000 bytes: the image is refused.
    const std::string two_stack =
        R"(<image w="64" h="64"><stack><layer src="one.png"/><layer src="two.png"/></stack></image>)";
    // A gray pixel takes 4 bytes once decoded, so two layers need 32,768 bytes: over this limit,
    // but under the 40,000 used below. The entries hold identical bytes and still count twice, so
    // sharing goes by entry and not by content.
    auto refused = ic::load_ora_from_data(
        make_zip({{"stack.xml", two_stack}, {"one.png", one}, {"two.png", one}}), 30'000);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().over_limit);
    EXPECT_TRUE(ic::load_ora_from_data(
        make_zip({{"stack.xml", two_stack}, {"one.png", one}, {"two.png", one}}), 40'000));
}
