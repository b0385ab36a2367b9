/*
 * Encodes premultiplied ARGB pixels to PNG and reads the files back with libpng, comparing them
 * with straight RGBA values worked out by the tests. Pixel words pass through `pack`, which lays
 * them out in strided rows, then through `encode_png` or a `PngEncoder` that is kept between
 * images. `decode` reads a file back with libpng's simplified reader; the large-frame test uses
 * `chunk_types` for the file's structure and `decode_rows` for a stricter read. Two tests compare
 * encoded bytes instead of pixels: one reuses an encoder after other images and a failure, one
 * places its state at many addresses.
 */
#include "server/render/png_encode.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <png.h>
#include <string>
#include <sys/mman.h>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

namespace {

using server::render::encode_png;
using server::render::PremultipliedArgbView;

// Stays 0x0 with no pixels when `decode` gives up early, so a caller must check the size before it
// indexes `rgba`.
struct Decoded {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// Reads the file back with libpng, insisting on the plain layout: 8-bit RGBA, not interlaced.
Decoded decode(const std::vector<std::uint8_t>& file) {
    Decoded decoded;
    // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 of length, 4 of type, 13 of
    // data and 4 of CRC. The fixed offsets read below, up to byte 28, rely on this check.
    if (file.size() < 33) {
        ADD_FAILURE() << "too short for a PNG file";
        return decoded;
    }
    // IHDR follows the signature: length, type, width, height, bit depth, colour type, ..., interlace.
    EXPECT_EQ(std::memcmp(file.data() + 12, "IHDR", 4), 0);
    // IHDR's data starts at byte 16: width takes 16 to 19 and height 20 to 23, so bit depth is
    // byte 24, colour type 25 and, after compression and filter, interlace 28.
    EXPECT_EQ(file[24], 8) << "bit depth";
    EXPECT_EQ(file[25], PNG_COLOR_TYPE_RGBA) << "colour type";
    EXPECT_EQ(file[28], PNG_INTERLACE_NONE);

    // libpng's simplified reader wants the structure zeroed and its version set before the first
    // call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        ADD_FAILURE() << image.message;
        return decoded;
    }
    // The format must be chosen between the two read calls and before the resize, because
    // PNG_IMAGE_SIZE computes the buffer's size from it.
    image.format = PNG_FORMAT_RGBA;
    decoded.width = image.width;
    decoded.height = image.height;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    // Row stride 0 asks for rows without padding, which is how the expected pixels are listed. The
    // null arguments are the background and the colour map.
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr))
        ADD_FAILURE() << image.message;
    return decoded;
}

// Cairo-layout rows: native-endian words, each row padded to `stride` bytes with junk.
std::vector<std::uint8_t> pack(const std::vector<std::uint32_t>& words, std::uint32_t width,
                               std::size_t stride) {
    // `width` must not be zero and `words` must hold whole rows; `stride` must be at least width *
    // 4. Six words at width 3 give 2 rows, and a stride of 16 leaves 4 junk bytes after the 12 of
    // each row.
    std::size_t height = words.size() / width;
    std::vector<std::uint8_t> bytes(stride * height, 0xAB);
    for (std::size_t y = 0; y < height; ++y)
        std::memcpy(bytes.data() + y * stride, words.data() + y * width, width * 4);
    return bytes;
}

