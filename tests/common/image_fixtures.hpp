#pragma once
// Image files made in memory for tests: PNG and JPEG files, ZIP archives (OpenRaster) and an SVG of
// layers. Shared by the image cache and back end tests.

#include <archive.h>
#include <archive_entry.h>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/temp_dir.hpp"

namespace test_common {

namespace fs = std::filesystem;
using Pixels = std::vector<std::uint8_t>;

// Three labelled top-level layers side by side, red, green and blue, plus an unlabelled group and a nested
// labelled group that is no layer.
inline const std::string three_layers_svg = R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
     xmlns:xlink="http://www.w3.org/1999/xlink" width="30" height="10" viewBox="0 0 30 10">
  <defs><rect id="cell" width="10" height="10"/></defs>
  <g inkscape:label="A" style="fill:red; display:inline"><use xlink:href="#cell" fill="#ff0000"/></g>
  <g inkscape:label="B"><rect x="10" width="10" height="10" fill="#00ff00"/><g inkscape:label="inner"/></g>
  <g><rect x="0" y="9" width="1" height="1" fill="#000000"/></g>
  <g label="C" style="opacity:1"><rect x="20" width="10" height="10" fill="#0000ff"/></g>
</svg>
)";

// 100 x 100 documents drawing a red rectangle over the top half through an effect that the SVG library
// draws in a working surface of its own, and a plain blue 10 x 10 square at the bottom left. `red_alpha`:
// the red's opacity once drawn.
struct SvgEffectDocument {
    const char* effect;
    std::string svg;
    double red_alpha;
};
inline const SvgEffectDocument svg_effect_documents[] = {
    {"mask", R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">
  <defs><mask id="m0"><rect width="100" height="100" fill="white"/></mask></defs>
  <rect width="100" height="50" fill="red" mask="url(#m0)"/>
  <rect y="90" width="10" height="10" fill="blue"/>
</svg>)svg",
     1},
    {"clip path", R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">
  <defs><clipPath id="c0"><rect width="100" height="50"/></clipPath></defs>
  <rect width="100" height="100" fill="red" clip-path="url(#c0)"/>
  <rect y="90" width="10" height="10" fill="blue"/>
</svg>)svg",
     1},
    {"filter", R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">
  <defs><filter id="f0"><feOffset dx="0" dy="0"/></filter></defs>
  <rect width="100" height="50" fill="red" filter="url(#f0)"/>
  <rect y="90" width="10" height="10" fill="blue"/>
</svg>)svg",
     1},
    {"group opacity", R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">
  <g opacity="0.5"><rect width="100" height="50" fill="red"/></g>
  <rect y="90" width="10" height="10" fill="blue"/>
</svg>)svg",
     0.5},
};

// A 100 x 100 document that the SVG library fails to draw, on any target: the top half filled, through a
// filter, with a pattern whose tile is larger than any surface.
inline const std::string undrawable_svg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">
  <defs>
    <pattern id="p" patternUnits="userSpaceOnUse" width="100000" height="100000">
      <rect width="100000" height="100000" fill="red"/>
    </pattern>
    <filter id="f"><feOffset/></filter>
  </defs>
  <rect width="100" height="50" fill="url(#p)" filter="url(#f)"/>
</svg>)svg";

// The gzip file of a text, as an .svgz file holds its SVG text.
inline std::string make_gzip(std::string_view text) {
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

struct PngSpec {
    int width;
    int height;
    int bit_depth;
    int color_type;
    std::vector<std::uint8_t> data; // rows as stored (16-bit samples big-endian)
    std::vector<png_color> palette = {};
    std::vector<png_byte> transparency = {};
    bool header_only = false;
};

inline std::string make_png(const PngSpec& spec) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), length);
        },
        nullptr);
    png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty())
        png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    if (!spec.transparency.empty()) {
        png_set_tRNS(png, info, spec.transparency.data(), static_cast<int>(spec.transparency.size()),
                     nullptr);
    }
    png_write_info(png, info);
    if (!spec.header_only) {
        std::size_t stride = spec.data.size() / spec.height;
        for (int y = 0; y < spec.height; ++y)
            png_write_row(png, spec.data.data() + stride * y);
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

inline std::string make_jpeg(int width, int height, int components, J_COLOR_SPACE space, const Pixels& pixel,
                             bool progressive = false) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    if (progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    Pixels row;
    for (int x = 0; x < width; ++x)
        row.insert(row.end(), pixel.begin(), pixel.end());
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return out;
}

// Changes the size a JPEG file declares in its frame header (SOF0 or SOF2), leaving its data as it is: a
// small file declaring a huge image.
inline bool declare_jpeg_size(std::string& jpeg, std::uint16_t width, std::uint16_t height) {
    std::size_t at = 2; // after the start-of-image marker, segment by segment
    while (at + 9 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xff) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (marker == 0xc0 || marker == 0xc2) {
            const char size[] = {static_cast<char>(height >> 8), static_cast<char>(height & 0xff),
                                 static_cast<char>(width >> 8), static_cast<char>(width & 0xff)};
            jpeg.replace(at + 5, 4, size, 4);
            return true;
        }
        at += 2 + (static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8 |
                   static_cast<unsigned char>(jpeg[at + 3]));
    }
    return false;
}

