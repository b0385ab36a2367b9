#include "server/png_encode.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <png.h>
#include <string>

namespace server::render {

namespace {

// Straight colour of a premultiplied channel c under alpha a, rounded to nearest: (c·255 + a/2) / a,
// clamped for words whose colour exceeds their alpha. Indexed by a·256 + c; alpha 0 gives 0, and
// alpha 255 gives c back unchanged.
const std::array<std::uint8_t, 256 * 256>& demultiply_table() {
    static const auto table = [] {
        std::array<std::uint8_t, 256 * 256> values{};
        for (unsigned a = 1; a < 256; ++a)
            for (unsigned c = 0; c < 256; ++c)
                values[a * 256 + c] = static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
        return values;
    }();
    return table;
}

void demultiply_row(const std::uint8_t* source, std::uint32_t width, std::uint8_t* rgba) {
    const std::uint8_t* table = demultiply_table().data();
    for (std::uint32_t x = 0; x < width; ++x, source += 4, rgba += 4) {
        std::uint32_t word;
        std::memcpy(&word, source, sizeof word);
        std::uint32_t alpha = word >> 24;
        const std::uint8_t* channel = table + alpha * 256;
        rgba[0] = channel[(word >> 16) & 0xFF];
        rgba[1] = channel[(word >> 8) & 0xFF];
        rgba[2] = channel[word & 0xFF];
        rgba[3] = static_cast<std::uint8_t>(alpha);
    }
}

struct EncodeContext {
    std::vector<std::uint8_t>& bytes;
    std::string error;
    std::string warning; // the first one: libpng names the bad header field in a warning, then fails
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* context = static_cast<EncodeContext*>(png_get_error_ptr(png));
    try {
        context->error = message;
        if (!context->warning.empty())
            context->error += ": " + context->warning;
    } catch (const std::bad_alloc&) {
    }
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
    auto* context = static_cast<EncodeContext*>(png_get_error_ptr(png));
    try {
        if (context->warning.empty())
            context->warning = message;
    } catch (const std::bad_alloc&) {
    }
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* context = static_cast<EncodeContext*>(png_get_io_ptr(png));
    bool out_of_memory = false;
    try {
        context->bytes.insert(context->bytes.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    // Raised only after the handler above is left: libpng's error path is a longjmp.
    if (out_of_memory)
        png_error(png, "out of memory");
}

void on_flush(png_structp) {}

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// libpng reports errors by longjmp back into this frame, so nothing here may need a destructor.
bool write_png(png_structp png, png_infop info, const PremultipliedArgbView& image, std::uint8_t* row) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Frames are written far more often than they are stored for long: a fast level and one fixed filter
    // cost a little size and save most of the encoding time. "Up" was both smaller and faster than "sub"
    // on rendered 1080p frames (gradients, shapes, text), and far faster than adaptive filtering.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_buffer_size(png, 64 * 1024);
    png_write_info(png, info);
    const std::uint8_t* source = image.data;
    for (std::uint32_t y = 0; y < image.height; ++y, source += image.stride) {
        demultiply_row(source, image.width, row);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

} // namespace

support::Result<std::span<const std::uint8_t>> PngEncoder::encode(const PremultipliedArgbView& image) {
    bytes_.clear();
    EncodeContext context{bytes_, {}, {}};
    try {
        row_.resize(std::size_t{image.width} * 4);
        // Rendered frames compress to a fraction of their raw size; start near that to avoid regrowth.
        bytes_.reserve(std::size_t{image.width} * image.height / 2 + 1024);
    } catch (const std::bad_alloc&) {
        return support::fail("out of memory");
    }

    PngWriter writer;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, on_error, on_warning);
    if (!writer.png)
        return support::fail("failed to create PNG writer");
    writer.info = png_create_info_struct(writer.png);
    if (!writer.info)
        return support::fail("failed to create PNG writer");
    png_set_write_fn(writer.png, &context, on_write, on_flush);

    if (!write_png(writer.png, writer.info, image, row_.data()))
        return support::fail(context.error);
    return std::span<const std::uint8_t>(bytes_);
}

support::Result<std::vector<std::uint8_t>> encode_png(const PremultipliedArgbView& image) {
    PngEncoder encoder;
    PW_CHECK(encoder.encode(image));
    return encoder.take();
}

} // namespace server::render
