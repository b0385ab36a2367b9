#pragma once
// What evaluating a document needs to know of an image file a node names: its natural size and its layer
// labels. The image cache answers (images/image_cache.hpp: image_facts) and evaluation asks through the
// lookup the program installs (engine/image_lookup.hpp), so that what evaluates documents does not link
// the image decoders and the SVG renderer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_core::scene {

struct ImageFacts {
    float width = 0; // natural size
    float height = 0;
    // Top-level SVG layer labels in document order or OpenRaster layer names bottom first; absent for
    // images without layers. Shared with the image cache, so that every frame holds the same list.
    std::shared_ptr<const std::vector<std::string>> labels;
};

// The facts of the image at `path`; none when it does not load.
using ImageLookup = std::optional<ImageFacts> (*)(std::string_view path);

} // namespace renderer_core::scene
