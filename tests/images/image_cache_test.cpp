#include "images/image_cache.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <png.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/captured_log.hpp"
#include "common/image_fixtures.hpp"
#include "common/image_test.hpp"

namespace {

using namespace test_common;
namespace ic = renderer_core::image_cache;

class ImageCacheTest : public test_common::ImageTest {};

} // namespace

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
        EXPECT_EQ(ic::image_facts(dir.file(c.name)).has_value(), c.loads);
    }
    // The C library would read "logo.jpg" for this path.
    EXPECT_EQ(ic::load_image(dir.file("logo.jpg") + std::string("\0.png", 5)), nullptr);

    auto image = ic::load_image(dir.file("logo.jpg"));
    ASSERT_TRUE(image);
    EXPECT_TRUE(std::holds_alternative<ic::CachedImage::Raster>(image->kind));
    EXPECT_EQ(image->labels, nullptr);
    const auto facts = ic::image_facts(dir.file("logo.jpg"));
    ASSERT_TRUE(facts);
    EXPECT_EQ((std::pair{facts->width, facts->height}), (std::pair{3.0f, 2.0f}));
    EXPECT_EQ(facts->labels, nullptr);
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

// The count is of entries: one per path text a whole image was loaded by and one per path text and label of
// a layer image, although every spelling of a file shares one decode. Renderings are no entries.
TEST_F(ImageCacheTest, ClearingLogsTheRemovedCount) {
    fs::create_directory(dir.file("img"));
    write_file(dir.file("img/a.png"), make_png({1, 1, 8, PNG_COLOR_TYPE_GRAY, {1}}));
    write_file(dir.file("img/b.png"), make_png({1, 1, 8, PNG_COLOR_TYPE_GRAY, {2}}));
    write_file(dir.file("img/c.svg"), three_layers_svg);
    const auto load = [&](const char* name) { return ic::load_image(dir.file(name)) != nullptr; };
    const auto layer = [&](const char* name, const char* label) {
        return ic::load_svg_layer(dir.file(name), label) != nullptr;
    };
    const auto rendering = [](const char* key) {
        // Kept from its third use on.
        ic::find_rendering(key), ic::find_rendering(key);
        ic::store_rendering(key, std::make_shared<const ic::DevicePixels>(ic::DevicePixels{{0}, 1, 1}));
        return ic::find_rendering(key) != nullptr;
    };
    struct Case {
        const char* name;
        std::function<void()> fill;
        std::size_t removed; // 0: nothing logged
    };
    const Case cases[] = {
        {"empty", [] {}, 0},
        {"three files", [&] { EXPECT_TRUE(load("img/a.png") && load("img/b.png") && load("img/c.svg")); }, 3},
        {"two spellings of one file, another file and a missing one",
         [&] {
             EXPECT_TRUE(load("img/a.png") && load("./img/a.png") && load("img/b.png"));
             EXPECT_FALSE(load("img/c.png"));
             EXPECT_TRUE(load("img/a.png"));
         },
         3},
        {"layers by label and by spelling",
         [&] {
             EXPECT_TRUE(layer("img/c.svg", "A") && layer("img/c.svg", "B") && layer("img/c.svg", "A"));
             EXPECT_TRUE(layer("img/./c.svg", "A")); // and its whole image by that spelling
         },
         5},
        {"renderings alone", [&] { EXPECT_TRUE(rendering("r")); }, 0},
        {"an image and a rendering", [&] { EXPECT_TRUE(load("img/a.png") && rendering("r")); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fill();
        std::string log;
        {
            test_common::CapturedLog capture(log, "debug");
            ic::clear_image_cache();
        }
        EXPECT_EQ(log.find("image cache cleared"), log.rfind("image cache cleared")) << log; // once at most
        if (c.removed == 0) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(fmt::format(
                          " DEBUG renderer_core::image_cache: image cache cleared removed={}\n", c.removed)),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(ic::find_rendering("r"), nullptr); // renderings went too
    }
}

TEST_F(ImageCacheTest, OpenRasterFileIsCachedUnderItsPath) {
    const std::string path = dir.file("picture.ORA");
    write_file(path, make_zip({{"stack.xml",
                                R"(<image w="3" h="2"><stack><layer name="l" src="l.png"/></stack></image>)"},
                               {"l.png", make_png({3, 2, 8, PNG_COLOR_TYPE_GRAY, Pixels(6, 50)})}}));
    auto image = ic::load_image(path);
    ASSERT_TRUE(image);
    const auto facts = ic::image_facts(path);
    ASSERT_TRUE(facts);
    EXPECT_EQ((std::pair{facts->width, facts->height}), (std::pair{3.0f, 2.0f}));
    EXPECT_EQ(facts->labels, image->labels); // the cache's own list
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
