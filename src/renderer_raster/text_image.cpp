#include "renderer_raster/draw.hpp"

namespace renderer_raster {

// Text and images are drawn from the line cache and the image cache, which this module does not use
// yet: until then both kinds draw nothing, and the rest of the scene is unaffected.

void render_text_node(const renderer_core::scene::TextNode&, cairo_t*, const AffineTransform&, float) {}

void render_image_node(const renderer_core::scene::ImageNode&, cairo_t*, const AffineTransform&, float) {}

} // namespace renderer_raster