// Returns no bytes when the file cannot be opened, which `decode` then reports as too short.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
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
    // Words are 0xAARRGGBB and the expected bytes run R, G, B, A. In the clamped case alpha is 16:
    // red 255 gives (255 * 255 + 8) / 16 = 4064 and green 32 gives 510, both cut to 255, while
    // blue 16 gives exactly 255.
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
        // The view receives a bare pointer into `pixels`, so the vector has to be a named local
        // that outlives the encode call.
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
    // Words with c > a stay zero: they are no valid premultiplied colours and the loops below do
    // not compare them.
    std::vector<std::uint32_t> words(size * size, 0);
    for (std::uint32_t a = 0; a < size; ++a)
        for (std::uint32_t c = 0; c <= a; ++c)
            words[a * size + c] = a << 24 | c << 16 | c << 8 | c;
    auto pixels = pack(words, size, size * 4);
    auto file = encode_png(PremultipliedArgbView{pixels.data(), size, size, size * 4});
    ASSERT_TRUE(file) << file.error().message();
    Decoded decoded = decode(*file);
    // Checked with ASSERT because the loops below index `rgba` directly.
    ASSERT_EQ(decoded.rgba.size(), std::size_t{size} * size * 4);
    for (std::uint32_t a = 0; a < size; ++a) {
        for (std::uint32_t c = 0; c <= a; ++c) {
            // Adding a / 2 before dividing rounds to nearest: c = 1 under a = 2 gives (255 + 1) /
            // 2 = 128, where plain division would give 127. Alpha 0 is handled apart, as it would
            // divide by zero.
            std::uint32_t expected = a == 0 ? 0 : (c * 255 + a / 2) / a;
            const std::uint8_t* pixel = &decoded.rgba[(a * size + c) * 4];
            ASSERT_EQ(pixel[0], expected) << "a=" << a << " c=" << c;
            ASSERT_EQ(pixel[1], expected) << "a=" << a << " c=" << c;
            ASSERT_EQ(pixel[2], expected) << "a=" << a << " c=" << c;
            ASSERT_EQ(pixel[3], a);
        }
    }
}

TEST(PngEncode, ReportsLibpngErrors) {
    std::uint32_t pixel = 0xFF000000;
    // The pointer and the stride of 4 fit a real pixel, so the zero side is the one thing wrong
    // with each view.
    for (auto [width, height] : {std::pair{0u, 1u}, std::pair{1u, 0u}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        auto file = encode_png(
            PremultipliedArgbView{reinterpret_cast<const std::uint8_t*>(&pixel), width, height, 4});
        ASSERT_FALSE(file);
        EXPECT_NE(file.error().message().find("zero"), std::string::npos) << file.error().message();
    }
}

TEST(PngEncode, EncoderReusedAcrossImagesMatchesFreshEncodes) {
    // A large image, then a small one, a failure, and a small one again: nothing of an earlier image may
    // leak into a later one through the kept buffers.
    std::vector<std::uint32_t> large(64 * 48);
    // OR with 0xFF000000 makes the pixel opaque whatever the product left in the top byte; the
    // lower 24 bits vary from pixel to pixel.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = 0xFF000000u | static_cast<std::uint32_t>(i * 2654435761u >> 8);
    const std::vector<std::uint32_t> small = {0xFFFF0000, 0x80400000, 0x00000000, 0xFF00FF00};
    const auto large_bytes = pack(large, 64, 64 * 4);
    // A stride of 12 for two pixels leaves 4 junk bytes a row, so the small image also has another
    // padding than the large one.
    const auto small_bytes = pack(small, 2, 12);
    const PremultipliedArgbView large_view{large_bytes.data(), 64, 48, 64 * 4};
    const PremultipliedArgbView small_view{small_bytes.data(), 2, 2, 12};
    const PremultipliedArgbView empty_view{small_bytes.data(), 0, 2, 12};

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
        // Once both are known to agree, testing `fresh` alone decides whether `reused` holds bytes
        // or an error.
        ASSERT_EQ(fresh.has_value(), reused.has_value());
        if (fresh) {
            EXPECT_EQ(std::vector<std::uint8_t>(reused->begin(), reused->end()), *fresh);
        } else {
            EXPECT_EQ(reused.error().message(), fresh.error().message());
        }
    }
}

