// Scene trees of frames as JSON, and the node bounds of one frame.

#include <exception>

#include <fmt/core.h>

#include "engine/animdef.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/scene.hpp"
#include "server/service_routes.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

namespace server::service {

namespace {

using engine::animdef::FrameSelector;

// The test asks whether a number is present, not whether it is non-zero, so `scene=0` selects
// scene 0, and only an empty optional leads to the Global selector.
FrameSelector selector_for(std::optional<std::uint32_t> scene) {
    if (scene)
        return FrameSelector{FrameSelector::Scene{*scene}};
    return FrameSelector{FrameSelector::Global{}};
}

// A failed build and a failed serialization both come back as the error of the result, so callers
// have one failure to handle. The image and glyph caches are left to the callers, which lets a
// range of frames share one clearing and one pruning.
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

// The path and query are checked before the animation is looked up: a frame that is no `u32` gets
// 400 even when no animation is there.
Response tree_handler(const AppState& state, const Request& request) {
    const auto frame = parse_u32(request.path_parameter);
    if (!frame)
        return text_response(400, "Invalid URL: Cannot parse `" + request.path_parameter + "` to a `u32`");
    auto scene = Query::parse(request.query).u32("scene");
    // The result wraps an optional: a failed result ends the request here, while an empty optional
    // goes on to selector_for.
    if (!scene)
        return query_rejection(scene.error());
    auto animation = get_animation(state);
    if (!animation)
        return text_response(404, "no animation");
    renderer_core::image_cache::clear_image_cache();
    auto json = tree_json(*animation, *frame, selector_for(*scene));
    // Pruned before the result is examined, so that a build which returned an error prunes the
    // cache as well.
    renderer_core::glyph_cache::prune_text_cache();
    if (!json) {
        PW_LOG_WARN("server::service", "build_scene failed in tree_handler", ("frame", *frame),
                    ("error", json.error().message()));
        return text_response(500, json.error().message());
    }
    return json_response(std::move(*json));
}

// Answers with one array of `{"n":…,"scene":…}` objects, both bounds included: from=3 and to=5
// give three elements. The answer is whole or an error: when a frame fails, the text collected so
// far is dropped.
Response trees_handler(const AppState& state, const Request& request) {
    const Query query = Query::parse(request.query);
    auto from = query.required_u32("from");
    if (!from)
        return query_rejection(from.error());
    auto to = query.required_u32("to");
    if (!to)
        return query_rejection(to.error());
    auto scene = query.u32("scene");
    if (!scene)
        return query_rejection(scene.error());
    auto animation = get_animation(state);
    if (!animation)
        return text_response(404, "no animation");
    // Equal bounds pass and give one frame. Past this point the loop runs at least once.
    if (*from > *to)
        return text_response(400, "invalid range");
    const FrameSelector selector = selector_for(*scene);

    std::string out;
    std::optional<support::Error> failure;
    try {
        renderer_core::image_cache::clear_image_cache();
        support::json::Writer w(out);
        w.begin_array();
        // The counter is wider than the bounds: with `to` at 4294967295, a 32-bit `n` would wrap
        // to 0 and the loop would not end. The cast below loses nothing, since `n` never exceeds
        // `to`.
        for (std::uint64_t n = *from; n <= *to; ++n) {
            // Read once per frame, so a frame already being built is finished first. Relaxed order
            // is enough because the flag only stops the loop.
            if (state.cancel_render->load(std::memory_order_relaxed)) {
                failure = support::Error("cancelled");
                break;
            }
            auto json = tree_json(*animation, static_cast<std::uint32_t>(n), selector);
            // Leaving before begin_object keeps the writer's nesting balanced for the end_array
            // after the loop.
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
        // Repeated here because this return skips the pruning below. The exception's text goes to
        // the log only; the client gets a fixed message.
        renderer_core::glyph_cache::prune_text_cache();
        PW_LOG_WARN("server::service", fmt::format("trees_handler panicked: {}", error.what()));
        return text_response(500, "build failed");
    }
    renderer_core::glyph_cache::prune_text_cache();
    if (failure) {
        PW_LOG_WARN("server::service", "build_scene failed in trees_handler", ("from", *from), ("to", *to),
                    ("error", failure->message()));
        return text_response(500, failure->message());
    }
    return json_response(std::move(out));
}

// PENDING(queries): node bounds come from engine::animdef::collect_world_bounds and NodeBounds, which are
// not on this branch yet; until then the route reads the query and reports that it is unavailable.
Response node_bounds_handler(const AppState& state, const Request& request) {
    const Query query = Query::parse(request.query);
    auto frame = query.u32("frame");
    if (!frame)
        return query_rejection(frame.error());
    auto scene = query.u32("scene");
    if (!scene)
        return query_rejection(scene.error());
    // Looked up only to decide the status: 404 without an animation, 501 with one.
    auto animation = get_animation(state);
    if (!animation)
        return text_response(404, "no animation");
    return text_response(501, "node bounds are not available yet");
}

} // namespace server::service
