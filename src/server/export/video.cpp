/*
 * Exports a frame range of the live animation as a video and provides the event channel through
 * which both video exports report. do_export checks the request, settles the range and passes a
 * render callback to render_and_encode_video, which draws on the render pool, encodes into a
 * temporary file and commits it. Each step becomes an ExportEvent, then JSON text in a queue
 * shared by the EventSender copies and one EventReceiver. The queue's mutex guards its whole
 * state, and the waker is copied under the lock but called after it is released.
 */
#include "server/export/video.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "engine/animdef.hpp"
#include "server/export/export_helper.hpp"
#include "server/export/frames.hpp"
#include "server/jobs/async.hpp"
#include "server/jobs/runtime.hpp"
#include "server/render/ffmpeg.hpp"
#include "support/files.hpp"
#include "support/json_fields.hpp"
#include "support/json_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"

namespace server::export_ {

namespace {

using support::json::Value;

// Copies the text, so the value does not depend on the event it was made from.
Value text_value(std::string_view text) {
    return Value{std::string(text)};
}

} // namespace

Value to_value(const ExportEvent& event) {
    Value object{Value::Object{}};
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ErrorEvent>) {
                object.set("type", text_value("error"));
                object.set("message", text_value(e.message));
            } else if constexpr (std::is_same_v<E, ProgressEvent>) {
                object.set("type", text_value("progress"));
                object.set("done", Value{e.done});
                object.set("total", Value{e.total});
            } else if constexpr (std::is_same_v<E, FfmpegEvent>) {
                object.set("type", text_value("ffmpeg"));
            } else {
                // This branch takes whatever alternative is left, which is DoneEvent. A new event
                // type needs its own branch above.
                object.set("type", text_value("done"));
                object.set("path", text_value(e.path));
            }
        },
        event);
    return object;
}

// `senders` counts the live sending ends and is what decides whether the channel is open. The
// queue must not be null.
EventSender::EventSender(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

// A copy counts as one more sender, whereas the move constructor takes over the existing count.
// Copying from a moved-from sender is not allowed, as its queue is null.
EventSender::EventSender(const EventSender& other) : queue_(other.queue_) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

EventSender::~EventSender() {
    // A moved-from sender has no queue and no share in the count.
    if (!queue_)
        return;
    std::function<void()> waker;
    {
        std::lock_guard lock(queue_->mutex);
        if (--queue_->senders != 0)
            return;
        // Copied out so it can be called without the lock: a waker that polls the queue at once
        // would otherwise block on the mutex this thread holds.
        waker = queue_->waker;
    }
    // Closing concerns every waiting thread, while a pushed text wakes just one.
    queue_->ready.notify_all();
    if (waker)
        waker();
}

bool EventSender::push(std::string text) const {
    std::function<void()> waker;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->receiver_gone)
            return false;
        queue_->items.push_back(std::move(text));
        // The copy may still run just after the receiver has gone and cleared its own, so a waker
        // must tolerate a late call.
        waker = queue_->waker;
    }
    queue_->ready.notify_one();
    if (waker)
        waker();
    return true;
}

EventReceiver::~EventReceiver() {
    if (!queue_)
        return;
    // Marks the channel so later pushes are refused, frees the unread texts and drops the waker
    // with whatever it captured.
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->items.clear();
    queue_->waker = nullptr;
}

std::optional<std::string> EventReceiver::receive() {
    std::unique_lock lock(queue_->mutex);
    // Closing does not discard queued texts. With two texts left and no sender, two calls return
    // them and the third returns nothing.
    queue_->ready.wait(lock, [&] { return !queue_->items.empty() || queue_->senders == 0; });
    if (queue_->items.empty())
        return std::nullopt;
    std::string text = std::move(queue_->items.front());
    queue_->items.pop_front();
    return text;
}

EventReceiver::Poll EventReceiver::try_receive(std::string& out) {
    std::lock_guard lock(queue_->mutex);
    // `closed` is reported only once the queue is drained; until then the remaining texts come
    // first. `out` is written only for `item`.
    if (queue_->items.empty())
        return queue_->senders == 0 ? Poll::closed : Poll::empty;
    out = std::move(queue_->items.front());
    queue_->items.pop_front();
    return Poll::item;
}

