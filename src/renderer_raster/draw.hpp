#pragma once
// Drawing of scene nodes with Cairo: colours, paths from verb lists, fills and strokes, and the hand-off
// of text and image nodes. Shared by the node drawing here and the text and image drawing beside it.

#include <optional>
#include <span>

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/path_utils.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/transform.hpp"
#include "renderer_raster/canvas.hpp"

namespace renderer_raster {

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

// A verb list accepted for drawing, with the bounds of the points Cairo will receive. The verbs are
// borrowed: they must outlive the path.
struct VerbPath {
    std::span<const PathVerb> verbs;
    std::optional<AffineTransform> map; // applied to every point as it is handed to Cairo
    Bounds bounds;
};

// None for an empty list, a single verb, or points without finite bounds: whatever was to be drawn with
// such a path is skipped.
std::optional<VerbPath> make_path(std::span<const PathVerb> verbs);
// The same with every point first mapped through `map` as (a·x + c·y + e, b·x + d·y + f) in f32.
std::optional<VerbPath> make_mapped_path(std::span<const PathVerb> verbs, const AffineTransform& map);

// Replaces the context's current path with `path`, in the user space of the current matrix. A drawing
// verb without a current point starts at the last subpath start, or (0, 0).
void set_path(cairo_t* context, const VerbPath& path);

cairo_matrix_t to_cairo_matrix(const AffineTransform& transform);

// Makes `transform` the context's current matrix; false (and nothing changed) when Cairo would refuse it.
bool set_transform(cairo_t* context, const AffineTransform& transform);

// Fills then strokes `path` with the shape style under `transform`, the inherited alpha multiplied in.
void fill_and_stroke(const VerbPath& path, const renderer_core::scene::Style& style, cairo_t* context,
                     const AffineTransform& transform, float alpha);

// Text and image nodes, drawn under the node transform with the inherited alpha (text_image.cpp).
void render_text_node(const renderer_core::scene::TextNode& node, cairo_t* context,
                      const AffineTransform& transform, float alpha);
void render_image_node(const renderer_core::scene::ImageNode& node, cairo_t* context,
                       const AffineTransform& transform, float alpha);

} // namespace renderer_raster
