// The benchmark's yardstick: the frames of shapes.json drawn straight with Cairo, without a document or a
// scene tree, encoded by libpng (zlib level 1, "sub" filter) and written as frame{n}.png, on N threads.
// It shares no code with the program, so a faster program encoder shows against it.
//
//   pw_bench_baseline SHAPES_TXT OUT_DIR [THREADS]
//
// Prints "baseline: {frames} frames in {seconds} s ({fps} fps) on {threads} threads".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <fmt/core.h>
#include <png.h>

namespace {

// The box of w by h moves in a straight line, its top-left corner going from (x0, y0) at the first
// frame to (x1, y1) at the last; size and colours stay fixed.
struct Shape {
    bool ellipse;
    double x0, y0, x1, y1, w, h;
    std::uint32_t fill, stroke;
    double stroke_width;
};

// Filled once by read_document before the pool starts and only read afterwards, which is why the
// threads share it without a lock.
struct Document {
    int width = 0, height = 0, frames = 0;
    std::uint32_t background = 0;
    std::vector<Shape> shapes;
};

// Reads whitespace-separated fields: four for the header, then ten per shape. It returns false
// when the header cannot be read; the shape list ends at the first record that does not extract in
// full.
bool read_document(const char* path, Document& doc) {
    std::ifstream in(path);
    std::string background;
    if (!(in >> doc.width >> doc.height >> doc.frames >> background))
        return false;
    doc.background = std::stoul(background, nullptr, 16);
    int kind;
    Shape s;
    std::string fill, stroke;
    while (in >> kind >> s.x0 >> s.y0 >> s.x1 >> s.y1 >> s.w >> s.h >> fill >> stroke >> s.stroke_width) {
        // Kind 1 is an ellipse and every other number a rectangle.
        s.ellipse = kind == 1;
        s.fill = std::stoul(fill, nullptr, 16);
        s.stroke = std::stoul(stroke, nullptr, 16);
        doc.shapes.push_back(s);
    }
    return true;
}

void set_rgb(cairo_t* cr, std::uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// The picture depends on nothing but the arguments, so frames can be drawn in any order and on any
// thread, each with its own context.
void draw_frame(const Document& doc, int frame, cairo_t* cr) {
    set_rgb(cr, doc.background);
    // The pixel buffer arrives uninitialised; this opaque paint gives every pixel a defined value
    // before shapes are blended over it.
    cairo_paint(cr);
    // Both ends are included: with 5 frames t is 0, 0.25, 0.5, 0.75, 1. A single frame takes 0
    // instead of dividing by zero.
    const double t = doc.frames > 1 ? double(frame) / (doc.frames - 1) : 0;
    for (const Shape& s : doc.shapes) {
        const double x = s.x0 + (s.x1 - s.x0) * t, y = s.y0 + (s.y1 - s.y0) * t;
        cairo_new_path(cr);
        if (s.ellipse) {
            cairo_save(cr);
            cairo_translate(cr, x + s.w / 2, y + s.h / 2);
            cairo_scale(cr, s.w / 2, s.h / 2);
            cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
            // The path keeps its scaled shape after the restore, while the stroke below uses the
            // unscaled pen. Stroking under the scale would make the line thicker along the longer
            // axis.
            cairo_restore(cr);
        } else {
            cairo_rectangle(cr, x, y, s.w, s.h);
        }
        set_rgb(cr, s.fill);
        // Preserve keeps the path for the stroke, which is centred on the outline and so covers
        // the inner half-width of the fill.
        cairo_fill_preserve(cr);
        set_rgb(cr, s.stroke);
        cairo_set_line_width(cr, s.stroke_width);
        cairo_stroke(cr);
    }
}

// Writes the premultiplied ARGB32 frame as an 8-bit RGBA PNG file.
bool write_png(const char* path, const std::uint8_t* pixels, int width, int height, int stride) {
    std::FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<std::uint8_t> row(std::size_t(width) * 4);
    bool ok = false;
    // A libpng error jumps back here with a nonzero value, skips the block and leaves ok false, so
    // the cleanup below still runs. The row vector is built before this point so that its
    // destructor runs on both paths.
    if (!setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        png_write_info(png, info);
        for (int y = 0; y < height; ++y) {
            // Cairo stores ARGB32 as native-endian words, so shifting whole words finds the
            // channels on either byte order.
            const auto* words = reinterpret_cast<const std::uint32_t*>(pixels + std::size_t(y) * stride);
            for (int x = 0; x < width; ++x) {
                const std::uint32_t w = words[x], a = w >> 24;
                const auto straight = [a](std::uint32_t c) {
                    // Undoes the premultiplication, rounding to nearest: a = 128, c = 64 gives
                    // (16320 + 64) / 128 = 128. Zero alpha is handled apart to avoid dividing by
                    // it.
                    return std::uint8_t(a == 255 ? c : a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a));
                };
                row[4 * x] = straight((w >> 16) & 0xFF);
                row[4 * x + 1] = straight((w >> 8) & 0xFF);
                row[4 * x + 2] = straight(w & 0xFF);
                row[4 * x + 3] = std::uint8_t(a);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    // fclose stands first so that the file is closed even when encoding failed; its own result
    // counts because buffered bytes may only reach the disk here.
    return std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SHAPES_TXT OUT_DIR [THREADS]\n", argv[0]);
        return 2;
    }
    Document doc;
    if (!read_document(argv[1], doc)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string out_dir = argv[2];
    const unsigned threads =
        argc > 3 ? std::stoul(argv[3]) : std::max(1u, std::thread::hardware_concurrency());

    // Each fetch_add hands out one frame number to one thread; a thread stops when its number
    // reaches doc.frames.
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    {
        // The jthreads join when the pool leaves this block, so the end time and the failed flag
        // are read only after all frames are done.
        std::vector<std::jthread> pool;
        for (unsigned i = 0; i < threads; ++i) {
            pool.emplace_back([&] {
                const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, doc.width);
                for (int frame; (frame = next.fetch_add(1)) < doc.frames;) {
                    // A fresh buffer per frame, as the renderer makes a fresh pixmap per frame.
                    std::unique_ptr<std::uint8_t[]> pixels(
                        new std::uint8_t[std::size_t(stride) * doc.height]);
                    cairo_surface_t* surface = cairo_image_surface_create_for_data(
                        pixels.get(), CAIRO_FORMAT_ARGB32, doc.width, doc.height, stride);
                    cairo_t* cr = cairo_create(surface);
                    draw_frame(doc, frame, cr);
                    cairo_destroy(cr);
                    // The surface draws into pixels without owning it. Flushing completes pending
                    // drawing before write_png reads the memory directly.
                    cairo_surface_flush(surface);
                    cairo_surface_destroy(surface);
                    const std::string path = fmt::format("{}/frame{}.png", out_dir, frame);
                    if (!write_png(path.c_str(), pixels.get(), doc.width, doc.height, stride))
                        failed = true;
                }
            });
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
        std::fprintf(stderr, "baseline: a frame failed\n");
        return 1;
    }
    fmt::print("baseline: {} frames in {:.3f} s ({:.1f} fps) on {} threads\n", doc.frames, seconds,
               doc.frames / seconds, threads);
    return 0;
}
