#pragma once
// Where an image node's image goes: the image from the image cache fitted into the node's box, an
// OpenRaster layer moved to its offset, and the parts of an image that a node's layer overrides show. Both
// back ends draw images by it.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "images/image_cache.hpp"
#include "scene/scene.hpp"
#include "scene/scene_geometry.hpp"
#include "scene/transform.hpp"

namespace renderer_core::image_placement {

using scene_geometry::ContentFit;

// An image node's image from the image cache and its fit in the node's box (keep_aspect as the node says).
struct PlacedImage {
    std::shared_ptr<const renderer_core::image_cache::CachedImage> image;
    ContentFit fit;
};
// None when the node draws nothing: no path, an image that does not load, or a box or image without a
// positive width and height.
std::optional<PlacedImage> place_image(const renderer_core::scene::ImageNode& node);

// Placement of an image: the content fit plus the size it covers, (width, height). The raster back end
// passes the box's size, the PDF back end the scaled image's size.
struct ImageFit {
    float scale_x = 1;
    float scale_y = 1;
    float offset_x = 0;
    float offset_y = 0;
    float width = 0;
    float height = 0;
};

// `fit` moved to an OpenRaster layer's position: the layer's offset in image pixels, scaled by the fit.
ImageFit ora_layer_fit(const ImageFit& fit, const renderer_core::image_cache::OraLayer& layer);

// Calls draw(document, transform, alpha) for what an SVG image node (path set) shows: the whole document
// when the node overrides no layer or the image has no layer labels; otherwise every shown top-level
// layer, in document order, as a document of its own.
template <class Draw>
void for_each_svg_part(const renderer_core::scene::ImageNode& node,
                       const renderer_core::image_cache::CachedImage& image,
                       const renderer_core::transform::AffineTransform& transform, float alpha, Draw&& draw) {
    namespace image_cache = renderer_core::image_cache;
    if (!scene_geometry::overrides_layers(node) || !image.labels || image.labels->empty()) {
        const auto& svg = std::get<image_cache::CachedImage::Svg>(image.kind);
        if (svg.document)
            draw(*svg.document, transform, alpha);
        return;
    }
    scene_geometry::for_each_shown_layer(
        node, *image.labels, transform, alpha,
        [&](const std::string& label, const renderer_core::transform::AffineTransform& moved,
            float layer_alpha) {
            const auto layer_image = image_cache::load_svg_layer(*node.path, label);
            const auto* layer_svg =
                layer_image ? std::get_if<image_cache::CachedImage::Svg>(&layer_image->kind) : nullptr;
            if (layer_svg && layer_svg->document)
                draw(*layer_svg->document, moved, layer_alpha);
        });
}

// Calls draw(layer, transform, alpha) for the layers an OpenRaster image node shows, bottom first: every
// layer when the node overrides none, otherwise the shown ones among the image's layer names.
template <class Draw>
void for_each_ora_layer(const renderer_core::scene::ImageNode& node,
                        const renderer_core::image_cache::CachedImage& image,
                        const renderer_core::transform::AffineTransform& transform, float alpha,
                        Draw&& draw) {
    namespace image_cache = renderer_core::image_cache;
    const auto& layers = std::get<image_cache::CachedImage::Ora>(image.kind).layers;
    if (!scene_geometry::overrides_layers(node)) {
        for (const image_cache::OraLayer& layer : layers)
            draw(layer, transform, alpha);
        return;
    }
    if (!image.labels)
        return;
    scene_geometry::for_each_shown_layer(
        node, *image.labels, transform, alpha,
        [&](const std::string& name, const renderer_core::transform::AffineTransform& moved,
            float layer_alpha) {
            const auto found = std::ranges::find(layers, name, &image_cache::OraLayer::name);
            if (found != layers.end())
                draw(*found, moved, layer_alpha);
        });
}

} // namespace renderer_core::image_placement
