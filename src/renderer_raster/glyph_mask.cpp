#include "renderer_raster/glyph_mask.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace renderer_raster {

using renderer_core::glyph_outline::GlyphOutline;
using renderer_core::glyph_outline::outline_bytes;
using renderer_core::glyph_outline::same_shape;

namespace {

// Masks and outlines one thread keeps, at most (two generations of half this each).
constexpr std::size_t cache_budget = std::size_t{8} << 20;
// What a mask costs beyond its pixels and outline: Cairo's and pixman's image records, the map node.
constexpr std::size_t mask_overhead = 512;

struct MaskKey {
    std::uint64_t outline_hash;
    // The bits of the transform's linear part: a mask is only reused under exactly the same one.
    std::uint32_t a, b, c, d;
    std::uint8_t step_x, step_y;

    friend bool operator==(const MaskKey&, const MaskKey&) = default;
};

struct MaskKeyHash {
    std::size_t operator()(const MaskKey& key) const {
        std::uint64_t h = key.outline_hash;
        for (const std::uint64_t v : {std::uint64_t{key.a} << 32 | key.b, std::uint64_t{key.c} << 32 | key.d,
                                      std::uint64_t{key.step_x} << 8 | key.step_y})
            h = (h ^ v) * 0x100000001B3ull + (h >> 29);
        return static_cast<std::size_t>(h);
    }
};

struct Mask {
    GlyphOutline outline;
    CairoSurfacePtr surface; // null when the outline covers no pixel
    int left = 0;            // of the mask's top-left pixel, from the glyph's whole-pixel origin
    int top = 0;
    std::size_t bytes = 0;
};

// Two generations: lookups move a mask found in the older one into the newer one, and when the newer one
// fills half the budget the older one is dropped. What stays is what was used lately, at a constant cost
// per lookup.
class MaskCache {
public:
    const Mask* find(const MaskKey& key, const GlyphOutline& outline, float tolerance) {
        for (auto [it, end] = current_.equal_range(key); it != end; ++it)
            if (same_shape(it->second.outline, outline, tolerance))
                return &it->second;
        for (auto [it, end] = previous_.equal_range(key); it != end; ++it) {
            if (same_shape(it->second.outline, outline, tolerance)) {
                current_bytes_ += it->second.bytes;
                return &current_.insert(previous_.extract(it))->second;
            }
        }
        return nullptr;
    }

    const Mask* insert(const MaskKey& key, Mask mask) {
        if (current_bytes_ + mask.bytes > cache_budget / 2) {
            previous_ = std::move(current_);
            current_.clear();
            current_bytes_ = 0;
        }
        current_bytes_ += mask.bytes;
        return &current_.emplace(key, std::move(mask))->second;
    }

    std::size_t size() const { return current_.size() + previous_.size(); }

private:
    std::unordered_multimap<MaskKey, Mask, MaskKeyHash> current_;
    std::unordered_multimap<MaskKey, Mask, MaskKeyHash> previous_;
    std::size_t current_bytes_ = 0;
};

MaskCache& mask_cache() {
    thread_local MaskCache cache;
    return cache;
}

struct Extent {
    double min_x, min_y, max_x, max_y;
};

// The outline's bounds under the transform's linear part.
Extent linear_extent(const AffineTransform& t, const renderer_core::path_utils::Bounds& bounds) {
    Extent e{INFINITY, INFINITY, -INFINITY, -INFINITY};
    const double xs[] = {bounds.x, double{bounds.x} + bounds.width};
    const double ys[] = {bounds.y, double{bounds.y} + bounds.height};
    for (const double x : xs) {
        for (const double y : ys) {
            const double dx = double{t.a} * x + double{t.c} * y;
            const double dy = double{t.b} * x + double{t.d} * y;
            e.min_x = std::min(e.min_x, dx), e.max_x = std::max(e.max_x, dx);
            e.min_y = std::min(e.min_y, dy), e.max_y = std::max(e.max_y, dy);
        }
    }
    return e;
}

Mask rasterise(const GlyphOutline& outline, const AffineTransform& t, int step_x, int step_y) {
    const double shift_x = double(step_x) / GlyphMaskPainter::subpixel_steps;
    const double shift_y = double(step_y) / GlyphMaskPainter::subpixel_steps;
    const Extent e = linear_extent(t, outline.bounds);
    Mask mask;
    mask.outline = outline;
    mask.left = static_cast<int>(std::floor(e.min_x + shift_x));
    mask.top = static_cast<int>(std::floor(e.min_y + shift_y));
    const int width = static_cast<int>(std::ceil(e.max_x + shift_x)) - mask.left;
    const int height = static_cast<int>(std::ceil(e.max_y + shift_y)) - mask.top;
    mask.bytes = outline_bytes(mask.outline) + mask_overhead;
    if (width <= 0 || height <= 0)
        return mask;
    CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return mask;
    {
        CairoContextPtr context(cairo_create(surface.get()));
        cairo_matrix_t matrix;
        cairo_matrix_init(&matrix, t.a, t.b, t.c, t.d, shift_x - mask.left, shift_y - mask.top);
        if (!set_matrix(context.get(), matrix))
            return mask;
        const renderer_core::cairo_paint::VerbPath path{outline.verbs, std::nullopt, outline.bounds};
        renderer_core::cairo_paint::set_path(context.get(), path);
        cairo_set_fill_rule(context.get(), CAIRO_FILL_RULE_WINDING);
        cairo_fill(context.get());
    }
    cairo_surface_flush(surface.get());
    mask.bytes += static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get())) * height;
    mask.surface = std::move(surface);
    return mask;
}

} // namespace

