// Text and images on a PDF page: glyph outlines as filled paths, raster images embedded once per
// document, SVG images as vector content.

#include <array>
#include <cmath>

#include "renderer_core/image_svg.hpp"
#include "renderer_pdf/pdf_renderer.hpp"
#include "support/log.hpp"

namespace renderer_pdf {

namespace scene = renderer_core::scene;
namespace glyph_cache = renderer_core::glyph_cache;
namespace image_cache = renderer_core::image_cache;
namespace text_paint = renderer_core::text_paint;
using renderer_core::cairo_paint::make_mapped_path;
using renderer_core::cairo_paint::set_path;
using renderer_core::scene_geometry::find_layer;
using renderer_core::scene_geometry::fit_content;
using renderer_core::scene_geometry::image_layer_translate;
using renderer_core::scene_geometry::is_hidden_layer;

namespace {

constexpr const char* log_target = "renderer_pdf";

void set_source(cairo_t* page, const renderer_core::color::Color& color, float alpha_product) {
    cairo_set_source_rgba(page, channel_byte(color.r) / 255.0, channel_byte(color.g) / 255.0,
                          channel_byte(color.b) / 255.0, opacity(alpha_product));
}

// Glyph outlines and decorations as filled (and stroked) paths; no size threshold, so the smallest
// glyph still reaches the page.
class PdfTextSink final : public text_paint::TextSink {
public:
    PdfTextSink(cairo_t* page, float alpha) : page_(page), alpha_(alpha) {}

    void glyph(const glyph_cache::CachedGlyph& glyph, const scene::TextSpan& span,
               const std::optional<renderer_core::color::Color>& fill, const AffineTransform& map) override {
        const renderer_core::color::Color& stroke = span.text_style.stroke_color.value;
        const float width = static_cast<float>(span.text_style.stroke_width.value);
        const bool strokes = stroke.a != 0.0f && width >= 0.0f && std::isfinite(width);
        if (!fill && !strokes)
            return;
        const std::optional<VerbPath> path = make_mapped_path(glyph.verbs, map);
        if (!path)
            return;
        const float a = alpha_ * static_cast<float>(span.text_style.alpha.value);
        set_path(page_, *path);
        if (fill) {
            set_source(page_, *fill, a * fill->a);
            cairo_set_fill_rule(page_, CAIRO_FILL_RULE_WINDING);
            cairo_fill_preserve(page_);
        }
        if (strokes) {
            set_source(page_, stroke, a * stroke.a);
            cairo_set_line_width(page_, width);
            cairo_set_miter_limit(page_, 10.0);
            cairo_set_line_cap(page_, CAIRO_LINE_CAP_BUTT);
            cairo_set_line_join(page_, CAIRO_LINE_JOIN_MITER);
            cairo_set_dash(page_, nullptr, 0, 0.0);
            cairo_stroke_preserve(page_);
        }
        cairo_new_path(page_);
    }

