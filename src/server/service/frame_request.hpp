#pragma once
// The request reading shared by the frame routes (preview frames, scene trees, node bounds).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "server/service/routes.hpp"

namespace engine::animdef {
struct AnimationDef;
struct FrameSelector;
} // namespace engine::animdef

namespace server::service {

// Whether a long handler should stop: its client is gone or the service is stopping.
bool abandoned(const AppState& state, const Request& request);

// The frames selector of a `scene` query value: that scene's local frames, or the global frame count.
engine::animdef::FrameSelector selector_for(std::optional<std::uint32_t> scene);

// What a frame route asks for: one frame (the path parameter) or a range (`from`, `to`), then `scale`
// where the route draws, `scene`, and the loaded animation.
struct FrameRequest {
    std::uint32_t from = 0;
    std::uint32_t to = 0; // one frame: the same as `from`
    std::optional<float> scale;
    std::optional<std::uint32_t> scene;
    std::shared_ptr<const engine::animdef::AnimationDef> animation;
    std::shared_ptr<const DocumentText> document; // the text of `animation`, for the helpers
};
struct FrameRequestForm {
    bool range = false;
    bool scaled = false;
};
// Reads the request in that order; the first fault is the answer: the 400 of the frame or the query, 404
// "no animation", and last, for a range whose `from` is past its `to`, 400 "invalid range".
std::expected<FrameRequest, Response> read_frame_request(const AppState& state, const Request& request,
                                                         FrameRequestForm form);

} // namespace server::service
