// Preview frames: one frame as PNG, a range of frames as Base64 PNGs rendered in parallel, and the cancel
// flag of those ranges.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "engine/animdef.hpp"
#include "player/pool.hpp"
#include "renderer_raster/shared_caches.hpp"
#include "server/render/batch.hpp"
#include "server/render/png_encode.hpp"
#include "server/service/frame_request.hpp"
#include "server/service/routes.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"

namespace server::service {

namespace {

using engine::animdef::FrameSelector;

float clamp_scale(std::optional<float> scale) {
    const float value = scale.value_or(1.0f);
    if (value < 0.01f)
        return 0.01f;
    if (value > 256.0f)
        return 256.0f;
    return value; // NaN passes both comparisons
}

// Why a frame has no picture: it failed, it would be over the picture limit, or the process's memory
// budget could not make room for it.
struct NoPicture {
    enum class Kind { failed, too_large, no_memory };
    Kind kind;
    support::Error error;
};

std::expected<std::vector<std::uint8_t>, NoPicture> render_png(const engine::animdef::AnimationDef& animation,
                                                               std::uint32_t frame, FrameSelector selector,
                                                               float scale) {
    using Kind = NoPicture::Kind;
    auto scene = animation.build_scene(frame, selector);
    if (!scene)
        return std::unexpected(NoPicture{Kind::failed, std::move(scene).error()});
    const render::FramePicture picture{.scale = scale, .limited = true};
    if (auto fits = picture.check(*scene); !fits)
        return std::unexpected(NoPicture{Kind::too_large, std::move(fits).error()});
    // Drawn and encoded in a memory scope of its own.
    std::optional<NoPicture> failed;
    auto png = support::run_in_memory_scope("frame", [&]() -> support::Result<std::vector<std::uint8_t>> {
        failed.reset();
        render::PngEncoder encoder;
        if (auto encoded = render::frame_png(*scene, picture, encoder); !encoded) {
            // A picture the budget could not make room for fails its scope, whose error then stands.
            if (support::memory_scope_status())
                failed = NoPicture{Kind::failed, encoded.error()};
            return std::unexpected(std::move(encoded).error());
        }
        return encoder.take();
    });
    if (!png)
        return std::unexpected(failed ? std::move(*failed)
                                      : NoPicture{Kind::no_memory, std::move(png).error()});
    return std::move(*png);
}

// The answer of a picture over the limit (the request asked too much: 400) or one the memory budget
// could not make room for (503: the service cannot take it now).
Response refusal(const NoPicture& reason) {
    PW_LOG_WARN("server::service", "picture refused", ("error", reason.error.message()));
    return text_response(reason.kind == NoPicture::Kind::too_large ? 400 : 503, reason.error.message());
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Frames of one range are rendered this many at a time per thread of the shared pool, so a long range
// holds neither all its results at once nor the pool against other batches.
constexpr std::size_t frames_per_thread = 2;

} // namespace

Response frame_handler(const AppState& state, const Request& request) {
    auto frame = read_frame_request(state, request, {.range = false, .scaled = true});
    if (!frame)
        return std::move(frame).error();

    try {
        const renderer_raster::RenderJobScope caches;
        auto png =
            render_png(*frame->animation, frame->from, selector_for(frame->scene), clamp_scale(frame->scale));
        if (!png && png.error().kind != NoPicture::Kind::failed)
            return refusal(png.error());
        if (!png) {
            PW_LOG_WARN("server::service", fmt::format("rending failed: {}", png.error().error.message()));
            return text_response(500, "render failed");
        }
        return Response{200, "image/png", std::string(png->begin(), png->end())};
    } catch (const std::exception& error) {
        PW_LOG_WARN("server::service", fmt::format("internal error: {}", error.what()));
        return text_response(500, "render failed");
    }
}

Response frames_handler(const AppState& state, const Request& request) {
    auto range = read_frame_request(state, request, {.range = true, .scaled = true});
    if (!range)
        return std::move(range).error();
    const std::uint32_t from = range->from;
    const float clamped = clamp_scale(range->scale);
    const FrameSelector selector = selector_for(range->scene);
    state.cancel_render->store(false, std::memory_order_relaxed);

    const std::uint64_t count = std::uint64_t{range->to} - from + 1;
    const std::size_t frames_per_batch = FramesPool::threads() * frames_per_thread;
    std::string out;
    support::json::Writer w(out);
    w.begin_array();
    // The first exception of a frame (out of memory among them) ends the batch: it is the task failing.
    std::mutex failure_mutex;
    std::exception_ptr failure;
    std::optional<NoPicture> refused;
    std::vector<std::optional<std::string>> frames;
    const renderer_raster::RenderJobScope caches;
    // A range stops when it is cancelled, when its client is gone or the service stops, and once its
    // answer is as large as an answer may be.
    const auto ended = [&] {
        return state.cancel_render->load(std::memory_order_relaxed) || abandoned(state, request);
    };
    for (std::uint64_t first = 0; first < count && !failure && !refused; first += frames_per_batch) {
        if (ended() || out.size() >= max_range_answer_bytes)
            break;
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(frames_per_batch, count - first));
        frames.assign(size, std::nullopt);
        state.frames_pool->for_each_index(size, [&](std::size_t i) {
            if (ended())
                return;
            try {
                const auto frame = static_cast<std::uint32_t>(from + first + i);
                auto png = render_png(*range->animation, frame, selector, clamped);
                if (png) {
                    frames[i] = base64(*png);
                } else if (png.error().kind != NoPicture::Kind::failed) {
                    std::lock_guard lock(failure_mutex);
                    if (!refused)
                        refused = std::move(png).error();
                }
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure)
                    failure = std::current_exception();
            }
        });
        for (std::size_t i = 0; i < size && !failure && !refused; ++i) {
            if (!frames[i])
                continue;
            w.begin_object();
            w.key("n");
            w.u64(from + first + i);
            w.key("png");
            w.string(*frames[i]);
            w.end_object();
            frames[i].reset();
        }
    }
    if (failure) {
        PW_LOG_WARN("server::service",
                    fmt::format("parallel render panicked: {}", render::exception_text(failure)));
        return text_response(500, "render failed");
    }
    if (refused)
        return refusal(*refused);
    w.end_array();
    return json_response(std::move(out));
}

Response cancel_frames_handler(const AppState& state, const Request&) {
    state.cancel_render->store(true, std::memory_order_relaxed);
    return empty_response(204);
}

} // namespace server::service
