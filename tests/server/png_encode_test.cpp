/*
 * Encodes small premultiplied ARGB images to PNG, reads them back with libpng and compares the
 * straight RGBA pixels. Test images start as 32-bit words, are laid out in rows with a chosen
 * stride, go through the encoder and come back as tightly packed bytes. One test computes the
 * expected colour for every valid pair of alpha and channel value. The last one holds an encoder
 * kept across images to the output of the one-shot function, failures included.
 */
#include "server/png_encode.hpp"

#include <array>
#include <cstring>
#include <png.h>

#include <gtest/gtest.h>

namespace {

using server::render::encode_png;
using server::render::PremultipliedArgbView;

// Four bytes per pixel in the order red, green, blue, alpha, with no padding between rows. After a
// failed header read the pixels stay empty, so the caller's comparison fails too.
struct Decoded {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// Reads the file back with libpng, insisting on the plain layout: 8-bit RGBA, not interlaced.
Decoded decode(const std::vector<std::uint8_t>& file) {
    Decoded decoded;
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 for the length, 4 for the
    // type, 13 of data and 4 of checksum. The fixed offsets below, up to 28, are then within the
    // file.
    if (file.size() < 33) {
        ADD_FAILURE() << "too short for a PNG file";
        return decoded;
    }
    // IHDR follows the signature: length, type, width, height, bit depth, colour type, ..., interlace.
    EXPECT_EQ(std::memcmp(file.data() + 12, "IHDR", 4), 0);
    // The header data starts at 8 + 4 + 4 = 16; width and height take 4 bytes each, which puts the
    // bit depth at 24.
    EXPECT_EQ(file[24], 8) << "bit depth";
    EXPECT_EQ(file[25], PNG_COLOR_TYPE_RGBA) << "colour type";
    EXPECT_EQ(file[28], PNG_INTERLACE_NONE);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        ADD_FAILURE() << image.message;
        return decoded;
    }
    // Has to be set after the header read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it: 2 × 1 pixels in RGBA take 8 bytes.
    image.format = PNG_FORMAT_RGBA;
    decoded.width = image.width;
    decoded.height = image.height;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr))
        ADD_FAILURE() << image.message;
    return decoded;
}

// Cairo-layout rows: native-endian words, each row padded to `stride` bytes with junk.
std::vector<std::uint8_t> pack(const std::vector<std::uint32_t>& words, std::uint32_t width,
                               std::size_t stride) {
    // The width must not be zero and must divide the number of words, or the last words are left
    // out.
    std::size_t height = words.size() / width;
    // Bytes past width * 4 in a row keep this fill. With width 3 and stride 16 that is 4 bytes a
    // row, which would show up as wrong pixels if the encoder took them for image data.
    std::vector<std::uint8_t> bytes(stride * height, 0xAB);
    for (std::size_t y = 0; y < height; ++y)
        std::memcpy(bytes.data() + y * stride, words.data() + y * width, width * 4);
    return bytes;
}

} // namespace

