// Text and image nodes of the raster back end: text fitted into its box and drawn from the line cache
// (reveal, highlighting, decorations); images from the image cache, whole or layer by layer.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "images/image_cache.hpp"
#include "images/image_placement.hpp"
#include "images/svg_document.hpp"
#include "renderer_core/text_paint.hpp"
#include "renderer_raster/draw.hpp"
#include "renderer_raster/glyph_mask.hpp"
#include "renderer_raster/render.hpp"
#include "scene/scene_geometry.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"

namespace renderer_raster {

namespace scene = renderer_core::scene;
namespace glyph_cache = renderer_core::glyph_cache;
namespace image_cache = renderer_core::image_cache;
namespace text_paint = renderer_core::text_paint;
using renderer_core::image_placement::for_each_ora_layer;
using renderer_core::image_placement::for_each_svg_part;
using renderer_core::image_placement::ImageFit;
using renderer_core::image_placement::ora_layer_fit;
using renderer_core::image_placement::place_image;
using renderer_core::image_placement::PlacedImage;

namespace {

constexpr const char* log_target = "renderer_raster";

// Fills and strokes glyph outlines and decorations under the text transform. Glyph fills go through
// coverage masks where they suit; glyphs wholly outside the drawable area are skipped.
class RasterTextSink final : public text_paint::TextSink {
public:
    RasterTextSink(cairo_t* context, const AffineTransform& transform, float alpha)
        : context_(context), transform_(transform), alpha_(alpha), masks_(context, transform) {}

    void glyph(const glyph_cache::CachedGlyph& glyph, const scene::TextSpan& span,
               const std::optional<renderer_core::color::Color>& fill, const AffineTransform& map) override {
        if (!masks_.drawable())
            return;
        const renderer_core::color::Color& stroke = span.text_style.stroke_color.value;
        const float stroke_width = static_cast<float>(span.text_style.stroke_width.value);
        const bool strokes = stroke.a != 0.0f;
        if (!fill && !strokes)
            return;
        const float g = alpha_ * static_cast<float>(span.text_style.alpha.value);
        if (renderer_core::glyph_outline::read_glyph_outline(glyph, map, outline_)) {
            // A stroke reaches half its width beyond the outline, further at miter joins.
            const float margin =
                strokes && std::isfinite(stroke_width) ? 2.0f * std::abs(stroke_width) : 0.0f;
            if (masks_.outside(outline_, margin))
                return;
            if (!strokes) {
                if (!fill_is_visible(outline_.bounds))
                    return;
                PaintColor color = convert_color(*fill);
                color.a = clamped_alpha(color.a, g);
                if (masks_.fill(outline_, color))
                    return;
            }
        }
        fill_path(glyph, span, fill, map, g);
    }

    void decoration(const renderer_core::text_decorations::DecorationRect& rect, const scene::TextSpan& span,
                    const AffineTransform& map) override {
        // The path borrows the verbs: they are kept here while it is drawn.
        const auto verbs = renderer_core::text_decorations::decoration_verbs(rect);
        const std::optional<VerbPath> path = make_mapped_path(verbs, map);
        if (!path || !set_transform(context_, transform_))
            return;
        const float g = alpha_ * static_cast<float>(span.text_style.alpha.value);
        const PaintColor color = convert_color(rect.color);
        set_path(context_, *path);
        set_source_color(context_, color.r, color.g, color.b, clamped_alpha(color.a, g));
        cairo_set_fill_rule(context_, CAIRO_FILL_RULE_WINDING);
        cairo_fill(context_);
    }

private:
    void set_fill_color(const renderer_core::color::Color& fill, float g) {
        const PaintColor color = convert_color(fill);
        set_source_color(context_, color.r, color.g, color.b, clamped_alpha(color.a, g));
    }

    // The glyph's own verbs filled and stroked as a path.
    void fill_path(const glyph_cache::CachedGlyph& glyph, const scene::TextSpan& span,
                   const std::optional<renderer_core::color::Color>& fill, const AffineTransform& map,
                   float g) {
        const std::optional<VerbPath> path = make_mapped_path(*glyph.outline, map);
        if (!path)
            return;
        const bool fills = fill && fill_is_visible(path->bounds);
        const renderer_core::color::Color& stroke = span.text_style.stroke_color.value;
        const bool strokes = stroke.a != 0.0f;
        if ((!fills && !strokes) || !set_transform(context_, transform_))
            return;
        set_path(context_, *path);
        if (fills) {
            set_fill_color(*fill, g);
            cairo_set_fill_rule(context_, CAIRO_FILL_RULE_WINDING);
            cairo_fill_preserve(context_);
        }
        if (strokes) {
            stroke_current_path(context_, stroke, g, static_cast<float>(span.text_style.stroke_width.value),
                                std::nullopt, 0.0f, transform_);
        }
        cairo_new_path(context_);
    }

