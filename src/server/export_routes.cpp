/*
 * Connects HTTP requests to the export code. Each handler first has read_body check and parse the
 * body; a refusal is a finished response and ends the handler there. The player and PDF handlers
 * then run their export within the call and answer with its status and JSON result. The two stream
 * handlers hand their job to spawn_blocking and return the receiving end of its event channel.
 */
#include "server/export_routes.hpp"

#include <exception>
#include <mutex>
#include <optional>

#include "server/export_frames.hpp"
#include "server/pdf_export.hpp"
#include "support/json_reader.hpp"

namespace server {

namespace {

// The request body read as T: 415 without a JSON content type, 400 when it is not JSON, 422 when it is
// not a T.
template <class Read>
auto read_body(const service::Request& request, Read&& read)
    -> std::variant<typename decltype(read(std::declval<support::json::Reader&>()))::value_type,
                    service::Response> {
    // Only the start is compared, so parameters such as "; charset=utf-8" may follow.
    if (!request.content_type || !request.content_type->starts_with("application/json"))
        return service::text_response(415, "Expected request with `Content-Type: application/json`");
    {
        // This first pass takes any JSON value and discards it, to tell bad syntax from a wrong
        // shape: a body cut off after an opening brace gets 400 here, while a well-formed value of
        // the wrong type goes on to the second reader.
        support::json::Reader syntax(request.body);
        auto value = syntax.read_value();
        support::Status status = value ? syntax.finish() : support::Status(std::unexpected(value.error()));
        if (!status)
            return service::text_response(400, "Failed to parse the request body as JSON: " +
                                                   status.error().message());
    }
    support::json::Reader reader(request.body);
    auto params = read(reader);
    if (params) {
        // A failing end check replaces the params that were read, so it is answered with 422 as
        // well.
        if (auto end = reader.finish(); !end)
            params = std::unexpected(std::move(end).error());
    }
    if (!params)
        return service::text_response(422, "Failed to deserialize the JSON body into the target type: " +
                                               params.error().message());
    return std::move(*params);
}

service::Response reply(const package::ExportReply& answer) {
    service::Response response = service::json_response(answer.result.to_json());
    response.status = answer.status;
    return response;
}

// Starts `job` detached with the sending end of a new channel and gives the receiving end.
template <class Job> export_::EventReceiver start_job(Runtime& runtime, Job job) {
    auto channel = export_::event_channel();
    // The sender sits in an optional so that the lambda can destroy it itself, and the lambda is
    // mutable because reset() changes it.
    runtime.spawn_blocking([job = std::move(job),
                            sender = std::optional(std::move(channel.sender))]() mutable {
        try {
            // The jobs below take their sender by value, so they work on a copy and this one is
            // still there for the error event.
            job(*sender);
        } catch (...) {
            // The job's own failures are events; this is what escaped it.
            export_::send(*sender, export_::ErrorEvent{export_::exception_text(std::current_exception())});
        }
        sender.reset(); // the stream ends with the job, not when the pool lets go of this function
    });
    return std::move(channel.receiver);
}

} // namespace

package::ExportState package::export_state(const service::AppState& state) {
    // Both members are callables, so the setting and the animation are fetched when the export
    // asks for them, not when this state is built.
    return {.prologue_setting =
                [config = state.config] {
                    // The prologue is returned by value, copied while the lock is held, so the
                    // caller keeps no reference into the guarded config.
                    std::lock_guard lock(config->mutex);
                    return config->value.prologue;
                },
            .animation = [state] { return service::get_animation(state); }};
}

service::Response package::export_player_handler(const service::AppState& state,
                                                 const service::Request& request) {
    auto body = read_body(request, read_export_player_params);
    // Past this check the variant holds the params, so the std::get below cannot throw.
    if (auto* refused = std::get_if<service::Response>(&body))
        return std::move(*refused);
    return reply(export_player(export_state(state), std::get<ExportPlayerParams>(body)));
}

service::Response pdf_export::export_pdf_handler(const service::AppState& state,
                                                 const service::Request& request) {
    auto body = read_body(request, read_export_pdf_params);
    if (auto* refused = std::get_if<service::Response>(&body))
        return std::move(*refused);
    return reply(export_pdf(package::export_state(state), std::get<ExportPdfParams>(body)));
}

export_::StreamStart export_::export_handler(const service::AppState& state, const service::Request& request,
                                             Runtime& runtime) {
    auto body = read_body(request, read_export_params);
    if (auto* refused = std::get_if<service::Response>(&body))
        return std::move(*refused);
    // The job may outlive this call, so it owns copies of the state and the params instead of
    // referring to body or request.
    return start_job(runtime, [state = package::export_state(state), params = std::get<ExportParams>(body)](
                                  EventSender sender) { do_export(state, params, std::move(sender)); });
}

export_::StreamStart export_::export_seq_video_handler(const service::AppState& state,
                                                       const service::Request& request, Runtime& runtime) {
    auto body = read_body(request, read_export_seq_video_params);
    if (auto* refused = std::get_if<service::Response>(&body))
        return std::move(*refused);
    // A refused request has returned by now, so a channel is made only for a body that was read in
    // full.
    return start_job(runtime,
                     [state = package::export_state(state), params = std::get<ExportSeqVideoParams>(body)](
                         EventSender sender) { do_export_seq_video(state, params, std::move(sender)); });
}

} // namespace server
