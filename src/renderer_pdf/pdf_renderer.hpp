#pragma once
// The drawing state of one PDF document and its drawing operations. Cairo's PDF surface is the writer:
// every page is drawn through one cairo_t whose matrix stack stands for the page's transform stack.
// Included by this module's sources only.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "images/image_cache.hpp"
#include "images/image_placement.hpp"
#include "renderer_core/cairo_paint.hpp"
#include "renderer_core/text_paint.hpp"
#include "renderer_pdf/glyph_forms.hpp"
#include "scene/path_utils.hpp"
#include "scene/scene.hpp"
#include "scene/scene_geometry.hpp"
#include "scene/transform.hpp"
#include "support/memory_budget.hpp"
#include "text/glyph_cache.hpp"

namespace renderer_pdf {

using renderer_core::cairo_paint::CairoSurfacePtr;
using renderer_core::cairo_paint::VerbPath;
using renderer_core::image_placement::ImageFit;
using renderer_core::path_utils::Bounds;
using renderer_core::transform::AffineTransform;

// A colour channel as the PDF's 8-bit value: trunc(c × 255), at most 255, negative and NaN giving 0.
std::uint8_t channel_byte(float c);
// An opacity clamped to 0..1, NaN giving 1.
double opacity(float value);

// Replaces the current path with `path` and fills and strokes it under the current matrix: the style's
// paint with the inherited alpha folded into its opacities, stroke miter limit 10.
void fill_and_stroke(cairo_t* page, const VerbPath& path, const renderer_core::scene::Style& style,
                     const Bounds& bounds, float alpha);

// Glyph outlines and decorations of a text node, under the current matrix (the text transform).
void render_text_lines(cairo_t* page, GlyphForms& forms,
                       std::span<const renderer_core::scene::TextChild> children,
                       std::span<const std::shared_ptr<const renderer_core::glyph_cache::CachedLine>> lines,
                       const std::optional<renderer_core::text_paint::Highlighting>& highlighting,
                       float alpha, float scale_x, float scale_y, float reveal);

// Saves the page state and multiplies `transform` into its matrix; false (nothing saved) when the product
// is not an invertible finite matrix, which Cairo would refuse by failing the whole page.
bool push_transform(cairo_t* page, const AffineTransform& transform);
inline void pop(cairo_t* page) {
    cairo_restore(page);
}

class PdfRenderer {
public:
    // Starts a page of the size in points.
    void start_page(double width, double height) { glyph_forms.start_page(width, height); }

    // One page's scene: background, camera and the children in z order.
    void render_scene(cairo_t* page, const renderer_core::scene::Scene& scene);

    // A node under the page's current matrix (the parent transform is always the identity: every
    // transform is pushed onto the page).
    void render_node(cairo_t* page, const renderer_core::scene::Node& node, const AffineTransform& parent,
                     float alpha, int depth = 0);

    // A raster image under `transform` ∘ Translate(offset), drawn at the fit's size; converted and
    // embedded the first time its key is drawn in this document, referenced afterwards. The copy's memory
    // is reserved in the memory budget for the whole document; a refusal leaves the image out and fails
    // the calling scope.
    void draw_raster_pixmap(cairo_t* page, const std::string& key,
                            const renderer_core::image_cache::RawPixmap& pixmap, const ImageFit& fit,
                            const AffineTransform& transform, float alpha);

    // An SVG document (of the image file at `path`) as vector content, placed the same way. A drawing the
    // SVG library fails is left out with a warning naming the file.
    static void draw_svg(cairo_t* page, const renderer_core::image_cache::SvgDocument& document,
                         std::string_view path, const ImageFit& fit, const AffineTransform& transform,
                         float alpha);

private:
    void render_image(cairo_t* page, const renderer_core::scene::ImageNode& node,
                      const AffineTransform& parent, float alpha);
    void render_children(cairo_t* page, std::span<const renderer_core::scene::Node> nodes, float alpha,
                         int depth);

    // An image copy kept for the document, with its memory: the copy, and as much again for the buffers
    // Cairo makes when it writes the image out.
    struct EmbeddedImage {
        support::MemoryReservation memory; // declared first: released after the surface
        CairoSurfacePtr surface;
    };
    // Image key (path, or path NUL "ora" NUL layer name) to the surface embedded under it.
    std::unordered_map<std::string, EmbeddedImage> images;
    GlyphForms glyph_forms;
};

} // namespace renderer_pdf