    void decoration(const renderer_core::text_decorations::DecorationRect& rect, const scene::TextSpan& span,
                    const AffineTransform& map) override {
        const std::array<glyph_cache::PathVerb, 5> verbs = {
            glyph_cache::MoveTo{rect.x, rect.y}, glyph_cache::LineTo{rect.x + rect.width, rect.y},
            glyph_cache::LineTo{rect.x + rect.width, rect.y + rect.height},
            glyph_cache::LineTo{rect.x, rect.y + rect.height}, glyph_cache::Close{}};
        const std::optional<VerbPath> path = make_mapped_path(verbs, map);
        if (!path)
            return;
        set_path(page_, *path);
        set_source(page_, rect.color,
                   alpha_ * static_cast<float>(span.text_style.alpha.value) * rect.color.a);
        cairo_set_fill_rule(page_, CAIRO_FILL_RULE_WINDING);
        cairo_fill(page_);
    }

private:
    cairo_t* page_;
    float alpha_;
};

bool needs_opacity_group(float alpha) {
    return !(std::abs(alpha - 1.0f) <= 0.0001f);
}

bool drawable_size(const ImageFit& fit) {
    return fit.width > 0.0f && fit.height > 0.0f && std::isfinite(fit.width) && std::isfinite(fit.height);
}

AffineTransform placement(const ImageFit& fit, const AffineTransform& transform) {
    return AffineTransform::translate(fit.offset_x, fit.offset_y).concat(transform);
}

} // namespace

void render_text_lines(cairo_t* page, std::span<const scene::TextChild> children,
                       std::span<const std::shared_ptr<const glyph_cache::CachedLine>> lines,
                       const std::optional<text_paint::Highlighting>& highlighting, float alpha,
                       float scale_x, float scale_y, float reveal) {
    PdfTextSink sink(page, alpha);
    text_paint::paint_text_lines(children, lines, highlighting, scale_x, scale_y, reveal, sink);
}

void PdfRenderer::draw_raster_pixmap(cairo_t* page, const std::string& key,
                                     const image_cache::RawPixmap& pixmap, const ImageFit& fit,
                                     const AffineTransform& transform, float alpha) {
    auto found = images.find(key);
    if (found == images.end()) {
        // Stored even when unusable, so that a broken image is not converted again on every page.
        found = images.emplace(key, renderer_core::cairo_paint::image_surface(pixmap)).first;
    }
    cairo_surface_t* surface = found->second.get();
    if (!surface || !drawable_size(fit))
        return;
    if (!push_transform(page, placement(fit, transform)))
        return;
    const double pixel_width = cairo_image_surface_get_width(surface);
    const double pixel_height = cairo_image_surface_get_height(surface);
    if (push_transform(page, AffineTransform::scale(static_cast<float>(fit.width / pixel_width),
                                                    static_cast<float>(fit.height / pixel_height)))) {
        cairo_set_source_surface(page, surface, 0, 0);
        // One image needs no group of its own: painting it with an opacity is the same picture.
        if (needs_opacity_group(alpha))
            cairo_paint_with_alpha(page, opacity(alpha));
        else
            cairo_paint(page);
        pop(page);
    }
    pop(page);
}

void PdfRenderer::draw_svg(cairo_t* page, const image_cache::SvgDocument& document, const ImageFit& fit,
                           const AffineTransform& transform, float alpha) {
    if (!drawable_size(fit))
        return;
    if (!push_transform(page, placement(fit, transform)))
        return;
    if (push_transform(page, AffineTransform::scale(static_cast<float>(fit.width / document.width()),
                                                    static_cast<float>(fit.height / document.height())))) {
        const bool grouped = needs_opacity_group(alpha);
        if (grouped)
            cairo_push_group(page);
        const support::Status drawn = document.render(page);
        if (!drawn)
            PW_LOG_WARN(log_target, fmt::format("SVG re-parse for PDF failed: {}", drawn.error().message()));
        if (grouped) {
            cairo_pop_group_to_source(page);
            cairo_paint_with_alpha(page, opacity(alpha));
        }
        pop(page);
    }
    pop(page);
}

void PdfRenderer::render_image(cairo_t* page, const scene::ImageNode& node, const AffineTransform& parent,
                               float alpha) {
    if (!node.path)
        return;
    const std::shared_ptr<const image_cache::CachedImage> image = image_cache::load_image(*node.path);
    if (!image)
        return;
    const float box_width = static_cast<float>(node.node_box.width);
    const float box_height = static_cast<float>(node.node_box.height);
    if (!(box_width > 0.0f && box_height > 0.0f && image->width > 0.0f && image->height > 0.0f))
        return;
    const AffineTransform transform = renderer_core::transform::transform_node_box(node.node_box, parent);
    const float a = alpha * static_cast<float>(node.alpha);
    const auto fit = fit_content(box_width, box_height, image->width, image->height, node.keep_aspect);
    const auto sized = [&fit](float width, float height) {
        return ImageFit{fit.scale_x,  fit.scale_y,         fit.offset_x,
                        fit.offset_y, width * fit.scale_x, height * fit.scale_y};
    };

    if (const auto* raster = std::get_if<image_cache::CachedImage::Raster>(&image->kind)) {
        draw_raster_pixmap(
            page, *node.path, raster->pixmap,
            sized(static_cast<float>(raster->pixmap.width), static_cast<float>(raster->pixmap.height)),
            transform, a);
        return;
    }
    if (const auto* svg = std::get_if<image_cache::CachedImage::Svg>(&image->kind)) {
        const ImageFit svg_fit = sized(image->width, image->height);
        if ((node.hidden_layers.empty() && node.layers.empty()) || !image->labels || image->labels->empty()) {
            if (svg->document)
                draw_svg(page, *svg->document, svg_fit, transform, a);
            return;
        }
        for (const std::string& label : *image->labels) {
            if (is_hidden_layer(node.hidden_layers, label))
                continue;
            const scene::ImageLayer* layer = find_layer(node.layers, label);
            const float layer_alpha = layer ? a * static_cast<float>(layer->alpha) : a;
            if (!(layer_alpha > 0.0f))
                continue;
            const auto layer_image = image_cache::load_svg_layer(*node.path, label);
            const auto* layer_svg =
                layer_image ? std::get_if<image_cache::CachedImage::Svg>(&layer_image->kind) : nullptr;
            if (layer_svg && layer_svg->document)
                draw_svg(page, *layer_svg->document, svg_fit, image_layer_translate(layer, transform),
                         layer_alpha);
        }
        return;
    }

    const auto& layers = std::get<image_cache::CachedImage::Ora>(image->kind).layers;
    const auto draw_layer = [&](const image_cache::OraLayer& layer, const AffineTransform& layer_transform,
                                float layer_alpha) {
        ImageFit layer_fit =
            sized(static_cast<float>(layer.pixmap.width), static_cast<float>(layer.pixmap.height));
        layer_fit.offset_x = fit.offset_x + fit.scale_x * static_cast<float>(layer.x);
        layer_fit.offset_y = fit.offset_y + fit.scale_y * static_cast<float>(layer.y);
        std::string key = *node.path;
        key.append(1, '\0').append("ora").append(1, '\0').append(layer.name);
        draw_raster_pixmap(page, key, layer.pixmap, layer_fit, layer_transform, layer_alpha);
    };
    if (node.hidden_layers.empty() && node.layers.empty()) {
        for (const image_cache::OraLayer& layer : layers)
            draw_layer(layer, transform, a);
        return;
    }
    if (!image->labels)
        return;
    for (const std::string& name : *image->labels) {
        if (is_hidden_layer(node.hidden_layers, name))
            continue;
        const auto found = std::ranges::find(layers, name, &image_cache::OraLayer::name);
        if (found == layers.end())
            continue;
        const scene::ImageLayer* layer = find_layer(node.layers, name);
        const float layer_alpha = layer ? a * static_cast<float>(layer->alpha) : a;
        if (!(layer_alpha > 0.0f))
            continue;
        draw_layer(*found, image_layer_translate(layer, transform), layer_alpha);
    }
}

} // namespace renderer_pdf