// Texts already queued do not trigger the new waker, so the caller has to poll once after setting
// it or it may miss them.
void EventReceiver::set_waker(std::function<void()> waker) {
    std::lock_guard lock(queue_->mutex);
    queue_->waker = std::move(waker);
}

EventChannel event_channel() {
    auto queue = std::make_shared<detail::EventQueue>();
    // The count goes from 0 to 1 here, so the channel is open as soon as it exists.
    return {EventSender(queue), EventReceiver(queue)};
}

void send(const EventSender& sender, const Value& value) {
    std::string text;
    support::json::Writer(text).value(value);
    // The result is ignored on purpose: a job carries on when nobody listens any more.
    sender.push(std::move(text));
}

void send(const EventSender& sender, const ExportEvent& event) {
    send(sender, to_value(event));
}

std::string sse_event(std::string_view data) {
    // In the event stream format the blank line is what ends an event.
    return fmt::format("data: {}\n\n", data);
}

std::string_view default_codec() {
    return "h264";
}

support::Result<ExportParams> read_export_params(support::json::Reader& reader) {
    namespace json = support::json;
    using P = ExportParams;
    static const json::Fields<P> fields(
        "struct ExportParams", json::UnknownKeys::Skip, json::field<&P::scene_index>("scene_index"),
        json::field<&P::from_frame>("from_frame"), json::field<&P::to_frame>("to_frame"),
        json::field<&P::fps>("fps"), json::field<&P::width>("width"), json::field<&P::height>("height"),
        json::field<&P::codec>("codec"), json::field<&P::crf>("crf"),
        json::field<&P::filename>("filename", json::Presence::Required));
    return fields.read(reader);
}

boost::asio::awaitable<void> do_export(jobs::TaskContext tasks, package::ExportState state,
                                       ExportParams params, EventSender sender) {
    const auto job = tasks.begin_job();
    auto& files = tasks.runtime->blocking_pool();
    auto fail = [&](std::string message) { send(sender, ErrorEvent{std::move(message)}); };

    const auto name = package::check_file_name(params.filename);
    if (!name)
        co_return fail("Invalid filename");

    // The job keeps these references: a later live build does not change what it renders.
    const package::LiveDocument live = state.document ? state.document() : package::LiveDocument{};
    // Refers into `live`, which stays in the coroutine frame and so keeps the animation alive
    // across every await below.
    const std::shared_ptr<const engine::animdef::AnimationDef>& animation = live.animation;
    if (!animation || !live.text)
        co_return fail("No animation loaded");

    if (!co_await render::ffmpeg_available_async(tasks.scope.get()))
        co_return fail("ffmpeg is not installed or not in PATH. Please install ffmpeg to use video export.");

    engine::animdef::FrameSelector selector{engine::animdef::FrameSelector::Global{}};
    if (params.scene_index)
        selector.value = engine::animdef::FrameSelector::Scene{*params.scene_index};
    const std::uint32_t count = animation->frame_count(selector);
    // Raising the count to at least 1 keeps the unsigned subtraction from wrapping to 4294967295
    // when there are no frames.
    const std::uint32_t last = std::max(count, 1u) - 1;
    // Both ends are clamped to the last frame, and both are included. With 100 frames, a request
    // for 90 to 500 becomes 90 to 99, 10 frames in total; 50 to 20 is rejected below. With a scene
    // index the count, and so the range, is that scene's own.
    const std::uint32_t from = params.from_frame ? std::min(*params.from_frame, last) : 0;
    const std::uint32_t to = params.to_frame ? std::min(*params.to_frame, last) : last;
    if (to < from)
        co_return fail(fmt::format("Invalid frame range {}\u2013{}", from, to));
    const std::uint64_t total = std::uint64_t{to} - from + 1;

    // Created only after the range is accepted, so the earlier failures leave no directory behind.
    auto temp = co_await jobs::on_pool(files, [] { return support::TempDir::create("export"); });
    if (!temp)
        co_return fail(fmt::format("Failed to create temp dir: {}", temp.error().message()));

    const FramesWork work{.text = live.text,
                          .scene = params.scene_index,
                          .first_frame = from,
                          .count = total,
                          .dir = temp->path(),
                          .width = params.width,
                          .height = params.height};
    // Captures by reference and runs on another thread; the await below keeps this frame, and
    // everything captured, alive until it has finished.
    const auto render = [&] { return draw_frames(state, work, progress_events(sender), tasks.scope.get()); };
    auto encoding = render_and_encode_video(tasks, sender, render, temp->path(), *name, params.codec,
                                            params.fps, params.crf);
    co_await std::move(encoding);
    co_await package::remove_on_pool(files, *temp);
}

