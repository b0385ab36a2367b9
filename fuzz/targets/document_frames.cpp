// A document read, its first frames evaluated into scene trees and drawn by the raster back end (at most
// 256 pixels a side, so that the fuzzer spends its time on the document rather than on pixels).

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/animdef.hpp"
#include "engine/image_lookup.hpp"
#include "images/image_cache.hpp"
#include "renderer_raster/render.hpp"
#include "text/resources.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    renderer_core::resources::Resources::init();
    engine::image_lookup::install(&renderer_core::image_cache::image_facts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using engine::animdef::FrameSelector;
    auto animation =
        engine::animdef::AnimationDef::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!animation)
        return 0;
    renderer_core::image_cache::clear_image_cache();
    const std::uint32_t frames = std::min<std::uint32_t>(animation->frame_count(FrameSelector{}), 2);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        auto scene = animation->build_scene(frame, FrameSelector{});
        // A failed frame ends the input: a frame may take its whole budget of evaluation steps before it
        // fails, and under the fuzzer's instrumentation two of them come near its time limit.
        if (!scene)
            break;
        const double side = std::max(scene->width, scene->height);
        const float scale = side > 256 ? static_cast<float>(256 / side) : 1.0f;
        (void)renderer_raster::RasterRenderer::render_scene(*scene, scale);
    }
    return 0;
}
