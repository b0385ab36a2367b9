// Compares ways of encoding the program's own frames as PNG files: zlib through libpng (the former
// encoder), ISA-L's igzip and libdeflate, each with the row filters PNG offers. Frames are drawn by the
// program from a document; every candidate encodes the same frames on one thread, so the times compare
// directly. The program's own encoder is measured too.
//
//   pw_bench_png_encoders DOCUMENT_JSON [FRAMES]
//
// Prints, per candidate, milliseconds per frame and kilobytes per frame.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include "engine/animdef.hpp"
#include "engine/image_lookup.hpp"
#include "images/image_cache.hpp"
#include "renderer_raster/render.hpp"
#include "server/render/png_encode.hpp"
#include "text/resources.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A view that owns nothing: the pixmap behind data must outlive it. Rows are width * 4 bytes apart
// with no padding, which the encoders rely on when they step from row to row.
struct Frame {
    const std::uint8_t* data;
    std::uint32_t width, height;
};

// Straight RGBA rows from premultiplied ARGB32 words, as every candidate needs them.
void straight_row(const std::uint8_t* source, std::uint32_t width, std::uint8_t* out) {
    for (std::uint32_t x = 0; x < width; ++x, source += 4, out += 4) {
        std::uint32_t word;
        // Copying the word avoids any alignment demand on the byte pointer and reads it in the
        // machine's own byte order, as the shifts below expect.
        std::memcpy(&word, source, 4);
        const std::uint32_t a = word >> 24;
        const auto channel = [a](std::uint32_t c) {
            // Divides the alpha back out, rounded to nearest and capped at 255: a = 200, c = 100
            // gives (25500 + 100) / 200 = 128. Zero alpha gives black and never reaches the
            // division.
            return a == 255 ? c : a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a);
        };
        out[0] = std::uint8_t(channel((word >> 16) & 0xFF));
        out[1] = std::uint8_t(channel((word >> 8) & 0xFF));
        out[2] = std::uint8_t(channel(word & 0xFF));
        out[3] = std::uint8_t(a);
    }
}

// The values are PNG's own filter type numbers, because filter_row writes them unchanged as the
// first byte of each scanline.
enum class Filter { none = 0, sub = 1, up = 2, paeth = 4 };

// Writes n + 1 bytes, the filter type and then the filtered row. A null above means the first row,
// whose upper neighbours count as zero. Differences wrap modulo 256, as 5 - 250 becomes 11, and a
// decoder adds them back the same way.
void filter_row(Filter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t n,
                std::uint8_t* out) {
    out[0] = std::uint8_t(filter);
    ++out;
    switch (filter) {
    case Filter::none:
        std::memcpy(out, row, n);
        break;
    case Filter::sub:
        // Four bytes back is the same channel of the pixel to the left; the first pixel has none
        // and is stored as it is.
        for (std::size_t i = 0; i < n; ++i)
            out[i] = std::uint8_t(row[i] - (i >= 4 ? row[i - 4] : 0));
        break;
    case Filter::up:
        for (std::size_t i = 0; i < n; ++i)
            out[i] = std::uint8_t(row[i] - (above ? above[i] : 0));
        break;
    case Filter::paeth:
        for (std::size_t i = 0; i < n; ++i) {
            const int a = i >= 4 ? row[i - 4] : 0, b = above ? above[i] : 0,
                      c = (i >= 4 && above) ? above[i - 4] : 0;
            // Picks the neighbour closest to a + b - c. With a = 100, b = 110, c = 105 the
            // estimate is 105, so c wins. Ties must go to a, then b, then c, since the decoder
            // repeats the same choice. Signed ints are needed because the estimate can be
            // negative.
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            out[i] = std::uint8_t(row[i] - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
        }
        break;
    }
}

// The filtered scanlines of a whole frame (what libdeflate, a whole-buffer compressor, needs).
void filtered_image(const Frame& f, Filter filter, Bytes& rows, Bytes& out) {
    const std::size_t n = std::size_t{f.width} * 4;
    // Two rows are enough, since a filter looks back one row at most. They hold unfiltered pixels,
    // which is what the prediction for the next row needs.
    rows.resize(n * 2);
    out.resize((n + 1) * f.height);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        // Even and odd rows alternate between the two slots: row 5 is written to slot 1 while slot
        // 0 still holds row 4.
        std::uint8_t* row = rows.data() + (y % 2) * n;
        const std::uint8_t* above = y ? rows.data() + ((y + 1) % 2) * n : nullptr;
        straight_row(f.data + std::size_t{y} * n, f.width, row);
        filter_row(filter, row, above, n, out.data() + (n + 1) * y);
    }
}