// The returned function keeps a reference to `sender`, not a copy, so the sender must outlive it.
// Both export jobs pass their own parameter, which lives as long as their coroutine.
std::function<void(std::uint64_t, std::uint64_t)> progress_events(const EventSender& sender) {
    return [&sender](std::uint64_t written, std::uint64_t total) {
        send(sender, ProgressEvent{written, total});
    };
}

// The parameters are taken by value because they must survive suspension in this coroutine's
// frame; what `render` itself refers to remains the caller's duty. Every return sends exactly one
// closing event, either an error or "done".
boost::asio::awaitable<void> render_and_encode_video(jobs::TaskContext tasks, EventSender sender,
                                                     std::function<support::Status()> render,
                                                     std::filesystem::path frames_dir, std::string name,
                                                     std::string codec, std::uint32_t fps,
                                                     std::uint32_t crf) {
    support::Status rendered;
    // Kept apart from `rendered` because a thrown exception and a returned failure are reported
    // with different messages.
    std::optional<std::string> panic;
    try {
        // Named first: GCC 12 destroys temporaries of a co_await expression twice.
        auto rendering = jobs::on_pool(tasks.runtime->render_pool(), std::move(render));
        rendered = co_await std::move(rendering);
    } catch (...) {
        panic = exception_text(std::current_exception());
    }
    if (panic)
        co_return send(sender, ErrorEvent{fmt::format("Render task panicked: {}", *panic)});
    if (!rendered)
        co_return send(sender, ErrorEvent{fmt::format("Render failed: {}", rendered.error().message())});

    auto& files = tasks.runtime->blocking_pool();
    // Sent before the output is prepared, so a failure to create `exports` or the file still
    // arrives after this event.
    send(sender, FfmpegEvent{});
    if (auto created = co_await jobs::on_pool(files, [] { return package::create_exports_dir(); }); !created)
        co_return send(sender, ErrorEvent{created.error().message()});
    const std::filesystem::path output = package::exports_dir / name;
    // The text form is for events and messages; file operations use `output`.
    const std::string shown = support::utf8::to_display_text(output.native());
    auto file = co_await jobs::on_pool(files, [&] { return support::AtomicFile::create(output); });
    if (!file)
        co_return send(sender,
                       ErrorEvent{fmt::format("Failed to write {}: {}", shown, file.error().message())});
    // ffmpeg opens the file itself.
    file->close_descriptor();
    // The encoder writes to the temporary path, never to `output` directly.
    auto encoding =
        render::run_ffmpeg_async(frames_dir, file->temp_path(), codec, fps, crf, tasks.scope.get());
    if (auto encoded = co_await std::move(encoding); !encoded)
        co_return send(sender, ErrorEvent{encoded.error().message()});
    // Only this step puts the result at `output`, so it must follow a successful encode. A failed
    // commit is still reported as an error, and "done" is sent only once the file is in place.
    if (auto committed = co_await jobs::on_pool(files, [&] { return file->commit(); }); !committed)
        co_return send(sender,
                       ErrorEvent{fmt::format("Failed to write {}: {}", shown, committed.error().message())});
    send(sender, DoneEvent{shown});
}

} // namespace server::export_
