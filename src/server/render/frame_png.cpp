#include "server/render/frame_png.hpp"

#include "renderer_raster/render.hpp"
#include "server/render/picture_limit.hpp"
#include "support/interrupt.hpp"
#include "support/memory_budget.hpp"

namespace server::render {

std::pair<std::uint32_t, std::uint32_t> FramePicture::size(const renderer_core::scene::Scene& scene) const {
    if (target)
        return {target->width, target->height};
    return {renderer_raster::scaled_pixmap_side(scene.width, scale),
            renderer_raster::scaled_pixmap_side(scene.height, scale)};
}

support::Status FramePicture::check(const renderer_core::scene::Scene& scene) const {
    if (!limited)
        return {};
    const auto [width, height] = size(scene);
    return check_picture_size(width, height);
}

support::Result<std::span<const std::uint8_t>> frame_png(const renderer_core::scene::Scene& scene,
                                                         const FramePicture& picture, PngEncoder& encoder) {
    PW_CHECK(picture.check(scene));
    // The encoder's buffers, whose output for a frame stays well below half its raw size, are charged to
    // the frame's scope before drawing, so that a frame too large for the budget fails first; the charge
    // stands until the scope ends, through the encoding.
    const auto [width, height] = picture.size(scene);
    PW_CHECK(renderer_raster::check_pixmap_size(width, height, picture.target.has_value()));
    PW_CHECK(support::charge_memory(std::uint64_t{width} * height * 2));
    const renderer_raster::Pixmap image =
        PW_TRY(picture.target ? renderer_raster::render_scene_fitted(scene, width, height)
                              : renderer_raster::RasterRenderer::render_scene(scene, picture.scale));
    // Drawing stops short once the program is interrupted: such a picture is not used.
    PW_CHECK(support::InterruptScope::check());
    PW_CHECK(support::memory_scope_status());
    return encoder.encode({reinterpret_cast<const std::uint8_t*>(image.words().data()), image.width(),
                           image.height(), image.stride_bytes()});
}

FramePicture draw_step(std::optional<Resolution> target) {
    return FramePicture{.target = target};
}

} // namespace server::render
