#pragma once
// Drawing of scene nodes with Cairo: colours, fills and strokes, and the hand-off
// of text and image nodes. Shared by the node drawing here and the text and image drawing beside it.

#include <optional>
#include <span>

#include "renderer_raster/canvas.hpp"
#include "scene/path_utils.hpp"
#include "scene/path_verb.hpp"
#include "scene/scene.hpp"
#include "scene/transform.hpp"

namespace renderer_raster {

using renderer_core::cairo_paint::make_mapped_path;
using renderer_core::cairo_paint::make_path;
using renderer_core::cairo_paint::set_path;
using renderer_core::cairo_paint::set_transform;
using renderer_core::cairo_paint::to_cairo_matrix;
using renderer_core::cairo_paint::VerbPath;
using renderer_core::glyph_cache::PathVerb;
using renderer_core::path_utils::Bounds;
using renderer_core::transform::AffineTransform;

// A straight colour ready to paint: channels finite and within 0..1.
struct PaintColor {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;
};

// The colour unchanged when all four channels are finite and within 0..1, otherwise opaque black.
PaintColor convert_color(const renderer_core::color::Color& color);

// color_alpha × multiplier clamped to 0..1; a non-finite product gives 0.
float clamped_alpha(float color_alpha, float multiplier);

// Below this size in either direction a shape's fill is left out.
inline constexpr float min_fill_extent = 1.0f / 4096.0f;

inline bool fill_is_visible(const Bounds& bounds) {
    return bounds.width > min_fill_extent && bounds.height > min_fill_extent;
}

// Strokes the context's current path (kept) under the current matrix `transform`: the colour converted
// with alpha multiplied in, miter limit 4, butt caps, miter joins, the dash when Cairo accepts it. Width 0
// is a one-pixel hairline; a negative or non-finite width strokes nothing.
void stroke_current_path(cairo_t* context, const renderer_core::color::Color& stroke_color, float alpha,
                         float width, const std::optional<renderer_core::scene::Dash>& dash,
                         float dash_offset, const AffineTransform& transform);

// Fills then strokes `path` with the shape style under `transform`, the inherited alpha multiplied in.
void fill_and_stroke(const VerbPath& path, const renderer_core::scene::Style& style, cairo_t* context,
                     const AffineTransform& transform, float alpha);

// Text and image nodes, drawn under the node transform with the inherited alpha (text_image.cpp).
void render_text_node(const renderer_core::scene::TextNode& node, cairo_t* context,
                      const AffineTransform& transform, float alpha);
void render_image_node(const renderer_core::scene::ImageNode& node, cairo_t* context,
                       const AffineTransform& transform, float alpha);

} // namespace renderer_raster