TEST(PngEncode, RoundTripsStraightColour) {
    struct Case {
        std::string name;
        std::uint32_t width;
        std::size_t stride;
        std::vector<std::uint32_t> words;
        std::vector<std::uint8_t> rgba;
    };
    // Under alpha 1, a channel of 1 gives (255 + 0) / 1 = 255. In the clamped case alpha is 16, so
    // red 255 would come to (65025 + 8) / 16 = 4064 and has to stop at 255.
    const std::vector<Case> cases = {
        {"opaque", 2, 8, {0xFF102030, 0xFFFFFFFF}, {0x10, 0x20, 0x30, 255, 255, 255, 255, 255}},
        // (c·255 + a/2) / a: 64 → 128, 32 → 64, 16 → 32 under alpha 128.
        {"half transparent", 1, 4, {0x80402010}, {128, 64, 32, 128}},
        {"transparent", 1, 4, {0x00000000}, {0, 0, 0, 0}},
        {"alpha one", 1, 4, {0x01010001}, {255, 0, 255, 1}},
        {"colour above alpha is clamped", 1, 4, {0x10FF2010}, {255, 255, 255, 16}},
        {"padded rows",
         3,
         16,
         {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0x80800000, 0x40004000, 0x00000000},
         {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 0, 0, 128, 0, 255, 0, 64, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pixels = pack(c.words, c.width, c.stride);
        auto height = static_cast<std::uint32_t>(c.words.size() / c.width);
        auto file = encode_png(PremultipliedArgbView{pixels.data(), c.width, height, c.stride});
        ASSERT_TRUE(file) << file.error().message();
        Decoded decoded = decode(*file);
        EXPECT_EQ(decoded.width, c.width);
        EXPECT_EQ(decoded.height, height);
        EXPECT_EQ(decoded.rgba, c.rgba);
    }
}

TEST(PngEncode, DemultipliesEveryAlphaAndChannelWithRounding) {
    // Row a holds every channel value c ≤ a under alpha a, in red, green and blue alike.
    constexpr std::uint32_t size = 256;
    // Words with c > a stay zero and are not compared; such colours cannot occur in valid
    // premultiplied data.
    std::vector<std::uint32_t> words(size * size, 0);
    for (std::uint32_t a = 0; a < size; ++a)
        for (std::uint32_t c = 0; c <= a; ++c)
            words[a * size + c] = a << 24 | c << 16 | c << 8 | c;
    auto pixels = pack(words, size, size * 4);
    auto file = encode_png(PremultipliedArgbView{pixels.data(), size, size, size * 4});
    ASSERT_TRUE(file) << file.error().message();
    Decoded decoded = decode(*file);
    // Guards the indexing below, which would run past the end of a short result.
    ASSERT_EQ(decoded.rgba.size(), std::size_t{size} * size * 4);
    for (std::uint32_t a = 0; a < size; ++a) {
        for (std::uint32_t c = 0; c <= a; ++c) {
            // Adding a / 2 rounds to the nearest value: c = 1 under a = 2 is 127.5 and gives 256 /
            // 2 = 128. Alpha 0 is set apart to avoid dividing by zero.
            std::uint32_t expected = a == 0 ? 0 : (c * 255 + a / 2) / a;
            const std::uint8_t* pixel = &decoded.rgba[(a * size + c) * 4];
            // ASSERT stops at the first wrong pixel; EXPECT could report thousands of them.
            ASSERT_EQ(pixel[0], expected) << "a=" << a << " c=" << c;
            ASSERT_EQ(pixel[1], expected) << "a=" << a << " c=" << c;
            ASSERT_EQ(pixel[2], expected) << "a=" << a << " c=" << c;
            ASSERT_EQ(pixel[3], a);
        }
    }
}

TEST(PngEncode, ReportsLibpngErrors) {
    std::uint32_t pixel = 0xFF000000;
    for (auto [width, height] : {std::pair{0u, 1u}, std::pair{1u, 0u}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        auto file = encode_png(
            PremultipliedArgbView{reinterpret_cast<const std::uint8_t*>(&pixel), width, height, 4});
        ASSERT_FALSE(file);
        // Only the word "zero" is required, so the rest of the message may vary.
        EXPECT_NE(file.error().message().find("zero"), std::string::npos) << file.error().message();
    }
}

TEST(PngEncode, EncoderReusedAcrossImagesMatchesFreshEncodes) {
    // A large image, then a small one, a failure, and a small one again: nothing of an earlier image may
    // leak into a later one through the kept buffers.
    std::vector<std::uint32_t> large(64 * 48);
    // Spreads varied colours over the image, the same on every run. Alpha is forced to 255, so any
    // colour bits are valid premultiplied values.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = 0xFF000000u | static_cast<std::uint32_t>(i * 2654435761u >> 8);
    const std::vector<std::uint32_t> small = {0xFFFF0000, 0x80400000, 0x00000000, 0xFF00FF00};
    const auto large_bytes = pack(large, 64, 64 * 4);
    // Two pixels take 8 bytes, so a stride of 12 leaves 4 bytes of junk in each row.
    const auto small_bytes = pack(small, 2, 12);
    const PremultipliedArgbView large_view{large_bytes.data(), 64, 48, 64 * 4};
    const PremultipliedArgbView small_view{small_bytes.data(), 2, 2, 12};
    const PremultipliedArgbView empty_view{small_bytes.data(), 0, 2, 12};

    // Lives outside the loop on purpose: its state has to carry over from one image to the next
    // for the test to mean anything.
    server::render::PngEncoder encoder;
    struct Case {
        const char* name;
        PremultipliedArgbView view;
    };
    for (const Case& c : {Case{"large", large_view}, Case{"small", small_view},
                          Case{"zero width", empty_view}, Case{"small again", small_view}}) {
        SCOPED_TRACE(c.name);
        const auto fresh = encode_png(c.view);
        const auto reused = encoder.encode(c.view);
        // Both must succeed or both must fail, since the branches below read the same side of each
        // result.
        ASSERT_EQ(fresh.has_value(), reused.has_value());
        if (fresh) {
            EXPECT_EQ(std::vector<std::uint8_t>(reused->begin(), reused->end()), *fresh);
        } else {
            EXPECT_EQ(reused.error().message(), fresh.error().message());
        }
    }
}
