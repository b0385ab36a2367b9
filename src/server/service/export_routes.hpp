#pragma once
// The export routes of the editor service: the request body read as the service reads JSON bodies, the
// shared state handed to the exports, and the jobs started. The PDF and package routes answer once, when
// their job has ended; the video routes answer with a stream of export events that the service writes as
// server-sent events while their job runs detached.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
// The exports that run at once, a fixed number: the others wait their turn, in the order they came.
// Thread-safe; shared by the service's handlers.
class ExportSlots : public std::enable_shared_from_this<ExportSlots> {
public:
    explicit ExportSlots(std::size_t count) : free_(count) {}

    // Held by a running export until destroyed.
    class Slot {
    public:
        explicit Slot(std::shared_ptr<ExportSlots> slots) : slots_(std::move(slots)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        std::shared_ptr<ExportSlots> slots_;
    };

    // A slot once one is free; nothing when `scope` is stopped first (the export's client left, or the
    // service stops).
    boost::asio::awaitable<std::optional<Slot>> acquire(jobs::JobScope& scope);

private:
    struct Waiter;
    void release();

    std::mutex mutex_;
    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A started job: the receiving end of its events, and its scope (stopping it stops the job).
struct StartedStream {
    EventReceiver receiver;
    std::shared_ptr<jobs::JobScope> job;
};
// A refused request's answer, or the started job.
using StreamStart = std::variant<service::Response, StartedStream>;

// POST /export-video and POST /export-seq-video: on a body that reads, the job starts detached on the
// runtime's event loop, in `tasks`'s scope once a slot is free, and the events stream from it.
StreamStart export_handler(const service::AppState& state, const service::Request& request,
                           jobs::TaskContext tasks);
StreamStart export_seq_video_handler(const service::AppState& state, const service::Request& request,
                                     jobs::TaskContext tasks);
} // namespace export_

} // namespace server
