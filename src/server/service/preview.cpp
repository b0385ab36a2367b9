// Preview frames: one frame as PNG, a range of frames as Base64 PNGs rendered in parallel, and the cancel
// flag of those ranges.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "server/render/batch.hpp"
#include "server/render/worker_pool.hpp"
#include "server/service/budget.hpp"
#include "server/service/frame_helper.hpp"
#include "server/service/frame_request.hpp"
#include "server/service/routes.hpp"
#include "support/log.hpp"

namespace server::service {

namespace {

float clamp_scale(std::optional<float> scale) {
    const float value = scale.value_or(1.0f);
    if (value < 0.01f)
        return 0.01f;
    if (value > 256.0f)
        return 256.0f;
    return value; // NaN passes both comparisons
}

// Why a frame has no picture: it failed, it would be over the picture limit, the process's memory budget
// could not make room for it, or the client budget could not hold its answer.
struct NoPicture {
    enum class Kind { failed, too_large, no_memory, no_room };
    Kind kind;
    support::Error error;
};

// The frame built, drawn and encoded by a helper process.
std::expected<std::string, NoPicture> render_png(const AppState& state, const FrameRequest& request,
                                                 std::uint32_t frame, float scale) {
    using Kind = NoPicture::Kind;
    FrameAnswer answer = state.frame_helpers->run(
        *request.document,
        FrameWork{.kind = FrameWork::Kind::png, .frame = frame, .scene = request.scene, .scale = scale});
    switch (answer.outcome) {
    case FrameAnswer::Outcome::made:
        return std::move(answer.bytes);
    case FrameAnswer::Outcome::too_large:
        return std::unexpected(NoPicture{Kind::too_large, support::Error(std::move(answer.bytes))});
    case FrameAnswer::Outcome::no_memory:
        return std::unexpected(NoPicture{Kind::no_memory, support::Error(std::move(answer.bytes))});
    case FrameAnswer::Outcome::failed:
        break;
    }
    return std::unexpected(NoPicture{Kind::failed, support::Error(std::move(answer.bytes))});
}

// The answer of a picture over the limit (the request asked too much: 400) or one the memory budget or
// the client budget could not make room for (503: the service cannot take it now).
Response refusal(const NoPicture& reason) {
    PW_LOG_WARN("server::service", "picture refused", ("error", reason.error.message()));
    return text_response(reason.kind == NoPicture::Kind::too_large ? 400 : 503, reason.error.message());
}

std::size_t base64_size(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

void append_base64(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= text.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    if (const std::size_t rest = text.size() - i; rest > 0) {
        const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
}

// Frames of one range are rendered this many at a time per thread of the shared pool, so a long range
// holds neither all its results at once nor the pool against other batches.
constexpr std::size_t frames_per_thread = 2;

// One frame of a range: its answer piece ({"n":…,"png":"…"}) with what it holds of the client budget,
// or why it has none.
struct FramePiece {
    enum class State { missing, made, over_cap };
    State state = State::missing;
    std::string json;
    Budget::Reservation hold;
};

// What the frames of a range share while they are rendered: the answer's size so far, and the bytes of
// pieces made but not yet in it, so that the answer never passes the range cap. Frames take their part
// in their order, whatever order they are rendered in: the frames the answer holds are always the first.
class RangeSize {
public:
    RangeSize(std::uint64_t first, std::uint64_t cap) : next_(first), cap_(cap) {}

    // Frame n's turn: taken by claim, else given up when it ends.
    class Turn {
    public:
        Turn(RangeSize& size, std::uint64_t n) : size_(size), n_(n) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() {
            if (!taken_)
                size_.pass(n_, 0);
        }
        // Waits for the frames before this one, then counts `bytes` for it: false when they would take the
        // answer past the cap (and every later frame is then left out too).
        bool claim(std::uint64_t bytes) {
            taken_ = true;
            return size_.pass(n_, bytes);
        }

    private:
        RangeSize& size_;
        std::uint64_t n_;
        bool taken_ = false;
    };

    bool capped() const {
        std::lock_guard lock(mutex_);
        return capped_;
    }
    void give_back(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        in_flight_ -= bytes;
    }
    void answer(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        in_flight_ -= bytes;
        answered_ += bytes;
    }

private:
    bool pass(std::uint64_t n, std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return next_ == n; });
        ++next_;
        if (bytes > 0 && !capped_ && answered_ + in_flight_ + bytes > cap_)
            capped_ = true;
        const bool fits = bytes > 0 && !capped_;
        if (fits)
            in_flight_ += bytes;
        lock.unlock();
        turn_.notify_all();
        return fits;
    }

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_;
    std::uint64_t cap_;
    std::uint64_t answered_ = 2; // "[]"
    std::uint64_t in_flight_ = 0;
    bool capped_ = false;
};

// The piece of frame n from its PNG: counted against the range cap in its turn, and charged to the client
// budget (the PNG and its Base64 while it is encoded, then the piece alone).
std::expected<FramePiece, NoPicture> frame_piece(const AppState& state, const Request& request,
                                                 RangeSize& size, RangeSize::Turn& turn, std::uint64_t n,
                                                 std::string png) {
    const std::string head = fmt::format(R"({{"n":{},"png":")", n);
    const std::uint64_t bytes = head.size() + base64_size(png.size()) + 2;
    FramePiece piece;
    if (!turn.claim(bytes)) {
        piece.state = FramePiece::State::over_cap;
        return piece;
    }
    auto reserved = state.client_budget->reserve_waiting(png.size() + bytes, budget_patience,
                                                         [&] { return !abandoned(state, request); });
    if (!reserved || !*reserved) {
        size.give_back(bytes);
        return std::unexpected(
            NoPicture{NoPicture::Kind::no_room, support::Error(std::string(budget_refusal))});
    }
    piece.hold = std::move(**reserved);
    piece.json.reserve(bytes);
    piece.json += head;
    append_base64(piece.json, png);
    piece.json += "\"}";
    png = {};
    piece.hold.shrink_to(piece.json.size());
    piece.state = FramePiece::State::made;
    return piece;
}

} // namespace

Response frame_handler(const AppState& state, const Request& request) {
    auto frame = read_frame_request(state, request, {.range = false, .scaled = true});
    if (!frame)
        return std::move(frame).error();

    try {
        auto png = render_png(state, *frame, frame->from, clamp_scale(frame->scale));
        if (!png && png.error().kind != NoPicture::Kind::failed)
            return refusal(png.error());
        if (!png) {
            PW_LOG_WARN("server::service", fmt::format("rending failed: {}", png.error().error.message()));
            return text_response(500, "render failed");
        }
        // The picture and its copy in the answer are charged while both are held, then the answer alone.
        auto reserved = state.client_budget->reserve_waiting(2 * png->size(), budget_patience,
                                                             [&] { return !abandoned(state, request); });
        if (!reserved || !*reserved)
            return refusal(NoPicture{NoPicture::Kind::no_room, support::Error(std::string(budget_refusal))});
        Response answer{200, "image/png", std::move(*png)};
        (*reserved)->shrink_to(answer.body.size());
        answer.hold = std::make_shared<Budget::Reservation>(std::move(**reserved));
        return answer;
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
    state.cancel_render->store(false, std::memory_order_relaxed);

    const std::uint64_t count = std::uint64_t{range->to} - from + 1;
    const std::size_t frames_per_batch = FramesPool::threads() * frames_per_thread;
    // The answer is its pieces, sent one after another: nothing is copied into one text.
    Response answer = json_response("");
    answer.parts.push_back("[");
    auto hold = std::make_shared<Budget::Reservation>(state.client_budget->empty());
    // The first exception of a frame (out of memory among them) ends the batch: it is the task failing.
    std::mutex failure_mutex;
    std::exception_ptr failure;
    std::optional<NoPicture> refused;
    bool capped = false;
    RangeSize size(from, state.range_answer_bytes);
    std::vector<FramePiece> pieces;
    // A range stops when it is cancelled, when its client is gone or the service stops, and at the first
    // frame that would take its answer past the cap.
    const auto ended = [&] {
        return state.cancel_render->load(std::memory_order_relaxed) || abandoned(state, request) ||
               size.capped();
    };
    for (std::uint64_t first = 0; first < count && !failure && !refused && !capped;
         first += frames_per_batch) {
        if (ended())
            break;
        const std::size_t batch =
            static_cast<std::size_t>(std::min<std::uint64_t>(frames_per_batch, count - first));
        pieces.clear();
        pieces.resize(batch);
        state.frames_pool->for_each_index(batch, [&](std::size_t i) {
            const std::uint64_t n = from + first + i;
            RangeSize::Turn turn(size, n);
            if (ended())
                return;
            try {
                // A frame that fails is left out; one refused refuses the range.
                const auto refuse = [&](NoPicture reason) {
                    std::lock_guard lock(failure_mutex);
                    if (reason.kind != NoPicture::Kind::failed && !refused)
                        refused = std::move(reason);
                };
                auto png = render_png(state, *range, static_cast<std::uint32_t>(n), clamped);
                if (!png)
                    return refuse(std::move(png).error());
                auto piece = frame_piece(state, request, size, turn, n, std::move(*png));
                if (!piece)
                    return refuse(std::move(piece).error());
                pieces[i] = std::move(*piece);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure)
                    failure = std::current_exception();
            }
        });
        for (auto& piece : pieces) {
            if (piece.state == FramePiece::State::over_cap)
                capped = true;
            if (capped || piece.state != FramePiece::State::made)
                continue;
            size.answer(piece.json.size());
            if (answer.parts.size() > 1)
                answer.parts.push_back(",");
            answer.parts.push_back(std::move(piece.json));
            hold->absorb(std::move(piece.hold));
        }
    }
    if (failure) {
        PW_LOG_WARN("server::service",
                    fmt::format("parallel render panicked: {}", render::exception_text(failure)));
        return text_response(500, "render failed");
    }
    if (refused)
        return refusal(*refused);
    answer.parts.push_back("]");
    answer.hold = std::move(hold);
    return answer;
}

Response cancel_frames_handler(const AppState& state, const Request&) {
    state.cancel_render->store(true, std::memory_order_relaxed);
    return empty_response(204);
}

} // namespace server::service