    cairo_t* context_;
    AffineTransform transform_;
    float alpha_;
    GlyphMaskPainter masks_;
    renderer_core::glyph_outline::MappedOutline outline_; // the current glyph's, its storage reused
};

// An image surface over device pixels shared with other threads: Cairo only reads a source's pixels, and
// each draw wraps them in a surface of its own. Null when Cairo cannot take the size.
CairoSurfacePtr wrap_device_pixels(const image_cache::DevicePixels& pixels) {
    if (pixels.width == 0 || pixels.height == 0 || pixels.width > max_pixmap_side ||
        pixels.height > max_pixmap_side)
        return nullptr;
    CairoSurfacePtr surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels.words.data())),
        CAIRO_FORMAT_ARGB32, static_cast<int>(pixels.width), static_cast<int>(pixels.height),
        static_cast<int>(pixels.width * 4)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    return surface;
}

// The part of a box-sized offscreen (one pixel per box unit, `width` × `height`) that the target's
// drawable area can show under `transform`, in whole offscreen pixels with a pixel to spare: the rest could
// never be sampled. Nothing when no part of it shows or the transform cannot be inverted.
struct OffscreenPart {
    double x0, y0, x1, y1;
};
std::optional<OffscreenPart> visible_offscreen_part(cairo_t* context, const AffineTransform& transform,
                                                    double width, double height) {
    cairo_matrix_t to_box = renderer_core::cairo_paint::to_cairo_matrix(transform);
    if (cairo_matrix_invert(&to_box) != CAIRO_STATUS_SUCCESS)
        return std::nullopt;
    double clip_x0 = 0, clip_y0 = 0, clip_x1 = 0, clip_y1 = 0;
    cairo_save(context);
    cairo_identity_matrix(context);
    cairo_clip_extents(context, &clip_x0, &clip_y0, &clip_x1, &clip_y1);
    cairo_restore(context);
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (auto [x, y] :
         {std::pair{clip_x0, clip_y0}, {clip_x1, clip_y0}, {clip_x0, clip_y1}, {clip_x1, clip_y1}}) {
        cairo_matrix_transform_point(&to_box, &x, &y);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    const OffscreenPart part{std::max(0.0, std::floor(x0) - 1), std::max(0.0, std::floor(y0) - 1),
                             std::min(width, std::ceil(x1) + 1), std::min(height, std::ceil(y1) + 1)};
    if (!(part.x0 < part.x1 && part.y0 < part.y1))
        return std::nullopt; // nothing shows, or the extents are not finite
    return part;
}

// Draws content (an image surface or an SVG document) placed by `fit` under `transform`. Opaque content
// goes straight onto the target; half-transparent content is first drawn into an offscreen of one pixel
// per box unit, which is then composited with nearest-neighbour filtering. Only the part of the offscreen
// that the target can show is made.
template <class Draw>
void draw_fitted(cairo_t* context, const ImageFit& fit, const AffineTransform& transform, float alpha,
                 Draw&& draw) {
    const AffineTransform placement = AffineTransform::scale(fit.scale_x, fit.scale_y)
                                          .concat(AffineTransform::translate(fit.offset_x, fit.offset_y));
    if (std::abs(alpha - 1.0f) < 0.000001f) {
        cairo_save(context);
        if (set_transform(context, placement.concat(transform)))
            draw(context);
        cairo_restore(context);
        return;
    }
    const float opacity = clamped_alpha(alpha, 1.0f);
    if (opacity == 0.0f)
        return;
    const double width = std::max(1.0, std::ceil(double{fit.width}));
    const double height = std::max(1.0, std::ceil(double{fit.height}));
    if (!(width <= max_pixmap_side) || !(height <= max_pixmap_side))
        return;
    const std::optional<OffscreenPart> part = visible_offscreen_part(context, transform, width, height);
    if (!part)
        return;
    const int part_width = static_cast<int>(part->x1 - part->x0);
    const int part_height = static_cast<int>(part->y1 - part->y0);
    // A refused reservation fails the frame's scope: the frame ends with the budget's error.
    const auto memory = support::reserve_memory(std::uint64_t{4} * static_cast<std::uint64_t>(part_width) *
                                                static_cast<std::uint64_t>(part_height));
    if (!memory)
        return;
    CairoSurfacePtr offscreen(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, part_width, part_height));
    if (cairo_surface_status(offscreen.get()) != CAIRO_STATUS_SUCCESS)
        return;
    cairo_surface_set_device_offset(offscreen.get(), -part->x0, -part->y0);
    {
        CairoContextPtr offscreen_context(cairo_create(offscreen.get()));
        if (cairo_status(offscreen_context.get()) != CAIRO_STATUS_SUCCESS ||
            !set_transform(offscreen_context.get(), placement))
            return;
        draw(offscreen_context.get());
    }
    cairo_surface_flush(offscreen.get());
    cairo_save(context);
    if (set_transform(context, transform)) {
        cairo_set_source_surface(context, offscreen.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(context), CAIRO_FILTER_NEAREST);
        cairo_rectangle(context, part->x0, part->y0, part->x1 - part->x0, part->y1 - part->y0);
        cairo_clip(context);
        cairo_paint_with_alpha(context, opacity);
    }
    cairo_restore(context);
}

