#include "renderer_raster/render.hpp"

#include <algorithm>
#include <cmath>

#include "renderer_raster/canvas.hpp"
#include "renderer_raster/draw.hpp"
#include "scene/scene_geometry.hpp"

namespace renderer_raster {

namespace scene = renderer_core::scene;
using renderer_core::scene_geometry::camera_transform;

namespace {

constexpr std::uint32_t opaque_black = 0xFF000000;
constexpr std::uint32_t rgb_mask = 0x00FFFFFF;

void copy_rgb(std::span<const std::uint32_t> source, std::span<std::uint32_t> destination) {
    std::ranges::transform(source, destination.begin(), [](std::uint32_t word) { return word & rgb_mask; });
}

const char* size_error(bool fitted) {
    return fitted ? "invalid target resolution" : "invalid scene dimensions";
}

// The scene drawn into a new pixmap, in the calling thread's memory scope. A pixmap the budget cannot
// give fails with the budget's error; one of a size Cairo cannot take with size_error(fitted).
support::Result<Pixmap> draw_scene(const scene::Scene& scene, float scale, bool fitted) {
    const std::uint32_t width = scaled_pixmap_side(scene.width, scale);
    const std::uint32_t height = scaled_pixmap_side(scene.height, scale);
    PW_CHECK(check_pixmap_size(width, height, fitted));
    Pixmap pixmap = PW_TRY(Pixmap::allocate(width, height));

    const PaintColor background = convert_color(scene.fill_color);
    pixmap.fill(premultiplied_word(background.r, background.g, background.b, background.a));

    // The canvas is closed before the pixmap is handed out, so that every drawing has reached it.
    {
        std::optional<Canvas> canvas = open_canvas(pixmap);
        if (!canvas)
            return support::fail(size_error(fitted));
        // Scale ∘ camera: the camera first, then the output scale.
        const AffineTransform root = camera_transform(scene.camera, scene.width, scene.height)
                                         .concat(AffineTransform::scale(scale, scale));
        RasterRenderer::render_children(scene.children, canvas->context.get(), root, 1.0f);
        cairo_surface_flush(canvas->surface.get());
    }
    return pixmap;
}

// The picture centred on the letterbox, halves rounded down; a picture larger than the target (never
// expected) is cut.
void letterbox_into(const Pixmap& picture, Pixmap& letterbox) {
    const std::uint32_t target_width = letterbox.width();
    const std::uint32_t target_height = letterbox.height();
    const std::int64_t left = (std::int64_t{target_width} - picture.width()) >> 1;
    const std::int64_t top = (std::int64_t{target_height} - picture.height()) >> 1;
    const std::int64_t first_column = std::max<std::int64_t>(0, -left);
    const std::int64_t end_column = std::min<std::int64_t>(picture.width(), target_width - left);
    const std::int64_t first_row = std::max<std::int64_t>(0, -top);
    const std::int64_t end_row = std::min<std::int64_t>(picture.height(), target_height - top);
    for (std::int64_t y = first_row; y < end_row; ++y) {
        const auto source =
            picture.row(static_cast<std::uint32_t>(y)).subspan(first_column, end_column - first_column);
        auto destination = letterbox.row(static_cast<std::uint32_t>(y + top)).subspan(first_column + left);
        // Source-over onto opaque black keeps the premultiplied colour and makes the pixel opaque.
        std::ranges::transform(source, destination.begin(),
                               [](std::uint32_t word) { return word | opaque_black; });
    }
}

} // namespace

support::Status check_pixmap_size(std::uint32_t width, std::uint32_t height, bool fitted) {
    if (!is_pixmap_size(width, height))
        return support::fail(size_error(fitted));
    return {};
}

support::Result<Pixmap> RasterRenderer::render_scene(const scene::Scene& scene, float scale) {
    return support::within_memory_scope("frame", [&] { return draw_scene(scene, scale, false); });
}

support::Result<Pixmap> render_scene_fitted(const scene::Scene& scene, std::uint32_t target_width,
                                            std::uint32_t target_height) {
    PW_CHECK(check_pixmap_size(target_width, target_height, true));
    const float scale = std::fmin(static_cast<float>(target_width) / static_cast<float>(scene.width),
                                  static_cast<float>(target_height) / static_cast<float>(scene.height));
    return support::within_memory_scope("frame", [&]() -> support::Result<Pixmap> {
        Pixmap picture = PW_TRY(draw_scene(scene, scale, true));
        if (picture.width() == target_width && picture.height() == target_height)
            return picture;
        Pixmap letterbox = PW_TRY(Pixmap::allocate(target_width, target_height));
        letterbox.fill(opaque_black);
        letterbox_into(picture, letterbox);
        return letterbox;
    });
}

support::Status render_scene_to_buffer(const scene::Scene& scene, std::uint32_t width, std::uint32_t height,
                                       std::span<std::uint32_t> buffer) {
    const Pixmap picture = PW_TRY(render_scene_fitted(scene, width, height));
    const std::size_t count = std::min(picture.pixel_count(), buffer.size());
    copy_rgb(picture.words().first(count), buffer);
    return {};
}

support::Status render_scene_with_strip_to_buffer(const scene::Scene& main, const scene::Scene& strip,
                                                  std::uint32_t strip_height, std::uint32_t width,
                                                  std::uint32_t height, std::span<std::uint32_t> buffer) {
    // The two pictures stacked are the whole view, which must itself be a pixmap size.
    PW_CHECK(check_pixmap_size(width, height, true));
    const std::uint32_t main_height = height > strip_height ? height - strip_height : 0;
    const Pixmap top = PW_TRY(render_scene_fitted(main, width, main_height));
    const Pixmap bottom = PW_TRY(render_scene_fitted(strip, width, strip_height));

    // Both pictures are exactly `width` wide, so the view's rows are theirs one after the other; a
    // source-over onto a transparent view is the picture itself.
    const std::size_t top_count = std::min(top.pixel_count(), buffer.size());
    copy_rgb(top.words().first(top_count), buffer);
    const std::size_t bottom_count = std::min(bottom.pixel_count(), buffer.size() - top_count);
    copy_rgb(bottom.words().first(bottom_count), buffer.subspan(top_count));
    return {};
}

} // namespace renderer_raster
