/*
 * Fits an image node's picture into its box with place_image and shifts a single OpenRaster layer
 * within such a fit with ora_layer_fit.
 */
#include "images/image_placement.hpp"

namespace renderer_core::image_placement {

namespace scene = renderer_core::scene;

std::optional<PlacedImage> place_image(const scene::ImageNode& node) {
    if (!node.path)
        return std::nullopt;
    std::shared_ptr<const image_cache::CachedImage> image = image_cache::load_image(*node.path);
    if (!image)
        return std::nullopt;
    const float box_width = static_cast<float>(node.node_box.width);
    const float box_height = static_cast<float>(node.node_box.height);
    // Negated as a whole so that a NaN side also ends here.
    if (!(box_width > 0.0f && box_height > 0.0f && image->width > 0.0f && image->height > 0.0f))
        return std::nullopt;
    const ContentFit fit =
        scene_geometry::fit_content(box_width, box_height, image->width, image->height, node.keep_aspect);
    return PlacedImage{std::move(image), fit};
}

ImageFit ora_layer_fit(const ImageFit& fit, const image_cache::OraLayer& layer) {
    ImageFit moved = fit;
    // With scale 0.5, offset 10 and a layer at x 40, the layer starts at 10 + 0.5 * 40 = 30.
    moved.offset_x = fit.offset_x + fit.scale_x * static_cast<float>(layer.x);
    moved.offset_y = fit.offset_y + fit.scale_y * static_cast<float>(layer.y);
    return moved;
}

} // namespace renderer_core::image_placement
