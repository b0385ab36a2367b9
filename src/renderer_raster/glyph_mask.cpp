#include "renderer_raster/glyph_mask.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scene/color.hpp"
#include "support/c_handle.hpp"

namespace renderer_raster {

using renderer_core::glyph_outline::MappedOutline;
using renderer_core::glyph_outline::outline_bytes;
using renderer_core::glyph_outline::same_shape;

namespace {

// Masks and outlines kept at most, over all shards and both generations.
constexpr std::size_t cache_budget = std::size_t{32} << 20;
// Lookups from many threads spread over this many independently locked parts of the cache.
constexpr std::size_t shard_count = 16;
// What a mask costs beyond its pixels and outline: its record and the map node.
constexpr std::size_t mask_overhead = 256;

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

// Immutable once made, and shared by the threads that draw it.
struct Mask {
    MappedOutline outline;
    std::vector<std::uint8_t> coverage; // rows of `stride` bytes; empty when no pixel is covered
    int width = 0;
    int height = 0;
    int stride = 0;
    int left = 0; // of the mask's top-left pixel, from the glyph's whole-pixel origin
    int top = 0;
    std::size_t bytes = 0;
};
using MaskPtr = std::shared_ptr<const Mask>;

// One part of the cache, in two generations: a lookup moves a mask found in the older one into the newer
// one, and when the newer one fills its share of the budget the older one is dropped. What stays is what
// was used lately, at a constant cost per lookup. Masks dropped while a thread draws them stay alive
// until it is done.
class MaskShard {
public:
    // The mask made from exactly this outline, if any.
    MaskPtr find(const MaskKey& key, const MappedOutline& outline) {
        std::lock_guard lock(mutex_);
        return find_locked(key, outline);
    }

    // Keeps the mask unless another thread made one for the same outline meanwhile; returns the one kept.
    MaskPtr insert(const MaskKey& key, MaskPtr mask) {
        std::lock_guard lock(mutex_);
        if (MaskPtr kept = find_locked(key, mask->outline))
            return kept;
        if (current_bytes_ + mask->bytes > cache_budget / shard_count / 2) {
            previous_ = std::move(current_);
            current_.clear();
            current_bytes_ = 0;
        }
        current_bytes_ += mask->bytes;
        current_.emplace(key, mask);
        return mask;
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return current_.size() + previous_.size();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        current_.clear();
        previous_.clear();
        current_bytes_ = 0;
    }

private:
    MaskPtr find_locked(const MaskKey& key, const MappedOutline& outline) {
        for (auto [it, end] = current_.equal_range(key); it != end; ++it)
            if (same_shape(it->second->outline, outline, 0.0f))
                return it->second;
        for (auto [it, end] = previous_.equal_range(key); it != end; ++it) {
            if (same_shape(it->second->outline, outline, 0.0f)) {
                current_bytes_ += it->second->bytes;
                return current_.insert(previous_.extract(it))->second;
            }
        }
        return nullptr;
    }

