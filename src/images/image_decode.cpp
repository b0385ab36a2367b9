#include "images/image_decode.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include <jpeglib.h>
#include <png.h>

namespace renderer_core::image_cache {

namespace {

// Nothing when the size may be decoded; otherwise why not.
std::optional<DecodeFailure> size_refusal(std::uint64_t width, std::uint64_t height,
                                          std::uint64_t max_pixels) {
    if (width == 0 || height == 0)
        return DecodeFailure{false, "the image has no pixels"};
    if (width > max_pixels / height) {
        return DecodeFailure{true, fmt::format("{} × {} pixels is more than the limit of {} pixels", width,
                                               height, max_pixels)};
    }
    return std::nullopt;
}

// Reserves `bytes` into `memory` when the caller asked for a reservation. Called between long jumps, so
// that no object of the decoding functions outlives one.
std::optional<DecodeFailure> reserve_into(support::MemoryReservation* memory, std::uint64_t bytes) {
    if (!memory)
        return std::nullopt;
    if (auto status = memory->grow(bytes); !status)
        return DecodeFailure{false, status.error().message(), true};
    return std::nullopt;
}

// PNG through libpng's low-level interface: its simplified interface converts 16-bit files through a
// gamma curve, and the pixels must stay as stored.

struct PngSource {
    std::string_view bytes;
    std::size_t offset = 0;
};

// libpng reports errors by long jump; these callbacks hold nothing that needs destroying.
void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->bytes.size() - source->offset)
        png_error(png, "truncated");
    std::memcpy(out, source->bytes.data() + source->offset, length);
    source->offset += length;
}
void png_fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void png_ignore_warning(png_structp, png_const_charp) {}

struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Fills `pixels` with straight RGBA. Every object that outlives a long jump is owned by the caller.
std::optional<DecodeFailure> read_png(PngRead& read, PngSource& source, std::uint64_t max_pixels,
                                      std::vector<std::uint8_t>& pixels, std::vector<png_bytep>& rows,
                                      std::uint32_t& width, std::uint32_t& height,
                                      support::MemoryReservation* memory) {
    png_structp png = read.png;
    png_infop info = read.info;
    if (setjmp(png_jmpbuf(png)))
        return DecodeFailure{false, "not a readable PNG image"};
    png_set_read_fn(png, &source, png_read_memory);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    if (auto refusal = size_refusal(width, height, max_pixels))
        return refusal;
    png_set_expand(png); // palette to RGB, grey below 8 bits to 8, transparency chunk to alpha
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    std::size_t stride = std::size_t{width} * 4;
    if (png_get_rowbytes(png, info) != stride)
        return DecodeFailure{false, "unexpected PNG row layout"};
    if (auto refusal = reserve_into(memory, std::uint64_t{stride} * height))
        return refusal;
    pixels.resize(stride * height);
    rows.resize(height);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y] = pixels.data() + stride * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return std::nullopt;
}

Decoded<RawPixmap> decode_png(std::string_view bytes, std::uint64_t max_pixels,
                              support::MemoryReservation* memory) {
    PngRead read;
    read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
    if (!read.png)
        return std::unexpected(DecodeFailure{false, "out of memory"});
    read.info = png_create_info_struct(read.png);
    if (!read.info)
        return std::unexpected(DecodeFailure{false, "out of memory"});
    PngSource source{bytes};
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (auto failure = read_png(read, source, max_pixels, pixels, rows, width, height, memory))
        return std::unexpected(std::move(*failure));
    return image_to_raw_pixmap(std::move(pixels), width, height);
}

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    jpeg_progress_mgr progress{};
    int max_scans = static_cast<int>(max_jpeg_scans);
    bool too_many_scans = false;
};
void jpeg_fail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// Each scan of a progressive JPEG is a pass over every block of the image, however little data it holds:
// a small file of thousands of empty scans keeps the decoder busy for minutes. The decoder calls its
// progress hook as it reads, which ends the decoding once the scans pass the limit.
void jpeg_count_scans(j_common_ptr common) {
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    if (info->input_scan_number > reinterpret_cast<JpegErrors*>(info->err)->max_scans) {
        reinterpret_cast<JpegErrors*>(info->err)->too_many_scans = true;
        jpeg_fail(common);
    }
}
void jpeg_ignore_message(j_common_ptr) {}

// Inverted CMYK as Adobe writes it (the usual form of CMYK JPEG files) to RGBA, in place.
void cmyk_to_rgba(std::vector<std::uint8_t>& pixels) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        unsigned k = pixels[i + 3];
        for (std::size_t c = 0; c < 3; ++c)
            pixels[i + c] = static_cast<std::uint8_t>(pixels[i + c] * k / 255);
        pixels[i + 3] = 255;
    }
}