namespace {

// The chunks of a PNG file after its signature, each CRC checked with zlib's own function (the encoder
// computes it with another library).
std::vector<std::string> chunk_types(const std::vector<std::uint8_t>& file) {
    std::vector<std::string> types;
    // The signature takes the first 8 bytes.
    std::size_t at = 8;
    // 12 bytes are the least a chunk takes: length, type and CRC with no data. A shorter tail ends
    // the loop and is caught by the size check after it.
    while (at + 12 <= file.size()) {
        const std::uint32_t length = std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 |
                                     std::uint32_t{file[at + 2]} << 8 | file[at + 3];
        // The length comes from the file, so it is checked before a pointer to the CRC is formed
        // from it.
        if (at + 12 + length > file.size()) {
            ADD_FAILURE() << "chunk runs past the end of the file";
            break;
        }
        const std::uint8_t* crc = file.data() + at + 8 + length;
        const std::uint32_t stored =
            std::uint32_t{crc[0]} << 24 | std::uint32_t{crc[1]} << 16 | std::uint32_t{crc[2]} << 8 | crc[3];
        // A chunk's CRC covers its type and data but not its length field, hence 4 + length bytes
        // from `at` + 4.
        EXPECT_EQ(stored, crc32(0, file.data() + at + 4, 4 + length)) << "chunk at " << at;
        types.emplace_back(reinterpret_cast<const char*>(file.data() + at + 4), 4);
        at += 12 + length;
    }
    EXPECT_EQ(at, file.size());
    return types;
}

// libpng's row-by-row reader, which (unlike the simplified one) fails on any CRC or stream fault.
std::vector<std::uint8_t> decode_rows(const std::vector<std::uint8_t>& file, std::uint32_t& width,
                                      std::uint32_t& height) {
    // The read position, which the callback reaches through libpng's I/O pointer.
    struct Source {
        const std::vector<std::uint8_t>& file;
        std::size_t at;
    } source{file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<std::uint8_t> pixels;
    // With no error handlers given, libpng reports a failure by jumping back here with a nonzero
    // value, so this must stand before the first reading call.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        ADD_FAILURE() << "libpng failed to read the file";
        return {};
    }
    // libpng takes a plain function pointer, so the lambda captures nothing and finds its `Source`
    // through `png_get_io_ptr`.
    png_set_read_fn(png, &source, [](png_structp p, png_bytep out, png_size_t length) {
        auto* s = static_cast<Source*>(png_get_io_ptr(p));
        // `png_error` does not return, so the copy below is not reached when the file is too
        // short.
        if (s->at + length > s->file.size())
            png_error(p, "read past the end");
        std::memcpy(out, s->file.data() + s->at, length);
        s->at += length;
    });
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    pixels.resize(std::size_t{width} * height * 4);
    // No transformations are set, so rows arrive as they are stored; 4 bytes a pixel is right
    // because the encoder writes 8-bit RGBA.
    for (std::uint32_t y = 0; y < height; ++y)
        png_read_row(png, pixels.data() + std::size_t{y} * width * 4, nullptr);
    // Reads on to IEND, so faults after the last row are found too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return pixels;
}

} // namespace

TEST(PngEncode, LargeFramesSplitIntoCheckedChunksAndKeepEveryPixel) {
    // Noise does not compress, so the stream runs over several IDAT chunks; opaque runs, transparent and
    // half-transparent pixels are mixed so that every path of the colour conversion is taken.
    constexpr std::uint32_t width = 1031, height = 1000;
    std::vector<std::uint32_t> words(std::size_t{width} * height);
    // A fixed seed gives the same noise in every run. It must not be zero, as the shifts and XORs
    // below would keep it zero.
    std::uint64_t state = 88172645463325252ull;
    for (std::size_t i = 0; i < words.size(); ++i) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        // Runs of 64 pixels: of every three, the first takes its alpha from the noise and the
        // other two are opaque, so pixels 0 to 63 vary and 64 to 191 have alpha 255.
        const std::uint32_t alpha = (i / 64) % 3 == 0 ? static_cast<std::uint32_t>(state >> 56) : 255;
        const auto channel = [&](int shift) {
            // Scaling by alpha keeps each channel at or below it, as premultiplied colour
            // requires: noise 200 under alpha 128 gives 100.
            return static_cast<std::uint32_t>((state >> shift) & 0xFF) * alpha / 255;
        };
        words[i] = alpha << 24 | channel(8) << 16 | channel(16) << 8 | channel(24);
    }
    const auto pixels = pack(words, width, width * 4);
    const auto file = encode_png(PremultipliedArgbView{pixels.data(), width, height, width * 4});
    ASSERT_TRUE(file) << file.error().message();

    const std::vector<std::string> types = chunk_types(*file);
    // IHDR, IEND and at least two IDAT chunks between them; fewer would mean the stream was not
    // split.
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    // Leaves no room for chunks of other types between the first and the last.
    EXPECT_EQ(std::count(types.begin(), types.end(), "IDAT"), static_cast<long>(types.size() - 2));

    std::uint32_t decoded_width = 0, decoded_height = 0;
    const std::vector<std::uint8_t> rgba = decode_rows(*file, decoded_width, decoded_height);
    ASSERT_EQ(decoded_width, width);
    ASSERT_EQ(decoded_height, height);
    ASSERT_EQ(rgba.size(), words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint32_t a = words[i] >> 24;
        const auto straight = [a](std::uint32_t c) {
            return a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a);
        };
        const std::uint8_t expected[] = {static_cast<std::uint8_t>(straight((words[i] >> 16) & 0xFF)),
                                         static_cast<std::uint8_t>(straight((words[i] >> 8) & 0xFF)),
                                         static_cast<std::uint8_t>(straight(words[i] & 0xFF)),
                                         static_cast<std::uint8_t>(a)};
        ASSERT_EQ(std::memcmp(&rgba[i * 4], expected, 4), 0) << "pixel " << i;
    }
}