void draw_surface(cairo_t* context, cairo_surface_t* surface) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    cairo_set_source_surface(context, surface, 0, 0);
    // Padded edges: an enlarged image keeps its edge pixels' colour up to its border rather than fading
    // into transparency there.
    cairo_pattern_set_extend(cairo_get_source(context), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(context), CAIRO_FILTER_BILINEAR);
    cairo_rectangle(context, 0, 0, width, height);
    cairo_fill(context);
}

void render_raster_pixmap(const image_cache::RawPixmap& pixmap,
                          const std::shared_ptr<const image_cache::CachedImage>& owner, const ImageFit& fit,
                          const AffineTransform& transform, cairo_t* context, float alpha) {
    const std::shared_ptr<const image_cache::DevicePixels> pixels = image_cache::device_pixels(owner, pixmap);
    if (!pixels)
        return;
    const CairoSurfacePtr surface = wrap_device_pixels(*pixels);
    if (!surface)
        return;
    draw_fitted(context, fit, transform, alpha, [&surface](cairo_t* cr) { draw_surface(cr, surface.get()); });
}

// Renderings larger than this are not kept: the document is drawn straight onto the target instead.
constexpr double max_rendering_pixels = 4096.0 * 4096.0;

// A drawing of the image file at `path` that failed. The user is told, unless the memory budget refused
// it: the frame then ends with the budget's error.
void report_not_drawn(std::string_view path, const support::Error& error) {
    if (support::memory_scope_status())
        PW_LOG_WARN(log_target, fmt::format("image {} not drawn: {}", path, error.message()));
}

void render_straight(cairo_t* context, const image_cache::SvgDocument& document, std::string_view path) {
    if (const support::Status drawn = document.render(context); !drawn)
        report_not_drawn(path, drawn.error());
}

// Draws an SVG document (of the file at `path`) under the context's matrix. What it covers of the visible
// target is drawn into a raster of its own at exactly that device matrix, kept in the image cache and
// pasted at whole pixels, so that a document standing still is drawn once rather than every frame, with
// the same pixels whether the raster is new or kept. A document covering more than max_rendering_pixels,
// or whose extents are unbounded (a mask), is drawn straight onto the target. A drawing that fails leaves
// the image out, with a warning.
void draw_svg_document(cairo_t* context, const image_cache::SvgDocument& document, std::string_view path) {
    const auto measured = document.ink_extents();
    if (!measured) {
        report_not_drawn(path, measured.error());
        return;
    }
    const std::optional<image_cache::SvgDocument::InkExtents>& ink = *measured;
    if (!ink)
        return;
    if (!ink->bounded) {
        render_straight(context, document, path);
        return;
    }
    cairo_matrix_t matrix;
    cairo_get_matrix(context, &matrix);
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (auto [x, y] :
         {std::pair{ink->x0, ink->y0}, {ink->x1, ink->y0}, {ink->x0, ink->y1}, {ink->x1, ink->y1}}) {
        cairo_matrix_transform_point(&matrix, &x, &y);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    // Anti-aliased edges, and strokes that keep their width on screen, reach a little beyond the extents
    // measured at the natural size.
    const double margin = 2.0 + 0.01 * std::max(x1 - x0, y1 - y0);
    double clip_x0 = 0, clip_y0 = 0, clip_x1 = 0, clip_y1 = 0;
    cairo_save(context);
    cairo_identity_matrix(context);
    cairo_clip_extents(context, &clip_x0, &clip_y0, &clip_x1, &clip_y1);
    cairo_restore(context);
    x0 = std::max(std::floor(x0 - margin), std::floor(clip_x0));
    y0 = std::max(std::floor(y0 - margin), std::floor(clip_y0));
    x1 = std::min(std::ceil(x1 + margin), std::ceil(clip_x1));
    y1 = std::min(std::ceil(y1 + margin), std::ceil(clip_y1));
    if (!(x1 > x0 && y1 > y0))
        return; // nothing of it is visible, or its extents are not finite
    const double width = x1 - x0;
    const double height = y1 - y0;
    if (width * height > max_rendering_pixels || width > max_pixmap_side || height > max_pixmap_side) {
        render_straight(context, document, path);
        return;
    }
    cairo_matrix_t local = matrix;
    local.x0 -= x0;
    local.y0 -= y0;
    std::string key = fmt::format("svg {} {:a} {:a} {:a} {:a} {:a} {:a} {} {}", document.serial(), local.xx,
                                  local.yx, local.xy, local.yy, local.x0, local.y0, width, height);
    std::shared_ptr<const image_cache::DevicePixels> pixels = image_cache::find_rendering(key);
    if (!pixels) {
        image_cache::DevicePixels made;
        made.width = static_cast<std::uint32_t>(width);
        made.height = static_cast<std::uint32_t>(height);
        // A refused reservation fails the frame's scope: the frame ends with the budget's error.
        auto memory = support::reserve_memory(std::uint64_t{4} * made.width * made.height);
        if (!memory)
            return;
        made.words.assign(std::size_t{made.width} * made.height, 0);
        {
            const CairoSurfacePtr target = wrap_device_pixels(made);
            if (!target)
                return;
            {
                const CairoContextPtr rendering(cairo_create(target.get()));
                cairo_set_matrix(rendering.get(), &local);
                if (const support::Status drawn = document.render(rendering.get()); !drawn) {
                    report_not_drawn(path, drawn.error());
                    return;
                }
            }
            cairo_surface_flush(target.get());
        }
        pixels = support::share_reserved(std::move(made), std::move(*memory));
        image_cache::store_rendering(std::move(key), pixels);
    }
    const CairoSurfacePtr surface = wrap_device_pixels(*pixels);
    if (!surface)
        return;
    cairo_save(context);
    cairo_identity_matrix(context);
    cairo_set_source_surface(context, surface.get(), x0, y0);
    cairo_pattern_set_filter(cairo_get_source(context), CAIRO_FILTER_NEAREST);
    cairo_paint(context);
    cairo_restore(context);
}

void render_svg_tree(const image_cache::SvgDocument& document, std::string_view path, const ImageFit& fit,
                     const AffineTransform& transform, cairo_t* context, float alpha) {
    draw_fitted(context, fit, transform, alpha,
                [&document, path](cairo_t* cr) { draw_svg_document(cr, document, path); });
}

} // namespace

