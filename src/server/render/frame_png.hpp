#pragma once
// The drawing and encoding of one frame's PNG that every frame job of the program (render commands,
// previews, video exports) goes through.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "scene/scene.hpp"
#include "server/render/options.hpp"
#include "server/render/png_encode.hpp"
#include "support/error.hpp"

namespace server::render {

// How a frame's picture is drawn: fitted into `target` on opaque black when set, else the scene with one
// scene unit as `scale` pixels.
struct FramePicture {
    std::optional<Resolution> target = std::nullopt;
    float scale = 1.0f;
    // A picture asked for by a request: over the picture limit (check_picture_size) it is refused before
    // anything of it is allocated.
    bool limited = false;

    // The picture's size in pixels for `scene`.
    std::pair<std::uint32_t, std::uint32_t> size(const renderer_core::scene::Scene& scene) const;
    // Fails when the picture is limited and over the limit.
    support::Status check(const renderer_core::scene::Scene& scene) const;
};

// The frame's picture as a PNG file, encoded by `encoder` (the bytes stay valid until its next use), in
// the calling thread's memory scope (which callers must have): the picture is checked against its limit
// and against the sizes a pixmap can have (beyond them it fails as drawing would, not with the budget's
// error); the encoder's buffers (half the picture's raw size) are charged to the scope before anything is
// drawn, so that a frame too large for the budget fails first, and stay charged through the encoding; the
// picture is drawn (its pixmap reserves its own pixels); once the program is interrupted or the scope has
// failed, nothing is encoded (the error says which). Errors are those of the drawing ("invalid scene
// dimensions", the memory budget's), the limit and the encoder.
support::Result<std::span<const std::uint8_t>> frame_png(const renderer_core::scene::Scene& scene,
                                                         const FramePicture& picture, PngEncoder& encoder);

// The pictures of the command line: the scene's own size, or fitted into `target` on black; no limit.
FramePicture draw_step(std::optional<Resolution> target);

} // namespace server::render