struct ZipEntry {
    std::string name;
    std::string data;
};

// A ZIP archive written by libarchive; `stored` keeps the entries uncompressed.
inline std::string make_zip(const std::vector<ZipEntry>& entries, bool stored = false) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    if (stored)
        archive_write_zip_set_compression_store(writer);
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& entry : entries) {
        archive_entry* header = archive_entry_new();
        archive_entry_set_pathname(header, entry.name.c_str());
        archive_entry_set_size(header, static_cast<la_int64_t>(entry.data.size()));
        archive_entry_set_filetype(header, AE_IFREG);
        archive_entry_set_perm(header, 0644);
        archive_write_header(writer, header);
        archive_write_data(writer, entry.data.data(), entry.data.size());
        archive_entry_free(header);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// A greyscale progressive JPEG of `scans` scans that all repeat the first DC scan with no data in it: a
// few bytes each, and each one a pass over every block of the image.
inline std::string make_jpeg_of_empty_scans(int scans, std::uint16_t width, std::uint16_t height) {
    const auto segment = [](unsigned char marker, std::string body) {
        const std::size_t length = body.size() + 2;
        return std::string{'\xff', static_cast<char>(marker), static_cast<char>(length >> 8),
                           static_cast<char>(length & 0xff)} +
               body;
    };
    std::string out = "\xff\xd8";
    out += segment(0xdb, std::string(1, '\0') + std::string(64, '\1'));
    out += segment(0xc2, std::string{8, static_cast<char>(height >> 8), static_cast<char>(height & 0xff),
                                     static_cast<char>(width >> 8), static_cast<char>(width & 0xff), 1, 1,
                                     0x11, 0});
    out += segment(0xc4, std::string{0, 1} + std::string(16, '\0'));
    const std::string scan = segment(0xda, std::string{1, 1, 0, 0, 0, 0});
    for (int i = 0; i < scans; ++i)
        out += scan;
    return out + "\xff\xd9";
}

// A ZIP archive of `stored` entries kept as they are, then `count` entries "zero{i}" that each inflate
// to `size` zero bytes (one deflate stream made once for all of them).
inline std::string make_zip_of_zeros(const std::vector<ZipEntry>& stored, int count, std::uint32_t size) {
    std::string zeros(1 << 16, '\0');
    std::string deflated;
    uLong crc = crc32(0, nullptr, 0);
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    char buffer[1 << 16];
    for (std::uint32_t done = 0; done < size;) {
        const std::uint32_t piece =
            std::min<std::uint32_t>(size - done, static_cast<std::uint32_t>(zeros.size()));
        done += piece;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), piece);
        stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
        stream.avail_in = piece;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, done == size ? Z_FINISH : Z_NO_FLUSH);
            deflated.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);

    const auto u16 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    const auto u32 = [&](std::uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); };
    std::string body, directory;
    const auto add = [&](const std::string& name, std::uint16_t method, std::uint32_t entry_crc,
                         std::uint32_t length, const std::string& data) {
        const std::string fields = u16(20) + u16(0) + u16(method) + u16(0) + u16(0) + u32(entry_crc) +
                                   u32(static_cast<std::uint32_t>(data.size())) + u32(length) +
                                   u16(static_cast<std::uint32_t>(name.size())) + u16(0);
        directory += "PK\x01\x02" + u16(20) + fields + u16(0) + u16(0) + u16(0) + u32(0) +
                     u32(static_cast<std::uint32_t>(body.size())) + name;
        body += "PK\x03\x04" + fields + name + data;
    };
    for (const ZipEntry& entry : stored) {
        add(entry.name, 0,
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                             static_cast<uInt>(entry.data.size()))),
            static_cast<std::uint32_t>(entry.data.size()), entry.data);
    }
    for (int i = 0; i < count; ++i)
        add("zero" + std::to_string(i), 8, static_cast<std::uint32_t>(crc), size, deflated);
    const auto entries = static_cast<std::uint32_t>(stored.size() + count);
    return body + directory + "PK\x05\x06" + u16(0) + u16(0) + u16(entries) + u16(entries) +
           u32(static_cast<std::uint32_t>(directory.size())) + u32(static_cast<std::uint32_t>(body.size())) +
           u16(0);
}

} // namespace test_common
