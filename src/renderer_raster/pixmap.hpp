#pragma once
// The raster back end's image: premultiplied 8-bit RGBA, rows top to bottom, at least 1 x 1.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "images/surface_limits.hpp"
#include "support/error.hpp"
#include "support/memory_budget.hpp"

namespace renderer_raster {

// One premultiplied pixel split into its bytes.
struct PremultipliedRgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;
    friend bool operator==(const PremultipliedRgba&, const PremultipliedRgba&) = default;
};

// Cairo accepts image surfaces up to this many pixels a side.
inline constexpr std::uint32_t max_pixmap_side = renderer_core::surface_limits::max_side;

// Pixels are stored as Cairo's ARGB32 words, 0xAARRGGBB in native byte order, premultiplied, rows packed
// without padding (stride = 4 x width), so Cairo draws straight into the pixmap and a 0x00RRGGBB buffer
// pixel is the word with its alpha byte masked off. A PNG writer reads the rows as they are: on a
// little-endian machine each word is the bytes B, G, R, A (libpng's png_set_bgr), which only need
// un-premultiplying where alpha is below 255.
class Pixmap {
public:
    // A pixmap of the given size with undefined contents, its memory reserved in the process's budget for
    // as long as it lives. Fails when the size is 0 or beyond what Cairo accepts ("invalid pixmap size"),
    // when the budget cannot give the memory (its error), or when memory runs out.
    static support::Result<Pixmap> allocate(std::uint32_t width, std::uint32_t height);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t pixel_count() const { return std::size_t{width_} * height_; }
    std::size_t stride_bytes() const { return std::size_t{width_} * 4; }

    // Every pixel word, row after row.
    std::span<const std::uint32_t> words() const { return {pixels_.get(), pixel_count()}; }
    std::span<std::uint32_t> words() { return {pixels_.get(), pixel_count()}; }
    std::span<const std::uint32_t> row(std::uint32_t y) const {
        return {pixels_.get() + std::size_t{y} * width_, width_};
    }
    std::span<std::uint32_t> row(std::uint32_t y) {
        return {pixels_.get() + std::size_t{y} * width_, width_};
    }

    // The premultiplied bytes of the pixel at column x, row y (both in range).
    PremultipliedRgba pixel(std::uint32_t x, std::uint32_t y) const;

    void fill(std::uint32_t word);

private:
    Pixmap(std::uint32_t width, std::uint32_t height, std::unique_ptr<std::uint32_t[]> pixels,
           support::MemoryReservation memory)
        : width_(width), height_(height), memory_(std::move(memory)), pixels_(std::move(pixels)) {}

    std::uint32_t width_;
    std::uint32_t height_;
    support::MemoryReservation memory_; // declared first: released after the pixels are freed
    std::unique_ptr<std::uint32_t[]> pixels_;
};

// Whether a pixmap of this size can be made at all (each side 1 to max_pixmap_side).
inline bool is_pixmap_size(std::uint32_t width, std::uint32_t height) {
    return width > 0 && height > 0 && width <= max_pixmap_side && height <= max_pixmap_side;
}

// One side of a pixmap for a scene side drawn at a scale: the f32 product rounded half away from zero,
// saturated to the u32 range (negative and NaN give 0), then at least 1.
std::uint32_t scaled_pixmap_side(double scene_side, float scale);

// The pixel word of a straight colour whose channels are already valid (finite, in 0..1): premultiplied,
// each channel stored as trunc(c x 255 + 0.5), at most 255.
std::uint32_t premultiplied_word(float r, float g, float b, float a);

} // namespace renderer_raster
