// Text and images on a PDF page: glyph outlines as forms or filled paths, raster images embedded once per
// document, SVG images as vector content.

#include <cmath>

#include "images/svg_document.hpp"
#include "renderer_pdf/pdf_renderer.hpp"
#include "support/log.hpp"

namespace renderer_pdf {

namespace scene = renderer_core::scene;
namespace glyph_cache = renderer_core::glyph_cache;
namespace image_cache = renderer_core::image_cache;
namespace text_paint = renderer_core::text_paint;
using renderer_core::cairo_paint::make_mapped_path;
using renderer_core::cairo_paint::set_path;
using renderer_core::image_placement::for_each_ora_layer;
using renderer_core::image_placement::for_each_svg_part;
using renderer_core::image_placement::ora_layer_fit;
using renderer_core::image_placement::place_image;
using renderer_core::image_placement::PlacedImage;
using renderer_core::scene_geometry::ContentFit;

namespace {

constexpr const char* log_target = "renderer_pdf";

void set_source(cairo_t* page, const renderer_core::color::Color& color, float alpha_product) {
    cairo_set_source_rgba(page, channel_byte(color.r) / 255.0, channel_byte(color.g) / 255.0,
                          channel_byte(color.b) / 255.0, opacity(alpha_product));
}

// Glyph outlines and decorations as filled (and stroked) paths; no size threshold, so the smallest
// glyph still reaches the page. A glyph that is only filled is painted from the forms of its outline
// (glyph_forms.hpp); the glyphs of one line drawn that way one after another are painted together.
class PdfTextSink final : public text_paint::TextSink {
public:
    PdfTextSink(cairo_t* page, GlyphForms& forms, float alpha,
                std::span<const std::shared_ptr<const glyph_cache::CachedLine>> lines)
        : page_(page), forms_(forms), alpha_(alpha), lines_(lines) {}

    void glyph(const glyph_cache::CachedGlyph& glyph, const scene::TextSpan& span,
               const std::optional<renderer_core::color::Color>& fill, const AffineTransform& map) override {
        if (!in_line(glyph) || waiting_.size() >= max_line_glyphs)
            flush();
        const renderer_core::color::Color& stroke = span.text_style.stroke_color.value;
        const float width = static_cast<float>(span.text_style.stroke_width.value);
        const bool strokes = stroke.a != 0.0f && width >= 0.0f && std::isfinite(width);
        if (!fill && !strokes)
            return;
        const float a = alpha_ * static_cast<float>(span.text_style.alpha.value);
        if (!strokes && add_form(glyph, *fill, a * fill->a, map))
            return;
        const std::optional<VerbPath> path = make_mapped_path(*glyph.outline, map);
        if (!path)
            return;
        settle();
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
        // The path borrows the verbs: they are kept here while it is drawn.
        const auto verbs = renderer_core::text_decorations::decoration_verbs(rect);
        const std::optional<VerbPath> path = make_mapped_path(verbs, map);
        if (!path)
            return;
        settle();
        set_path(page_, *path);
        set_source(page_, rect.color,
                   alpha_ * static_cast<float>(span.text_style.alpha.value) * rect.color.a);
        cairo_set_fill_rule(page_, CAIRO_FILL_RULE_WINDING);
        cairo_fill(page_);
    }

    // Paints the glyphs still waiting.
    void flush() {
        if (waiting_.empty())
            return;
        forms_.before_paints(page_, waiting_.size());
        forms_.paint_line(page_, waiting_, origin_x_, origin_y_);
        waiting_.clear();
    }

    // Paints every glyph given so far, before the sink draws anything itself and at the end.
    void settle() {
        flush();
        forms_.settle(page_);
    }

private:
    // A form's glyphs are analysed against each other as a page's are (see glyph_forms.hpp): a long line
    // is cut into forms of at most this many, which keeps the cost of a page linear in its glyphs.
    static constexpr std::size_t max_line_glyphs = 64;

    // Whether the glyph belongs to the visual line of the glyphs before it; it becomes the current line
    // if not. Equal lines of a text share one cached line, whose glyphs then come round again.
    bool in_line(const glyph_cache::CachedGlyph& glyph) {
        const auto holds = [&glyph](const glyph_cache::CachedLine* line) {
            return line && !line->glyphs.empty() && &glyph >= line->glyphs.data() &&
                   &glyph < line->glyphs.data() + line->glyphs.size();
        };
        const glyph_cache::CachedGlyph* previous = std::exchange(last_glyph_, &glyph);
        if (holds(line_) && glyph.line_top == line_top_ && &glyph > previous)
            return true;
        line_top_ = glyph.line_top;
        if (!holds(line_)) {
            line_ = nullptr;
            for (const auto& line : lines_)
                if (holds(line.get()))
                    line_ = line.get();
        }
        return false;
    }

