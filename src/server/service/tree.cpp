// Scene trees of frames as JSON, and the node bounds of one frame.

#include <exception>

#include <fmt/core.h>

#include "engine/animdef.hpp"
#include "server/service/budget.hpp"
#include "server/service/frame_helper.hpp"
#include "server/service/frame_request.hpp"
#include "server/service/routes.hpp"
#include "support/log.hpp"

namespace server::service {

namespace {

// Why a tree has no JSON: its frame failed, or the client budget cannot hold it now.
struct NoTree {
    // Decides the status in the handlers: true becomes a 503 with the budget's refusal text, false
    // a 500 with the message in `error`.
    bool no_room = false;
    support::Error error;
};

// The frame's scene tree as JSON, built by a helper process, then charged to the client budget.
std::expected<std::pair<std::string, Budget::Reservation>, NoTree>
tree_json(const AppState& state, const Request& request, const FrameRequest& frames, std::uint32_t frame) {
    // The helper is given the text the animation was read from, not the parsed animation.
    FrameAnswer json = state.frame_helpers->run(
        *frames.document, FrameWork{.kind = FrameWork::Kind::tree, .frame = frame, .scene = frames.scene});
    // For any outcome but `made`, `bytes` holds the error text instead of JSON.
    if (json.outcome != FrameAnswer::Outcome::made)
        return std::unexpected(NoTree{false, support::Error(std::move(json.bytes))});
    // The size is known only once the tree exists, so the charge comes after the work. The
    // callback lets the wait end early when the client is gone or the service stops.
    auto reserved = state.client_budget->reserve_waiting(json.bytes.size(), budget_patience,
                                                         [&] { return !abandoned(state, request); });
    // Either level being empty counts as no room, so a wait cut short by an abandoned request is
    // reported the same way.
    if (!reserved || !*reserved)
        return std::unexpected(NoTree{true, support::Error(std::string(budget_refusal))});
    // The text and its charge travel together: the caller must keep the reservation as long as it
    // keeps the bytes.
    return std::pair{std::move(json.bytes), std::move(**reserved)};
}

Response no_room() {
    PW_LOG_WARN("server::service", "answer refused: the client budget is full");
    return text_response(503, std::string(budget_refusal));
}

} // namespace

Response tree_handler(const AppState& state, const Request& request) {
    auto request_frame = read_frame_request(state, request, {.range = false, .scaled = false});
    if (!request_frame)
        return std::move(request_frame).error();
    const std::uint32_t frame = request_frame->from;
    auto json = tree_json(state, request, *request_frame, frame);
    // Tested before the general failure, which would otherwise turn a full budget into a 500.
    if (!json && json.error().no_room)
        return no_room();
    if (!json) {
        PW_LOG_WARN("server::service", "build_scene failed in tree_handler", ("frame", frame),
                    ("error", json.error().error.message()));
        return text_response(500, json.error().error.message());
    }
    Response answer = json_response(std::move(json->first));
    // Tied to the answer, so the charge lasts as long as the answer that carries the bytes.
    answer.hold = std::make_shared<Budget::Reservation>(std::move(json->second));
    return answer;
}

Response trees_handler(const AppState& state, const Request& request) {
    auto range = read_frame_request(state, request, {.range = true, .scaled = false});
    if (!range)
        return std::move(range).error();
    const std::uint32_t from = range->from;
    const std::uint32_t to = range->to;

    // The answer is its pieces, sent one after another: no tree is copied into one text.
    Response answer = json_response("");
    answer.parts.push_back("[");
    // Starts with nothing charged and absorbs each tree's reservation, so one object covers the
    // whole answer.
    auto hold = std::make_shared<Budget::Reservation>(state.client_budget->empty());
    std::uint64_t size = 2; // "[]"
    std::optional<support::Error> failure;
    try {
        // The counter is 64 bits wide so that the loop ends even for `to` = 4294967295, where a
        // 32-bit one would wrap to 0 and stay within the range.
        for (std::uint64_t n = from; n <= to; ++n) {
            // Cancelling is a failure: the trees gathered so far are dropped and the answer is a
            // 500. An abandoned request or a reached cap instead leaves the loop with a shorter,
            // still well-formed array.
            if (state.cancel_render->load(std::memory_order_relaxed)) {
                failure = support::Error("cancelled");
                break;
            }
            // A client that is gone or a stopping service ends the range.
            if (abandoned(state, request))
                break;
            auto json = tree_json(state, request, *range, static_cast<std::uint32_t>(n));
            if (!json && json.error().no_room)
                return no_room();
            if (!json) {
                failure = std::move(json).error().error;
                break;
            }
            // For a range from 5 the heads are `{"n":5,"scene":` and then `,{"n":6,"scene":`; the
            // comma leads, so stopping after any frame leaves no trailing one.
            std::string head = fmt::format(R"({}{{"n":{},"scene":)", n == from ? "" : ",", n);
            // The frame that would take the answer past the cap is left out, with those after it.
            if (size + head.size() + json->first.size() + 1 > state.range_answer_bytes)
                break;
            // Counted before the moves below empty both strings; the 1 is the closing brace. With
            // two 100-byte trees for frames 5 and 6, size goes 2, 118, 235. If the first tree
            // alone passes the cap, the answer is `[]`.
            size += head.size() + json->first.size() + 1;
            answer.parts.push_back(std::move(head));
            answer.parts.push_back(std::move(json->first));
            answer.parts.push_back("}");
            hold->absorb(std::move(json->second));
        }
    } catch (const std::exception& error) {
        PW_LOG_WARN("server::service", fmt::format("trees_handler panicked: {}", error.what()));
        return text_response(500, "build failed");
    }
    if (failure) {
        PW_LOG_WARN("server::service", "build_scene failed in trees_handler", ("from", from), ("to", to),
                    ("error", failure->message()));
        return text_response(500, failure->message());
    }
    // Reached also after an early end, so the array is closed in each case.
    answer.parts.push_back("]");
    answer.hold = std::move(hold);
    return answer;
}

Response node_bounds_handler(const AppState& state, const Request& request) {
    const Query query = Query::parse(request.query);
    auto frame = query.u32("frame");
    if (!frame)
        return query_rejection(frame.error());
    auto scene = query.u32("scene");
    if (!scene)
        return query_rejection(scene.error());
    // Both are fetched in one call, so the nodes counted here belong to the text the helper reads.
    auto [animation, document] = get_document(state);
    if (!animation || !document)
        return text_response(404, "no animation");
    // Resolved here only to count the nodes for the charge; a missing `frame` means frame 0.
    const auto& single = animation->resolve(frame->value_or(0), selector_for(*scene)).first;
    // Every node has at most one entry: what the map and its JSON take is charged before the walk.
    constexpr std::uint64_t bytes_per_node = 256;
    // 1000 nodes reserve 1000 * 256 + 2 = 256002 bytes. The cap at the budget's total keeps a huge
    // scene from asking for more than the budget could ever grant.
    auto reserved = state.client_budget->reserve_waiting(
        std::min<std::uint64_t>(single.nodes.size() * bytes_per_node + 2, state.client_budget->total()),
        budget_patience, [&] { return !abandoned(state, request); });
    if (!reserved || !*reserved)
        return no_room();
    FrameAnswer bounds = state.frame_helpers->run(
        *document, FrameWork{.kind = FrameWork::Kind::bounds, .frame = frame->value_or(0), .scene = *scene});
    if (bounds.outcome != FrameAnswer::Outcome::made) {
        PW_LOG_WARN("server::service", "node bounds failed", ("frame", frame->value_or(0)),
                    ("error", bounds.bytes));
        return text_response(500, std::move(bounds.bytes));
    }
    // The estimate is cut to the real size before the answer takes over the reservation.
    std::string out = std::move(bounds.bytes);
    (*reserved)->shrink_to(out.size());
    Response answer = json_response(std::move(out));
    answer.hold = std::make_shared<Budget::Reservation>(std::move(**reserved));
    return answer;
}

} // namespace server::service
