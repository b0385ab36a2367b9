/*
 * Turns a frame route's request into frames, options and the loaded animation, or into the
 * response that refuses it. The selector and the stop check are separate: handlers apply them
 * afterwards to the values read here. Nothing is kept between calls.
 */
#include "server/service/frame_request.hpp"

#include <tuple>

#include "engine/animdef.hpp"

namespace server::service {

bool abandoned(const AppState& state, const Request& request) {
    // Without a client_gone callback, only the stopping flag counts.
    return state.stopping->load(std::memory_order_relaxed) || (request.client_gone && request.client_gone());
}

engine::animdef::FrameSelector selector_for(std::optional<std::uint32_t> scene) {
    using engine::animdef::FrameSelector;
    // Tests presence, not value: scene 0 still selects a scene.
    if (scene)
        return FrameSelector{FrameSelector::Scene{*scene}};
    return FrameSelector{FrameSelector::Global{}};
}

std::expected<FrameRequest, Response> read_frame_request(const AppState& state, const Request& request,
                                                         FrameRequestForm form) {
    FrameRequest frames;
    const Query query = Query::parse(request.query);
    if (form.range) {
        auto from = query.required_u32("from");
        if (!from)
            return std::unexpected(query_rejection(from.error()));
        auto to = query.required_u32("to");
        if (!to)
            return std::unexpected(query_rejection(to.error()));
        frames.from = *from;
        frames.to = *to;
    } else {
        const auto frame = parse_u32(request.path_parameter);
        if (!frame)
            return std::unexpected(
                text_response(400, "Invalid URL: Cannot parse `" + request.path_parameter + "` to a `u32`"));
        frames.from = frames.to = *frame;
    }
    // On routes that do not draw, a malformed scale goes unnoticed.
    if (form.scaled) {
        auto scale = query.f32("scale");
        if (!scale)
            return std::unexpected(query_rejection(scale.error()));
        frames.scale = *scale;
    }
    // Two layers: the outer one fails on a bad value, the inner one is empty when no scene was
    // given.
    auto scene = query.u32("scene");
    if (!scene)
        return std::unexpected(query_rejection(scene.error()));
    frames.scene = *scene;
    // Fetched in one call, as separate reads could straddle a build that replaces both.
    std::tie(frames.animation, frames.document) = get_document(state);
    if (!frames.animation || !frames.document)
        return std::unexpected(text_response(404, "no animation"));
    // A single frame has from equal to to and passes; 7 to 3 is refused. Neither end is compared
    // with the animation's frame count.
    if (frames.from > frames.to)
        return std::unexpected(text_response(400, "invalid range"));
    return frames;
}

} // namespace server::service