// What libjpeg keeps for the whole image while it decodes one that comes in several scans (progressive or
// multi-scan): every component's coefficient blocks, 64 two-byte coefficients each.
std::uint64_t jpeg_working_bytes(const jpeg_decompress_struct& info) {
    if (!jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&info)))
        return 0;
    std::uint64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        bytes += std::uint64_t{component.width_in_blocks + 1} * (component.height_in_blocks + 1) * 64 *
                 sizeof(JCOEF);
    }
    return bytes;
}

std::optional<DecodeFailure> read_jpeg(jpeg_decompress_struct& info, JpegErrors& errors,
                                       std::string_view bytes, std::uint64_t max_pixels,
                                       std::vector<std::uint8_t>& pixels, std::uint32_t& width,
                                       std::uint32_t& height, support::MemoryReservation* memory,
                                       support::MemoryReservation* working) {
    if (setjmp(errors.jump)) {
        if (errors.too_many_scans)
            return DecodeFailure{
                true, fmt::format("the JPEG image has more than the limit of {} scans for its size",
                                  errors.max_scans)};
        return DecodeFailure{false, "not a readable JPEG image"};
    }
    jpeg_create_decompress(&info);
    errors.progress.progress_monitor = jpeg_count_scans;
    info.progress = &errors.progress;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    width = info.image_width;
    height = info.image_height;
    if (auto refusal = size_refusal(width, height, max_pixels))
        return refusal;
    errors.max_scans = static_cast<int>(std::clamp<std::uint64_t>(
        max_jpeg_scan_pixels / (std::uint64_t{width} * height), min_jpeg_scans, max_jpeg_scans));
    bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    if (memory) {
        if (auto refusal = reserve_into(working, jpeg_working_bytes(info)))
            return refusal;
        if (auto refusal = reserve_into(memory, std::uint64_t{width} * height * 4))
            return refusal;
    }
    jpeg_start_decompress(&info);
    if (info.output_width != width || info.output_height != height || info.output_components != 4)
        return DecodeFailure{false, "unexpected JPEG output layout"};
    std::size_t stride = std::size_t{width} * 4;
    pixels.resize(stride * height);
    while (info.output_scanline < height) {
        JSAMPROW row = pixels.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    if (cmyk)
        cmyk_to_rgba(pixels);
    return std::nullopt;
}

Decoded<RawPixmap> decode_jpeg(std::string_view bytes, std::uint64_t max_pixels,
                               support::MemoryReservation* memory) {
    jpeg_decompress_struct info{}; // destroying it is safe even when its creation failed
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpeg_fail;
    errors.manager.output_message = jpeg_ignore_message;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    support::MemoryReservation working; // released once libjpeg has let its memory go
    auto failure = read_jpeg(info, errors, bytes, max_pixels, pixels, width, height, memory, &working);
    jpeg_destroy_decompress(&info);
    working.release();
    if (failure)
        return std::unexpected(std::move(*failure));
    return image_to_raw_pixmap(std::move(pixels), width, height);
}

} // namespace

RawPixmap image_to_raw_pixmap(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        unsigned alpha = rgba[i + 3];
        for (std::size_t c = 0; c < 3; ++c)
            rgba[i + c] = static_cast<std::uint8_t>(rgba[i + c] * alpha / 255);
    }
    return RawPixmap{std::move(rgba), width, height};
}

void rgba_to_device_words(const std::uint8_t* rgba, std::uint32_t* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, rgba += 4)
        words[i] = std::uint32_t{rgba[3]} << 24 | std::uint32_t{rgba[0]} << 16 | std::uint32_t{rgba[1]} << 8 |
                   rgba[2];
}

Decoded<RawPixmap> decode_raster(std::string_view bytes, std::uint64_t max_pixels,
                                 support::MemoryReservation* memory) {
    static constexpr std::string_view png_signature{"\x89PNG\r\n\x1a\n", 8};
    static constexpr std::string_view jpeg_signature{"\xff\xd8\xff", 3};
    if (bytes.starts_with(png_signature))
        return decode_png(bytes, max_pixels, memory);
    if (bytes.starts_with(jpeg_signature))
        return decode_jpeg(bytes, max_pixels, memory);
    return std::unexpected(DecodeFailure{false, "not a PNG or JPEG image"});
}

} // namespace renderer_core::image_cache