void RasterRenderer::render_text_lines(std::span<const scene::TextChild> children,
                                       std::span<const std::shared_ptr<const glyph_cache::CachedLine>> lines,
                                       cairo_t* context, const AffineTransform& transform,
                                       const std::optional<text_paint::Highlighting>& highlighting,
                                       float alpha, float scale_x, float scale_y, float reveal) {
    RasterTextSink sink(context, transform, alpha);
    text_paint::paint_text_lines(children, lines, highlighting, scale_x, scale_y, reveal, sink);
}

void render_text_node(const scene::TextNode& node, cairo_t* context, const AffineTransform& transform,
                      float alpha) {
    const text_paint::FittedText text = text_paint::fit_text_node(node);
    RasterRenderer::render_text_lines(node.children, text.layout.lines, context,
                                      text.to_box.concat(transform), text_paint::node_highlighting(node),
                                      alpha, text.fit.scale_x, text.fit.scale_y,
                                      text_paint::node_reveal(node));
}

void render_image_node(const scene::ImageNode& node, cairo_t* context, const AffineTransform& transform,
                       float alpha) {
    const std::optional<PlacedImage> placed = place_image(node);
    if (!placed)
        return;
    const std::shared_ptr<const image_cache::CachedImage>& image = placed->image;
    const float a = alpha * static_cast<float>(node.alpha);
    const float box_width = static_cast<float>(node.node_box.width);
    const float box_height = static_cast<float>(node.node_box.height);
    const ImageFit fit{placed->fit.scale_x,  placed->fit.scale_y, placed->fit.offset_x,
                       placed->fit.offset_y, box_width,           box_height};
    if (const auto* raster = std::get_if<image_cache::CachedImage::Raster>(&image->kind))
        render_raster_pixmap(raster->pixmap, image, fit, transform, context, a);
    else if (std::holds_alternative<image_cache::CachedImage::Svg>(image->kind))
        for_each_svg_part(node, *image, transform, a,
                          [&](const image_cache::SvgDocument& document, const AffineTransform& part_transform,
                              float part_alpha) {
                              render_svg_tree(document, *node.path, fit, part_transform, context, part_alpha);
                          });
    else
        for_each_ora_layer(node, *image, transform, a,
                           [&](const image_cache::OraLayer& layer, const AffineTransform& layer_transform,
                               float layer_alpha) {
                               render_raster_pixmap(*layer.pixmap, image, ora_layer_fit(fit, layer),
                                                    layer_transform, context, layer_alpha);
                           });
}

} // namespace renderer_raster