GlyphMaskPainter::GlyphMaskPainter(cairo_t* context, const AffineTransform& transform)
    : context_(context), transform_(transform) {
    const cairo_matrix_t matrix = to_cairo_matrix(transform);
    cairo_save(context);
    drawable_ = set_matrix(context, matrix);
    cairo_identity_matrix(context);
    cairo_clip_extents(context, &area_x1_, &area_y1_, &area_x2_, &area_y2_);
    cairo_restore(context);
    if (!drawable_)
        return;
    const double a = transform.a, b = transform.b, c = transform.c, d = transform.d;
    // The Frobenius norm bounds the largest stretch from above.
    stretch_ = std::sqrt(a * a + b * b + c * c + d * d);
    const double skew = std::abs(a * c + b * d);
    suits_masks_ = std::isfinite(stretch_) && skew <= 1e-4 * std::hypot(a, b) * std::hypot(c, d);
}

bool GlyphMaskPainter::outside(const GlyphOutline& outline, float margin) const {
    const auto origin = transform_.map_point(outline.origin.x, outline.origin.y);
    const Extent e = linear_extent(transform_, outline.bounds);
    // One pixel more for anti-aliasing.
    const double grow = double{margin} * stretch_ + 1.0;
    if (!std::isfinite(grow))
        return false;
    return origin.x + e.max_x + grow < area_x1_ || origin.x + e.min_x - grow > area_x2_ ||
           origin.y + e.max_y + grow < area_y1_ || origin.y + e.min_y - grow > area_y2_;
}

bool GlyphMaskPainter::fill(const GlyphOutline& outline) {
    if (!suits_masks_)
        return false;
    const Extent e = linear_extent(transform_, outline.bounds);
    if (!(e.max_x - e.min_x < max_mask_side) || !(e.max_y - e.min_y < max_mask_side))
        return false;
    // The origin in device space as Cairo computes it, then split into a whole pixel and a step.
    const double x = double{transform_.a} * outline.origin.x + double{transform_.c} * outline.origin.y +
                     double{transform_.e};
    const double y = double{transform_.b} * outline.origin.x + double{transform_.d} * outline.origin.y +
                     double{transform_.f};
    if (!(std::abs(x) < 1e9) || !(std::abs(y) < 1e9))
        return false;
    double whole_x = std::floor(x), whole_y = std::floor(y);
    int step_x = static_cast<int>(std::lround((x - whole_x) * subpixel_steps));
    int step_y = static_cast<int>(std::lround((y - whole_y) * subpixel_steps));
    if (step_x == subpixel_steps)
        step_x = 0, whole_x += 1;
    if (step_y == subpixel_steps)
        step_y = 0, whole_y += 1;

    const MaskKey key{outline.hash,
                      std::bit_cast<std::uint32_t>(transform_.a),
                      std::bit_cast<std::uint32_t>(transform_.b),
                      std::bit_cast<std::uint32_t>(transform_.c),
                      std::bit_cast<std::uint32_t>(transform_.d),
                      static_cast<std::uint8_t>(step_x),
                      static_cast<std::uint8_t>(step_y)};
    // Occurrences match when they stay within 1/64 pixel of each other.
    const float tolerance = static_cast<float>(1.0 / (64.0 * stretch_));
    MaskCache& cache = mask_cache();
    const Mask* mask = cache.find(key, outline, tolerance);
    if (!mask)
        mask = cache.insert(key, rasterise(outline, transform_, step_x, step_y));
    cairo_identity_matrix(context_);
    if (mask->surface)
        cairo_mask_surface(context_, mask->surface.get(), whole_x + mask->left, whole_y + mask->top);
    return true;
}

std::size_t glyph_mask_count() {
    return mask_cache().size();
}

} // namespace renderer_raster
