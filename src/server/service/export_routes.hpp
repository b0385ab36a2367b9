#pragma once
// The export routes of the editor service: the request body read as the service reads JSON bodies, the
// shared state handed to the exports, and the jobs started. The PDF and package routes answer once, when
// their job has ended; the video routes answer with a stream of export events that the service writes as
// server-sent events while their job runs detached.

#include <variant>

#include <boost/asio/awaitable.hpp>

#include "server/export/package.hpp"
#include "server/export/video.hpp"
#include "server/jobs/job_scope.hpp"
#include "server/service/routes.hpp"

namespace server {

namespace package {
// What the exports read of the service state: the prologue setting and the last live build's animation.
ExportState export_state(const service::AppState& state);

// POST /export-player.
boost::asio::awaitable<service::Response>
export_player_handler(service::AppState state, service::Request request, jobs::TaskContext tasks);
} // namespace package

namespace pdf_export {
// POST /export-pdf.
boost::asio::awaitable<service::Response>
export_pdf_handler(service::AppState state, service::Request request, jobs::TaskContext tasks);
} // namespace pdf_export

namespace export_ {
// A refused request's answer, or the receiving end of the started job's events.
using StreamStart = std::variant<service::Response, EventReceiver>;

// POST /export-video and POST /export-seq-video: on a body that reads, the job starts detached on the
// runtime's event loop and the events stream from it.
StreamStart export_handler(const service::AppState& state, const service::Request& request,
                           jobs::TaskContext tasks);
StreamStart export_seq_video_handler(const service::AppState& state, const service::Request& request,
                                     jobs::TaskContext tasks);
} // namespace export_

} // namespace server