TEST(PngEncode, BytesDoNotDependOnWhereTheCompressorLies) {
    // A compressor whose choices followed the address of its state wrote other (equally valid) bytes for
    // about one frame in a hundred of these addresses (bits above the 64 KiB decided it). A frame of the
    // showcase is encoded with the state at 800 addresses, in a mapping whose pages are given back after
    // each encode, and must come out in the same bytes every time.
    const Decoded frame = decode(read_bytes(std::string(PELLIWARP_FIXTURES) + "/showcase_frame.png"));
    ASSERT_GT(frame.width, 0u);
    std::vector<std::uint32_t> words(std::size_t{frame.width} * frame.height);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint8_t* p = frame.rgba.data() + 4 * i;
        // The fixture's alpha is replaced by 255, so the comparison with `frame.rgba` below also
        // requires the fixture to be opaque.
        words[i] = 0xFF000000u | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
    const auto pixels = pack(words, frame.width, std::size_t{frame.width} * 4);
    const PremultipliedArgbView view{pixels.data(), frame.width, frame.height, std::size_t{frame.width} * 4};
    const auto reference = encode_png(view).value();
    EXPECT_EQ(decode(reference).rgba, frame.rgba);

    constexpr std::size_t addresses = 800;
    // Moves the state by 64 KiB and 16 bytes a round, so the address changes both in its high bits
    // and within a page: offsets 0, 65552, 131104 and so on.
    constexpr std::size_t step = 65536 + 16;
    // The last round starts at 799 steps, which leaves room for the whole state and one step more.
    const std::size_t length = server::render::PngEncoder::state_bytes() + addresses * step;
    void* mapping =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const std::span<std::byte> storage(static_cast<std::byte*>(mapping), length);
    for (std::size_t round = 0; round < addresses; ++round) {
        const std::size_t offset = round * step;
        // The lambda destroys the encoder before the pages under its state are given back, and
        // copies the encoded bytes out first.
        const auto bytes = [&] {
            server::render::PngEncoder encoder(storage.subspan(offset));
            auto encoded = encoder.encode(view).value();
            return std::vector<std::uint8_t>(encoded.begin(), encoded.end());
        }();
        // madvise needs a page-aligned start, so the offset is rounded down and the length grows
        // by the same amount: offset 65552 gives page 65536 and 16 extra bytes.
        const std::size_t page = offset / 4096 * 4096;
        madvise(storage.data() + page, offset - page + server::render::PngEncoder::state_bytes(), MADV_DONTNEED);
        // Comparing inside ASSERT_TRUE keeps a mismatch from printing both files byte by byte.
        ASSERT_TRUE(bytes == reference) << "state at offset " << offset;
    }
    munmap(mapping, length);
}