// Most significant byte first, as PNG wants its integers, whatever the machine's byte order.
void put32(Bytes& out, std::uint32_t v) {
    const std::uint8_t b[] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                              std::uint8_t(v)};
    out.insert(out.end(), b, b + 4);
}

void chunk(Bytes& out, const char* tag, const std::uint8_t* data, std::size_t length) {
    put32(out, std::uint32_t(length));
    // Taken after the length is written, because the checksum covers the tag and the data but not
    // the length.
    const std::size_t start = out.size();
    out.insert(out.end(), tag, tag + 4);
    out.insert(out.end(), data, data + length);
    put32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// Wraps a finished zlib stream, header and checksum included, in a minimal PNG with a single IDAT
// chunk. The ISA-L and libdeflate candidates share it, so their sizes differ only by the
// compressed data.
Bytes png_around(const Frame& f, const std::uint8_t* zlib_stream, std::size_t length) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32(ihdr, f.width);
    put32(ihdr, f.height);
    // Bit depth 8, colour type 6 (RGBA), then the standard compression and filter methods and no
    // interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk(out, "IHDR", ihdr.data(), ihdr.size());
    chunk(out, "IDAT", zlib_stream, length);
    chunk(out, "IEND", nullptr, 0);
    return out;
}

// Here filter is one of libpng's PNG_FILTER_ mask values, not a Filter; libpng does the filtering
// itself from the straight rows.
Bytes encode_libpng(const Frame& f, int filter) {
    Bytes bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep d, png_size_t n) {
            // The pointer registered with png_set_write_fn comes back here, so the output grows in
            // the caller's vector.
            auto* b = static_cast<Bytes*>(png_get_io_ptr(p));
            b->insert(b->end(), d, d + n);
        },
        nullptr);
    png_set_IHDR(png, info, f.width, f.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    // libpng emits an IDAT chunk each time this buffer fills, so a larger one means fewer chunks
    // and fewer calls to the write function.
    png_set_compression_buffer_size(png, 64 * 1024);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(std::size_t{f.width} * 4);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        straight_row(f.data + std::size_t{y} * f.width * 4, f.width, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// ISA-L streams: rows are filtered into a small block that is handed over at a time.
Bytes encode_isal(const Frame& f, Filter filter, int level) {
    static const std::size_t level_sizes[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT,
                                              ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
    // Kept between calls so that its memory is reused from frame to frame. It is sized before the
    // stream takes its pointer, and must not be resized while the stream is in use.
    thread_local std::vector<std::uint8_t> level_buffer;
    level_buffer.resize(level_sizes[level]);
    isal_zstream stream;
    isal_deflate_init(&stream);
    stream.level = std::uint32_t(level);
    stream.level_buf = level_buffer.data();
    stream.level_buf_size = std::uint32_t(level_buffer.size());
    // Asks for the zlib header and trailer around the deflate data, which an IDAT chunk must
    // contain.
    stream.gzip_flag = IGZIP_ZLIB;
    const std::size_t n = std::size_t{f.width} * 4;
    // One output buffer serves the whole stream and is never refilled, so it is given the raw size
    // plus an eighth and 4096 bytes: 9,335,296 bytes for a 1920 by 1080 frame.
    Bytes compressed(n * f.height + n * f.height / 8 + 4096);
    stream.next_out = compressed.data();
    stream.avail_out = std::uint32_t(compressed.size());
    constexpr std::uint32_t rows_per_block = 16;
    Bytes rows(n * 2), block((n + 1) * rows_per_block);
    for (std::uint32_t y0 = 0; y0 < f.height; y0 += rows_per_block) {
        const std::uint32_t count = std::min(rows_per_block, f.height - y0);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t y = y0 + i;
            // The slot follows y, not i, so the previous row survives a block boundary: row 16
            // opens the second block and still finds row 15 in slot 1.
            std::uint8_t* row = rows.data() + (y % 2) * n;
            const std::uint8_t* above = y ? rows.data() + ((y + 1) % 2) * n : nullptr;
            straight_row(f.data + std::size_t{y} * n, f.width, row);
            filter_row(filter, row, above, n, block.data() + (n + 1) * i);
        }
        stream.next_in = block.data();
        stream.avail_in = std::uint32_t((n + 1) * count);
        // Must be set together with the last input so that the stream is closed. With 20 rows the
        // blocks hold 16 and 4, and 16 + 4 == 20 marks the second.
        stream.end_of_stream = y0 + count == f.height;
        stream.flush = NO_FLUSH;
        // The next round overwrites the block, so input left unconsumed, as when the output is
        // full, would be lost; the run stops instead.
        if (isal_deflate(&stream) != COMP_OK || stream.avail_in != 0)
            std::abort();
    }
    return png_around(f, compressed.data(), compressed.size() - stream.avail_out);
}

Bytes encode_libdeflate(const Frame& f, Filter filter, int level) {
    // These buffers keep their memory between frames, while the compressor is allocated anew on
    // each call and so counts in the measured time.
    thread_local Bytes rows, image, compressed;
    filtered_image(f, filter, rows, image);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    // The bound is the worst case for this input size, so the one-shot compression below has room
    // enough.
    compressed.resize(libdeflate_zlib_compress_bound(compressor, image.size()));
    const std::size_t length = libdeflate_zlib_compress(compressor, image.data(), image.size(),
                                                        compressed.data(), compressed.size());
    libdeflate_free_compressor(compressor);
    return png_around(f, compressed.data(), length);
}

// Each encode returns a complete PNG file, which lets the loop in main time and size every
// candidate alike.
struct Candidate {
    std::string name;
    std::function<Bytes(const Frame&)> encode;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DOCUMENT_JSON [FRAMES]\n", argv[0]);
        return 2;
    }
    renderer_core::resources::Resources::init();
    engine::image_lookup::install(&renderer_core::image_cache::image_facts);
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    auto anim = engine::animdef::AnimationDef::from_json(text.str());
    if (!anim) {
        std::fprintf(stderr, "%s\n", anim.error().message().c_str());
        return 1;
    }
    const engine::animdef::FrameSelector global{engine::animdef::FrameSelector::Global{}};
    const std::uint32_t total = anim->frame_count(global);
    const std::uint32_t wanted = argc > 2 ? std::uint32_t(std::stoul(argv[2])) : 8;
    std::vector<renderer_raster::Pixmap> pixmaps;
    for (std::uint32_t i = 0; i < wanted; ++i) {
        // Spreads the samples evenly over the animation: 100 frames with 8 wanted gives 0, 12, 25,
        // 37, 50, 62, 75, 87. Asking for more than there are repeats some.
        auto scene = anim->build_scene(i * total / wanted, global);
        auto pixmap = renderer_raster::RasterRenderer::render_scene(*scene, 1.0f);
        pixmaps.push_back(std::move(*pixmap));
    }

    std::vector<Candidate> candidates;
    // One encoder serves all frames and rounds; its candidate holds it by reference, so it must
    // stay alive until the measuring ends.
    server::render::PngEncoder program;
    candidates.push_back(
        {"program's encoder", [&](const Frame& f) {
             auto bytes = program.encode({f.data, f.width, f.height, std::size_t{f.width} * 4});
             // Copied into the common result type; the copy falls inside this candidate's timed
             // section.
             return Bytes(bytes->begin(), bytes->end());
         }});
    candidates.push_back(
        {"libpng zlib 1 sub", [](const Frame& f) { return encode_libpng(f, PNG_FILTER_SUB); }});
    candidates.push_back(
        {"libpng zlib 1 up", [](const Frame& f) { return encode_libpng(f, PNG_FILTER_UP); }});
    const std::pair<const char*, Filter> filters[] = {
        {"none", Filter::none}, {"sub", Filter::sub}, {"up", Filter::up}, {"paeth", Filter::paeth}};
    // Filter and level are captured by value, because the lambdas run long after these loop
    // variables are gone.
    for (int level = 1; level <= 3; ++level)
        for (auto [name, filter] : filters)
            candidates.push_back({"isa-l " + std::to_string(level) + " " + name,
                                  [filter, level](const Frame& f) { return encode_isal(f, filter, level); }});
    for (int level : {1, 2, 4, 6})
        for (auto [name, filter] : filters)
            candidates.push_back(
                {"libdeflate " + std::to_string(level) + " " + name,
                 [filter, level](const Frame& f) { return encode_libdeflate(f, filter, level); }});

    std::printf("%-24s %10s %10s\n", "encoder", "ms/frame", "KB/frame");
    for (const Candidate& candidate : candidates) {
        std::size_t bytes = 0;
        double best = 1e9;
        // Keeps the fastest of three passes, the one least disturbed by other work and by
        // first-use allocation. The byte count restarts each pass, so it covers the frames once.
        for (int round = 0; round < 3; ++round) {
            bytes = 0;
            const auto start = std::chrono::steady_clock::now();
            for (const auto& pixmap : pixmaps)
                bytes += candidate
                             .encode({reinterpret_cast<const std::uint8_t*>(pixmap.words().data()),
                                      pixmap.width(), pixmap.height()})
                             .size();
            best = std::min(best,
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        // Totals become per-frame figures: 0.4 s over 8 frames prints as 50.00 ms.
        std::printf("%-24s %10.2f %10.1f\n", candidate.name.c_str(), best * 1000 / pixmaps.size(),
                    bytes / 1024.0 / pixmaps.size());
        // Shows each result as soon as it is known, even when the output goes to a pipe or file.
        std::fflush(stdout);
    }
    return 0;
}