    // Queues the glyph's shape in the colour with the opacity, at the glyph's origin; false when the glyph
    // has no usable outline, which is then drawn as a path.
    bool add_form(const glyph_cache::CachedGlyph& glyph, const renderer_core::color::Color& fill,
                  float alpha_product, const AffineTransform& map) {
        if (!renderer_core::glyph_outline::read_glyph_outline(glyph, map, outline_))
            return false;
        const GlyphForms::Shape* shape = forms_.shape(outline_);
        if (!shape)
            return false;
        if (waiting_.empty())
            origin_x_ = outline_.origin.x, origin_y_ = outline_.origin.y;
        waiting_.push_back({shape,
                            {channel_byte(fill.r), channel_byte(fill.g), channel_byte(fill.b)},
                            outline_.origin.x - origin_x_,
                            outline_.origin.y - origin_y_,
                            opacity(alpha_product)});
        return true;
    }

    cairo_t* page_;
    GlyphForms& forms_;
    float alpha_;
    std::span<const std::shared_ptr<const glyph_cache::CachedLine>> lines_;
    const glyph_cache::CachedLine* line_ = nullptr; // that of the glyphs waiting
    float line_top_ = 0;                            // their visual line's, in it
    const glyph_cache::CachedGlyph* last_glyph_ = nullptr;
    std::vector<GlyphForms::Paint> waiting_; // at their offsets from the first one's origin
    double origin_x_ = 0, origin_y_ = 0;
    renderer_core::glyph_outline::MappedOutline outline_; // the current glyph's, its storage reused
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

void render_text_lines(cairo_t* page, GlyphForms& forms, std::span<const scene::TextChild> children,
                       std::span<const std::shared_ptr<const glyph_cache::CachedLine>> lines,
                       const std::optional<text_paint::Highlighting>& highlighting, float alpha,
                       float scale_x, float scale_y, float reveal) {
    PdfTextSink sink(page, forms, alpha, lines);
    text_paint::paint_text_lines(children, lines, highlighting, scale_x, scale_y, reveal, sink);
    sink.settle();
}

void PdfRenderer::draw_raster_pixmap(cairo_t* page, const std::string& key,
                                     const image_cache::RawPixmap& pixmap, const ImageFit& fit,
                                     const AffineTransform& transform, float alpha) {
    auto found = images.find(key);
    if (found == images.end()) {
        auto memory = support::reserve_memory(std::uint64_t{8} * pixmap.width * pixmap.height);
        if (!memory)
            return;
        // Stored even when unusable, so that a broken image is not converted again on every page.
        found = images
                    .emplace(key, EmbeddedImage{std::move(*memory),
                                                renderer_core::cairo_paint::image_surface(pixmap)})
                    .first;
    }
    cairo_surface_t* surface = found->second.surface.get();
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

void PdfRenderer::draw_svg(cairo_t* page, const image_cache::SvgDocument& document, std::string_view path,
                           const ImageFit& fit, const AffineTransform& transform, float alpha) {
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
            PW_LOG_WARN(log_target, fmt::format("SVG re-parse for PDF failed: {}", drawn.error().message()),
                        ("path", path));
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
    const std::optional<PlacedImage> placed = place_image(node);
    if (!placed)
        return;
    const image_cache::CachedImage* image = placed->image.get();
    const ContentFit& fit = placed->fit;
    const AffineTransform transform = renderer_core::transform::transform_node_box(node.node_box, parent);
    const float a = alpha * static_cast<float>(node.alpha);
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
    if (std::holds_alternative<image_cache::CachedImage::Svg>(image->kind)) {
        const ImageFit svg_fit = sized(image->width, image->height);
        for_each_svg_part(node, *image, transform, a,
                          [&](const image_cache::SvgDocument& document, const AffineTransform& part_transform,
                              float part_alpha) {
                              draw_svg(page, document, *node.path, svg_fit, part_transform, part_alpha);
                          });
        return;
    }
    for_each_ora_layer(
        node, *image, transform, a,
        [&](const image_cache::OraLayer& layer, const AffineTransform& layer_transform, float layer_alpha) {
            const ImageFit layer_fit = ora_layer_fit(
                sized(static_cast<float>(layer.pixmap->width), static_cast<float>(layer.pixmap->height)),
                layer);
            std::string key = *node.path;
            key.append(1, '\0').append("ora").append(1, '\0').append(layer.name);
            draw_raster_pixmap(page, key, *layer.pixmap, layer_fit, layer_transform, layer_alpha);
        });
}

} // namespace renderer_pdf
