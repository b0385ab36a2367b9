// Scene trees of frames as JSON, and the node bounds of one frame.

#include <exception>

#include <fmt/core.h>

#include "engine/animdef.hpp"
#include "engine/animdef_queries.hpp"
#include "engine/eval.hpp"
#include "renderer_raster/shared_caches.hpp"
#include "scene/scene.hpp"
#include "server/service/frame_request.hpp"
#include "server/service/routes.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

namespace server::service {

namespace {

using engine::animdef::FrameSelector;

support::Result<std::string> tree_json(const engine::animdef::AnimationDef& animation, std::uint32_t frame,
                                       FrameSelector selector) {
    auto scene = animation.build_scene(frame, selector);
    if (!scene)
        return std::unexpected(std::move(scene).error());
    std::string out;
    PW_CHECK(scene->serialize(out));
    return out;
}

} // namespace

Response tree_handler(const AppState& state, const Request& request) {
    auto request_frame = read_frame_request(state, request, {.range = false, .scaled = false});
    if (!request_frame)
        return std::move(request_frame).error();
    const std::uint32_t frame = request_frame->from;
    const renderer_raster::RenderJobScope caches;
    auto json = tree_json(*request_frame->animation, frame, selector_for(request_frame->scene));
    if (!json) {
        PW_LOG_WARN("server::service", "build_scene failed in tree_handler", ("frame", frame),
                    ("error", json.error().message()));
        return text_response(500, json.error().message());
    }
    return json_response(std::move(*json));
}

Response trees_handler(const AppState& state, const Request& request) {
    auto range = read_frame_request(state, request, {.range = true, .scaled = false});
    if (!range)
        return std::move(range).error();
    const std::uint32_t from = range->from;
    const std::uint32_t to = range->to;
    const FrameSelector selector = selector_for(range->scene);

    std::string out;
    std::optional<support::Error> failure;
    const renderer_raster::RenderJobScope caches;
    try {
        support::json::Writer w(out);
        w.begin_array();
        for (std::uint64_t n = from; n <= to; ++n) {
            if (state.cancel_render->load(std::memory_order_relaxed)) {
                failure = support::Error("cancelled");
                break;
            }
            // A client that is gone or a stopping service ends the range; an answer as large as an answer
            // may be leaves the frames after it out.
            if (abandoned(state, request) || out.size() >= max_range_answer_bytes)
                break;
            auto json = tree_json(*range->animation, static_cast<std::uint32_t>(n), selector);
            if (!json) {
                failure = std::move(json).error();
                break;
            }
            w.begin_object();
            w.key("n");
            w.u64(n);
            w.key("scene");
            out += *json; // already JSON: the writer's separators are in place after the key
            w.end_object();
        }
        w.end_array();
    } catch (const std::exception& error) {
        PW_LOG_WARN("server::service", fmt::format("trees_handler panicked: {}", error.what()));
        return text_response(500, "build failed");
    }
    if (failure) {
        PW_LOG_WARN("server::service", "build_scene failed in trees_handler", ("from", from), ("to", to),
                    ("error", failure->message()));
        return text_response(500, failure->message());
    }
    return json_response(std::move(out));
}

Response node_bounds_handler(const AppState& state, const Request& request) {
    const Query query = Query::parse(request.query);
    auto frame = query.u32("frame");
    if (!frame)
        return query_rejection(frame.error());
    auto scene = query.u32("scene");
    if (!scene)
        return query_rejection(scene.error());
    auto animation = get_animation(state);
    if (!animation)
        return text_response(404, "no animation");
    const auto [single, local] = animation->resolve(frame->value_or(0), selector_for(*scene));
    const engine::eval::EvalCtx ctx(single, local);
    engine::animdef::NodeBoundsMap bounds;
    for (const auto root : single.children) {
        engine::animdef::collect_world_bounds(single.nodes, root, ctx,
                                              renderer_core::transform::AffineTransform::identity(), bounds);
    }
    std::string out;
    engine::animdef::write_json(out, bounds);
    return json_response(std::move(out));
}

} // namespace server::service
