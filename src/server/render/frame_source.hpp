#pragma once
// The frames of a job: how a frame's scene tree is built and which frames, in order. The steps are passed in
// as functions, so the same jobs serve every frame source: the animation document's evaluation in the
// program, and made-up frames in tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "scene/scene.hpp"
#include "support/error.hpp"

namespace server::render {

// The scene tree of a global frame number, given up (failing) soon after `stop` reads true, as it does once
// the job no longer needs the frame. Called from several threads at once.
using BuildScene = std::function<support::Result<renderer_core::scene::Scene>(std::uint32_t frame,
                                                                              const std::atomic<bool>& stop)>;

// The frames of a job in order: the list as given, or 0 to total - 1 (never materialised, so a document
// of billions of frames costs no memory up front).
struct FrameList {
    std::optional<std::vector<std::uint32_t>> given;
    std::uint32_t total = 0;

    std::size_t size() const { return given ? given->size() : total; }
    std::uint32_t operator[](std::size_t i) const {
        return given ? (*given)[i] : static_cast<std::uint32_t>(i);
    }
};

} // namespace server::render
