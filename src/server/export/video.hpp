#pragma once
// The video exports: POST /export-video renders frames of the last live build's animation, POST
// /export-seq-video builds and renders a whole sequence; both encode with ffmpeg into `exports` and
// report every step as an event on a server-sent event stream.
//
// A job runs detached as a task on the runtime's event loop (its children awaited there, its drawing in
// a helper process) and reports only through its events; a closed stream only loses the later events, and
// the job runs to its end unless its scope is stopped (the service stops it when its client leaves).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "server/export/package.hpp"
#include "server/jobs/job_scope.hpp"
#include "support/error.hpp"
#include "support/json_reader.hpp"
#include "support/json_value.hpp"

namespace server::export_ {

struct ErrorEvent {
    std::string message;
};
// One more frame file was written; `done` counts the files written so far.
struct ProgressEvent {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
// Every frame is rendered; encoding starts.
struct FfmpegEvent {};
struct DoneEvent {
    std::string path; // "exports/{file name}"
};
using ExportEvent = std::variant<ErrorEvent, ProgressEvent, FfmpegEvent, DoneEvent>;

// The event as an untyped object: {"type": …} plus its own keys, in ascending key order.
support::json::Value to_value(const ExportEvent& event);

namespace detail {
struct EventQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    std::function<void()> waker;
};
} // namespace detail

// The sending end of a job's event channel: unbounded, first in first out, never blocks. Copies share the
// channel; when the last copy is gone the channel is closed.
class EventSender {
public:
    explicit EventSender(std::shared_ptr<detail::EventQueue> queue);
    EventSender(const EventSender& other);
    EventSender(EventSender&& other) noexcept : queue_(std::move(other.queue_)) {}
    EventSender& operator=(const EventSender&) = delete;
    EventSender& operator=(EventSender&&) = delete;
    ~EventSender();

    // False when the receiver is gone (the text is dropped).
    bool push(std::string text) const;

private:
    std::shared_ptr<detail::EventQueue> queue_;
};

// The receiving end, owned by the response stream. Dropping it makes later sends fail silently.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept = default;
    ~EventReceiver();

    // The next text; waits while the channel is empty and open. Nothing once every sender is gone and
    // every text has been taken.
    std::optional<std::string> receive();

    enum class Poll { item, empty, closed };
    // Takes the next text into `out` without waiting.
    Poll try_receive(std::string& out);
    // Called (on the sending thread, without the channel's lock) after each send and when the channel
    // closes, so an asynchronous stream can wake up and poll; replaces an earlier waker.
    void set_waker(std::function<void()> waker);

private:
    std::shared_ptr<detail::EventQueue> queue_;
};

struct EventChannel {
    EventSender sender;
    EventReceiver receiver;
};
EventChannel event_channel();

// Puts the value's compact text into the channel; a closed stream is ignored.
void send(const EventSender& sender, const support::json::Value& value);
void send(const EventSender& sender, const ExportEvent& event);

// One server-sent event carrying `data` (which holds no line break): "data: {data}\n\n".
std::string sse_event(std::string_view data);

std::string_view default_codec();

// The request body of POST /export-video.
struct ExportParams {
    std::optional<std::uint32_t> scene_index{};
    std::optional<std::uint32_t> from_frame{};
    std::optional<std::uint32_t> to_frame{};
    std::uint32_t fps = 24;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string codec{default_codec()};
    std::uint32_t crf = 23;
    std::string filename{};
};
support::Result<ExportParams> read_export_params(support::json::Reader& reader);

// The video export job; its whole outcome is the events it sends.
boost::asio::awaitable<void> do_export(jobs::TaskContext tasks, package::ExportState state,
                                       ExportParams params, EventSender sender);

// Sends each report of written frames as a "progress" event.
std::function<void(std::uint64_t written, std::uint64_t total)> progress_events(const EventSender& sender);

// The last steps of the video exports. `render` writes the numbered frames into `frames_dir` (waiting on
// the runtime's render pool for the export's helper process, export_helper.hpp); its failure ends the job
// with the error event "Render failed: {}" (an exception, "Render task panicked: {}"). Then the "ffmpeg"
// event, `exports` created and the frames encoded into exports/{name}; the final event is "done" with the
// file's path, or "error". ffmpeg writes a temporary file beside the output (".{name}.{random}{extension}",
// hidden from listings), renamed over exports/{name} only once ffmpeg has succeeded: a failed encode leaves
// an earlier file as it was, and a link at that name is replaced, never followed.
boost::asio::awaitable<void> render_and_encode_video(jobs::TaskContext tasks, EventSender sender,
                                                     std::function<support::Status()> render,
                                                     std::filesystem::path frames_dir, std::string name,
                                                     std::string codec, std::uint32_t fps, std::uint32_t crf);

// The request body of POST /export-seq-video.
struct ExportSeqVideoParams {
    std::string seq_path{};
    std::string filename{};
    std::uint32_t fps = 24;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string codec{default_codec()};
    std::uint32_t crf = 23;
};
support::Result<ExportSeqVideoParams> read_export_seq_video_params(support::json::Reader& reader);

// The sequence video export job; its whole outcome is the events it sends.
boost::asio::awaitable<void> do_export_seq_video(jobs::TaskContext tasks, package::ExportState state,
                                                 ExportSeqVideoParams params, EventSender sender);

} // namespace server::export_
