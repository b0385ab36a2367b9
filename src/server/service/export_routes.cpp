#include "server/service/export_routes.hpp"

#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include "server/export/frames.hpp"
#include "server/export/pdf.hpp"
#include "server/jobs/runtime.hpp"
#include "server/render/picture_limit.hpp"
#include "support/json_reader.hpp"

namespace server {

namespace {

// The request body read as T: 415 without a JSON content type, 400 when it is not JSON, 422 when it is
// not a T.
template <class Read>
auto read_body(const service::Request& request, Read&& read)
    -> std::variant<typename decltype(read(std::declval<support::json::Reader&>()))::value_type,
                    service::Response> {
    if (auto refused = service::json_body_rejection(request))
        return std::move(*refused);
    support::json::Reader reader(request.body);
    auto params = read(reader);
    if (params) {
        if (auto end = reader.finish(); !end)
            params = std::unexpected(std::move(end).error());
    }
    if (!params)
        return service::json_shape_rejection(params.error());
    return std::move(*params);
}

service::Response reply(const package::ExportReply& answer) {
    service::Response response = service::json_response(answer.result.to_json());
    response.status = answer.status;
    return response;
}

// Runs the job detached on the runtime's event loop; what escapes it is its last event.
boost::asio::awaitable<void> guarded(boost::asio::awaitable<void> job, export_::EventSender sender) {
    try {
        co_await std::move(job);
    } catch (...) {
        export_::send(sender, export_::ErrorEvent{export_::exception_text(std::current_exception())});
    }
}

// The job's answer, or a 500 for what escaped it.
boost::asio::awaitable<service::Response> answer(boost::asio::awaitable<package::ExportReply> job,
                                                 std::string_view panic) {
    std::optional<package::ExportReply> result;
    try {
        result = co_await std::move(job);
    } catch (...) {
        result =
            package::failure(fmt::format("{}{}", panic, export_::exception_text(std::current_exception())));
    }
    co_return reply(*result);
}

// The 422 answer of a target resolution over the picture limit, checked before the job starts.
std::optional<service::Response> target_rejection(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0)
        return std::nullopt;
    auto fits = render::check_picture_size(width, height);
    if (fits)
        return std::nullopt;
    return service::text_response(422, fits.error().message());
}

} // namespace

package::ExportState package::export_state(const service::AppState& state) {
    return {.prologue_setting =
                [config = state.config] {
                    std::lock_guard lock(config->mutex);
                    return config->value.prologue;
                },
            .animation = [state] { return service::get_animation(state); }};
}

boost::asio::awaitable<service::Response>
package::export_player_handler(service::AppState state, service::Request request, jobs::TaskContext tasks) {
    auto body = read_body(request, read_export_player_params);
    if (auto* refused = std::get_if<service::Response>(&body))
        co_return std::move(*refused);
    auto job = export_player(tasks, export_state(state), std::get<ExportPlayerParams>(std::move(body)));
    auto answering = answer(std::move(job), "Package task panicked: ");
    co_return co_await std::move(answering);
}

boost::asio::awaitable<service::Response>
pdf_export::export_pdf_handler(service::AppState state, service::Request request, jobs::TaskContext tasks) {
    auto body = read_body(request, read_export_pdf_params);
    if (auto* refused = std::get_if<service::Response>(&body))
        co_return std::move(*refused);
    auto job = export_pdf(tasks, package::export_state(state), std::get<ExportPdfParams>(std::move(body)));
    auto answering = answer(std::move(job), "PDF task panicked: ");
    co_return co_await std::move(answering);
}

namespace {

// Starts `job` detached with the sending end of a new channel and gives the receiving end.
template <class Job> export_::EventReceiver start_job(const jobs::TaskContext& tasks, Job job) {
    auto channel = export_::event_channel();
    // The stream ends when the job's frame lets go of its senders.
    auto task = job(export_::EventSender(channel.sender));
    boost::asio::co_spawn(tasks.runtime->worker_pool(), guarded(std::move(task), std::move(channel.sender)),
                          boost::asio::detached);
    return std::move(channel.receiver);
}

} // namespace

export_::StreamStart export_::export_handler(const service::AppState& state, const service::Request& request,
                                             jobs::TaskContext tasks) {
    auto body = read_body(request, read_export_params);
    if (auto* refused = std::get_if<service::Response>(&body))
        return std::move(*refused);
    if (auto refused =
            target_rejection(std::get<ExportParams>(body).width, std::get<ExportParams>(body).height))
        return std::move(*refused);
    const package::ExportState export_state = package::export_state(state);
    return start_job(tasks, [&](EventSender sender) {
        return do_export(tasks, export_state, std::get<ExportParams>(body), std::move(sender));
    });
}

export_::StreamStart export_::export_seq_video_handler(const service::AppState& state,
                                                       const service::Request& request,
                                                       jobs::TaskContext tasks) {
    auto body = read_body(request, read_export_seq_video_params);
    if (auto* refused = std::get_if<service::Response>(&body))
        return std::move(*refused);
    const auto& params = std::get<ExportSeqVideoParams>(body);
    if (auto refused = target_rejection(params.width, params.height))
        return std::move(*refused);
    const package::ExportState export_state = package::export_state(state);
    return start_job(tasks, [&](EventSender sender) {
        return do_export_seq_video(tasks, export_state, std::get<ExportSeqVideoParams>(body),
                                   std::move(sender));
    });
}

} // namespace server