    std::mutex mutex_;
    std::unordered_multimap<MaskKey, MaskPtr, MaskKeyHash> current_;
    std::unordered_multimap<MaskKey, MaskPtr, MaskKeyHash> previous_;
    std::size_t current_bytes_ = 0;
};

// Process-wide, made on first use and never destroyed.
std::array<MaskShard, shard_count>& mask_shards() {
    static auto* shards = new std::array<MaskShard, shard_count>();
    return *shards;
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

// Cairo's own rasterisation of the outline into an 8-bit coverage buffer.
MaskPtr rasterise(const MappedOutline& outline, const AffineTransform& t, int step_x, int step_y) {
    const double shift_x = double(step_x) / GlyphMaskPainter::subpixel_steps;
    const double shift_y = double(step_y) / GlyphMaskPainter::subpixel_steps;
    const Extent e = linear_extent(t, outline.bounds);
    auto mask = std::make_shared<Mask>();
    mask->outline = outline;
    mask->left = static_cast<int>(std::floor(e.min_x + shift_x));
    mask->top = static_cast<int>(std::floor(e.min_y + shift_y));
    const int width = static_cast<int>(std::ceil(e.max_x + shift_x)) - mask->left;
    const int height = static_cast<int>(std::ceil(e.max_y + shift_y)) - mask->top;
    mask->bytes = outline_bytes(mask->outline) + mask_overhead;
    if (width <= 0 || height <= 0)
        return mask;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, width);
    std::vector<std::uint8_t> coverage(static_cast<std::size_t>(stride) * height, 0);
    CairoSurfacePtr surface(
        cairo_image_surface_create_for_data(coverage.data(), CAIRO_FORMAT_A8, width, height, stride));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return mask;
    {
        CairoContextPtr context(cairo_create(surface.get()));
        cairo_matrix_t matrix;
        cairo_matrix_init(&matrix, t.a, t.b, t.c, t.d, shift_x - mask->left, shift_y - mask->top);
        if (!set_matrix(context.get(), matrix))
            return mask;
        const renderer_core::cairo_paint::VerbPath path{outline.verbs, std::nullopt, outline.bounds};
        renderer_core::cairo_paint::set_path(context.get(), path);
        cairo_set_fill_rule(context.get(), CAIRO_FILL_RULE_WINDING);
        cairo_fill(context.get());
    }
    surface.reset();
    mask->width = width;
    mask->height = height;
    mask->stride = stride;
    mask->bytes += coverage.size();
    mask->coverage = std::move(coverage);
    return mask;
}

// Per-byte arithmetic on the four channels of a pixel word, rounded as pixman rounds, so that a blend here
// gives the bytes Cairo's own mask compositing gives.
inline std::uint32_t multiply_channels(std::uint32_t x, std::uint32_t a) {
    std::uint32_t low = (x & 0xFF00FFu) * a + 0x800080u;
    low = ((low + ((low >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu;
    std::uint32_t high = ((x >> 8) & 0xFF00FFu) * a + 0x800080u;
    high = ((high + ((high >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu;
    return low | high << 8;
}

inline std::uint32_t add_channels_saturated(std::uint32_t x, std::uint32_t y) {
    std::uint32_t low = (x & 0xFF00FFu) + (y & 0xFF00FFu);
    low = (low | (0x10000100u - ((low >> 8) & 0xFF00FFu))) & 0xFF00FFu;
    std::uint32_t high = ((x >> 8) & 0xFF00FFu) + ((y >> 8) & 0xFF00FFu);
    high = (high | (0x10000100u - ((high >> 8) & 0xFF00FFu))) & 0xFF00FFu;
    return low | high << 8;
}

// The colour as the premultiplied word Cairo hands pixman for a solid source: 16-bit channels
// trunc(c × alpha × 65535 + 0.5), of which pixman keeps the high byte.
std::uint32_t solid_word(const PaintColor& color) {
    const auto channel = [](double c) {
        return static_cast<std::uint32_t>(static_cast<std::uint16_t>(c * 65535.0 + 0.5)) >> 8;
    };
    const double alpha = color.a;
    const double r = renderer_core::color::channel_byte(color.r) / 255.0;
    const double g = renderer_core::color::channel_byte(color.g) / 255.0;
    const double b = renderer_core::color::channel_byte(color.b) / 255.0;
    return channel(alpha) << 24 | channel(r * alpha) << 16 | channel(g * alpha) << 8 | channel(b * alpha);
}

} // namespace

GlyphMaskPainter::GlyphMaskPainter(cairo_t* context, const AffineTransform& transform)
    : context_(context), transform_(transform) {
    const cairo_matrix_t matrix = to_cairo_matrix(transform);
    cairo_save(context);
    drawable_ = set_matrix(context, matrix);
    cairo_identity_matrix(context);
    cairo_clip_extents(context, &area_x1_, &area_y1_, &area_x2_, &area_y2_);
    const support::CHandle<cairo_rectangle_list_t, cairo_rectangle_list_destroy> clip(
        cairo_copy_clip_rectangle_list(context));
    cairo_restore(context);
    if (drawable_) {
        const double a = transform.a, b = transform.b, c = transform.c, d = transform.d;
        // The Frobenius norm bounds the largest stretch from above.
        stretch_ = std::sqrt(a * a + b * b + c * c + d * d);
        const double skew = std::abs(a * c + b * d);
        suits_masks_ = std::isfinite(stretch_) && skew <= 1e-4 * std::hypot(a, b) * std::hypot(c, d);
    }

    // Blending straight into the pixels needs an image Cairo draws into as it is told, with no clip but a
    // rectangle of whole pixels.
    cairo_surface_t* target = cairo_get_group_target(context);
    if (suits_masks_ && clip && clip->status == CAIRO_STATUS_SUCCESS && clip->num_rectangles == 1 &&
        cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE &&
        cairo_image_surface_get_format(target) == CAIRO_FORMAT_ARGB32 &&
        cairo_get_operator(context) == CAIRO_OPERATOR_OVER) {
        double offset_x = 0, offset_y = 0, scale_x = 1, scale_y = 1;
        cairo_surface_get_device_offset(target, &offset_x, &offset_y);
        cairo_surface_get_device_scale(target, &scale_x, &scale_y);
        const cairo_rectangle_t& r = clip->rectangles[0];
        const auto whole = [](double v) { return v == std::floor(v) && std::abs(v) < 1e9; };
        if (scale_x == 1 && scale_y == 1 && whole(offset_x) && whole(offset_y) && whole(r.x) && whole(r.y) &&
            whole(r.width) && whole(r.height)) {
            cairo_surface_flush(target);
            DirectTarget direct{cairo_image_surface_get_data(target),
                                cairo_image_surface_get_stride(target),
                                static_cast<int>(offset_x),
                                static_cast<int>(offset_y),
                                0,
                                0,
                                0,
                                0,
                                target};
            // The clip rectangle is in user space; in pixels it is moved by the device offset and cut to the
            // image.
            direct.x1 = std::max(0, static_cast<int>(r.x + offset_x));
            direct.y1 = std::max(0, static_cast<int>(r.y + offset_y));
            direct.x2 =
                std::min(cairo_image_surface_get_width(target), static_cast<int>(r.x + r.width + offset_x));
            direct.y2 =
                std::min(cairo_image_surface_get_height(target), static_cast<int>(r.y + r.height + offset_y));
            if (direct.data)
                direct_ = direct;
        }
    }
}

bool GlyphMaskPainter::outside(const MappedOutline& outline, float margin) const {
    const auto origin = transform_.map_point(outline.origin.x, outline.origin.y);
    const Extent e = linear_extent(transform_, outline.bounds);
    // One pixel more for anti-aliasing.
    const double grow = double{margin} * stretch_ + 1.0;
    if (!std::isfinite(grow))
        return false;
    return origin.x + e.max_x + grow < area_x1_ || origin.x + e.min_x - grow > area_x2_ ||
           origin.y + e.max_y + grow < area_y1_ || origin.y + e.min_y - grow > area_y2_;
}

bool GlyphMaskPainter::fill(const MappedOutline& outline, const PaintColor& color) {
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
    // Every occurrence of a glyph under one linear part has the same outline to the bit, so a mask is found
    // by exact equality and is the same whichever occurrence made it.
    MaskShard& shard = mask_shards()[MaskKeyHash{}(key) % shard_count];
    MaskPtr mask = shard.find(key, outline);
    if (!mask)
        mask = shard.insert(key, rasterise(outline, transform_, step_x, step_y));
    if (mask->coverage.empty())
        return true;

    const int left = static_cast<int>(whole_x) + mask->left;
    const int top = static_cast<int>(whole_y) + mask->top;
    if (!direct_) {
        // Cairo reads the shared bytes through a surface of this thread's own.
        CairoSurfacePtr surface(
            cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(mask->coverage.data()),
                                                CAIRO_FORMAT_A8, mask->width, mask->height, mask->stride));
        set_source_color(context_, color.r, color.g, color.b, color.a);
        cairo_identity_matrix(context_);
        cairo_mask_surface(context_, surface.get(), left, top);
        return true;
    }

    // Source over through the mask, as pixman blends a solid colour through an 8-bit mask.
    const DirectTarget& t = *direct_;
    const int x1 = std::max(t.x1, left + t.offset_x), x2 = std::min(t.x2, left + t.offset_x + mask->width);
    const int y1 = std::max(t.y1, top + t.offset_y), y2 = std::min(t.y2, top + t.offset_y + mask->height);
    if (x1 >= x2 || y1 >= y2)
        return true;
    const std::uint32_t source = solid_word(color);
    if (source == 0)
        return true;
    const bool opaque = source >> 24 == 0xFF;
    const auto blend = [&](std::uint32_t& pixel, std::uint32_t m) {
        if (m == 0)
            return;
        if (m == 0xFF && opaque) {
            pixel = source;
            return;
        }
        const std::uint32_t masked = multiply_channels(source, m);
        pixel = add_channels_saturated(multiply_channels(pixel, 0xFF - (masked >> 24)), masked);
    };
    for (int py = y1; py < y2; ++py) {
        const std::uint8_t* coverage = mask->coverage.data() +
                                       static_cast<std::size_t>(py - top - t.offset_y) * mask->stride +
                                       (x1 - left - t.offset_x);
        auto* row =
            reinterpret_cast<std::uint32_t*>(t.data + static_cast<std::ptrdiff_t>(py) * t.stride) + x1;
        const int count = x2 - x1;
        int i = 0;
        // Most of a mask is empty or fully covered: eight such pixels are passed or filled at once.
        for (; i + 8 <= count; i += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, coverage + i, sizeof eight);
            if (eight == 0)
                continue;
            if (eight == ~std::uint64_t{0} && opaque) {
                std::fill_n(row + i, 8, source);
                continue;
            }
            for (int k = 0; k < 8; ++k)
                blend(row[i + k], coverage[i + k]);
        }
        for (; i < count; ++i)
            blend(row[i], coverage[i]);
    }
    cairo_surface_mark_dirty_rectangle(t.surface, x1 - t.offset_x, y1 - t.offset_y, x2 - x1, y2 - y1);
    return true;
}

std::size_t glyph_mask_count() {
    std::size_t count = 0;
    for (MaskShard& shard : mask_shards())
        count += shard.size();
    return count;
}

void clear_glyph_masks() {
    for (MaskShard& shard : mask_shards())
        shard.clear();
}

} // namespace renderer_raster
