/*
 * Turns HTTP export requests into jobs and limits how many of them run at once. A request body is
 * parsed into parameters or refused, then the job is built as an awaitable and waits for a slot
 * from the shared ExportSlots. Player and PDF exports are awaited and answered with one JSON
 * reply, while frame and sequence video exports are spawned detached on the worker pool and report
 * through an event channel whose receiving end goes back to the caller. A slot is held by a Slot
 * object on the waiting coroutine's frame, so it returns when the job ends or throws. The free
 * count and the queue of waiters are shared between threads under one mutex.
 */
#include "server/service/export_routes.hpp"

#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "server/export/frames.hpp"
#include "server/export/pdf.hpp"
#include "server/jobs/runtime.hpp"
#include "server/render/picture_limit.hpp"
#include "server/service/frame_helper.hpp"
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
        // A value that was read in full is still refused when finish() reports an error, so both
        // kinds of failure take the one rejection path below.
        if (auto end = reader.finish(); !end)
            params = std::unexpected(std::move(end).error());
    }
    if (!params)
        return service::json_shape_rejection(params.error());
    return std::move(*params);
}

// The status is taken from the export's own answer, so a failed export keeps its JSON body and
// still carries its error status.
service::Response reply(const package::ExportReply& answer) {
    service::Response response = service::json_response(answer.result.to_json());
    response.status = answer.status;
    return response;
}

// A slot for the job, when the service bounds its exports (nothing to wait for otherwise); false when the
// job's scope stopped first.
boost::asio::awaitable<bool> take_turn(const std::shared_ptr<export_::ExportSlots>& slots,
                                       const jobs::TaskContext& tasks,
                                       std::optional<export_::ExportSlots::Slot>& slot) {
    // Returning true with `slot` left empty lets the job run uncounted; there is then nothing to
    // give back at its end.
    if (!slots || !tasks.scope)
        co_return true;
    // The scope is passed by reference; it stays valid because the caller's frame holds `tasks`
    // for as long as it awaits this coroutine.
    auto acquiring = slots->acquire(*tasks.scope);
    auto acquired = co_await std::move(acquiring);
    if (acquired)
        slot.emplace(std::move(*acquired));
    co_return slot.has_value();
}

// Runs the job detached on the runtime's event loop once it has a slot; what escapes it is its last
// event. A job whose client left before its turn came ends without a word.
boost::asio::awaitable<void> guarded(std::shared_ptr<export_::ExportSlots> slots, jobs::TaskContext tasks,
                                     boost::asio::awaitable<void> job, export_::EventSender sender) {
    try {
        // The slot is declared inside the try block so that it is given back before the catch
        // below reports the error, and a waiting job can start without delay.
        std::optional<export_::ExportSlots::Slot> slot;
        if (!co_await take_turn(slots, tasks, slot))
            co_return;
        co_await std::move(job);
    } catch (...) {
        export_::send(sender, export_::ErrorEvent{export_::exception_text(std::current_exception())});
    }
}

// The job's answer once it has had a slot, or a 500 for what escaped it.
boost::asio::awaitable<service::Response> answer(std::shared_ptr<export_::ExportSlots> slots,
                                                 jobs::TaskContext tasks,
                                                 boost::asio::awaitable<package::ExportReply> job,
                                                 std::string_view panic) {
    std::optional<package::ExportReply> result;
    try {
        std::optional<export_::ExportSlots::Slot> slot;
        if (!co_await take_turn(slots, tasks, slot))
            co_return service::text_response(503, "the export was stopped before its turn came");
        result = co_await std::move(job);
    } catch (...) {
        // The prefix tells the exports apart in the answer: a PDF job that throws "x" is reported
        // as "PDF task panicked: " followed by the text made from that exception.
        result =
            package::failure(fmt::format("{}{}", panic, export_::exception_text(std::current_exception())));
    }
    co_return reply(*result);
}

// The 422 answer of a target resolution over the picture limit, checked before the job starts.
std::optional<service::Response> target_rejection(std::uint32_t width, std::uint32_t height) {
    // A zero in either dimension skips the check, so 0 by 1080 passes here whatever the limit is.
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
                    // The setting is copied under the lock each time the callback runs, so a job
                    // sees the value of that moment and not the one at the time of the request.
                    std::lock_guard lock(config->mutex);
                    return config->value.prologue;
                },
            .document =
                [state] {
                    auto [animation, document] = service::get_document(state);
                    // The text without a copy, kept alive by its document.
                    std::shared_ptr<const std::string> text =
                        document ? std::shared_ptr<const std::string>(document, &document->text) : nullptr;
                    return LiveDocument{std::move(animation), std::move(text)};
                },
            .helper_program = state.helper_program,
            .helper_budget = state.export_helper_budget};
}

boost::asio::awaitable<service::Response>
package::export_player_handler(service::AppState state, service::Request request, jobs::TaskContext tasks) {
    auto body = read_body(request, read_export_player_params);
    if (auto* refused = std::get_if<service::Response>(&body))
        co_return std::move(*refused);
    // An Asio coroutine starts suspended, so the job's body does not run when it is made here but
    // once `answer` awaits it, after its turn has come.
    auto job = export_player(tasks, export_state(state), std::get<ExportPlayerParams>(std::move(body)));
    auto answering = answer(state.export_slots, tasks, std::move(job), "Package task panicked: ");
    co_return co_await std::move(answering);
}

boost::asio::awaitable<service::Response>
pdf_export::export_pdf_handler(service::AppState state, service::Request request, jobs::TaskContext tasks) {
    auto body = read_body(request, read_export_pdf_params);
    if (auto* refused = std::get_if<service::Response>(&body))
        co_return std::move(*refused);
    auto job = export_pdf(tasks, package::export_state(state), std::get<ExportPdfParams>(std::move(body)));
    auto answering = answer(state.export_slots, tasks, std::move(job), "PDF task panicked: ");
    co_return co_await std::move(answering);
}

namespace {

// Starts `job` detached with the sending end of a new channel and gives the receiving end.
template <class Job>
export_::StartedStream start_job(const service::AppState& state, const jobs::TaskContext& tasks, Job job) {
    auto channel = export_::event_channel();
    // The stream ends when the job's frame lets go of its senders.
    auto task = job(export_::EventSender(channel.sender));
    boost::asio::co_spawn(tasks.runtime->worker_pool(),
                          guarded(state.export_slots, tasks, std::move(task), std::move(channel.sender)),
                          boost::asio::detached);
    return {std::move(channel.receiver), tasks.scope};
}

} // namespace

struct export_::ExportSlots::Waiter {
    // Carries the answer once: true for a slot handed over, false for a stop.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> answer;
};

export_::ExportSlots::Slot::~Slot() {
    if (slots_)
        slots_->release();
}

// A slot handed to a waiter leaves free_ as it was. With two slots taken and one waiter, the first
// release passes its slot on and free_ stays 0; the next finds the queue empty and raises free_ to
// 1.
void export_::ExportSlots::release() {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
        const auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        // A waiter already stopped takes nothing: the slot goes to the next one.
        if (waiter->answer.try_send(boost::system::error_code{}, true))
            return;
    }
    ++free_;
}

boost::asio::awaitable<std::optional<export_::ExportSlots::Slot>>
export_::ExportSlots::acquire(jobs::JobScope& scope) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        // The lock covers only this block, as a mutex must not be held across the co_await below:
        // the coroutine may resume on another thread.
        std::lock_guard lock(mutex_);
        // Newcomers do not pass those already queued, so slots are given out in order of arrival.
        if (free_ > 0 && waiters_.empty()) {
            --free_;
            co_return Slot(shared_from_this());
        }
        // The capacity of 1 lets an answer sent before async_receive begins wait in the channel
        // instead of being lost.
        waiter = std::make_shared<Waiter>(Waiter{{executor, 1}});
        waiters_.push_back(waiter);
    }
    // The callback holds the waiter weakly, so the scope does not keep it alive, and it takes no
    // lock of this class.
    const auto key = scope.add_child([weak = std::weak_ptr<Waiter>(waiter)] {
        if (auto stopped = weak.lock())
            stopped->answer.try_send(boost::system::error_code{}, false);
    });
    // Without a key no callback is registered to report a stop, so the waiter answers itself and
    // the receive below ends at once.
    if (!key)
        waiter->answer.try_send(boost::system::error_code{}, false);
    // as_tuple delivers a channel error as a value, not an exception, so the callback is still
    // removed from the scope afterwards.
    auto [error, granted] =
        co_await waiter->answer.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (key)
        scope.remove_child(*key);
    // The releasing side has already taken the waiter off the queue and left free_ alone, so the
    // new Slot takes over that count as it is.
    if (!error && granted)
        co_return Slot(shared_from_this());
    std::lock_guard lock(mutex_);
    // The waiter may already have been popped by release(), in which case this erases nothing.
    std::erase(waiters_, waiter);
    co_return std::nullopt;
}

export_::StreamStart export_::export_handler(const service::AppState& state, const service::Request& request,
                                             jobs::TaskContext tasks) {
    auto body = read_body(request, read_export_params);
    if (auto* refused = std::get_if<service::Response>(&body))
        return std::move(*refused);
    // The size is checked while a plain response can still be returned, before a channel or a job
    // exists.
    if (auto refused =
            target_rejection(std::get<ExportParams>(body).width, std::get<ExportParams>(body).height))
        return std::move(*refused);
    const package::ExportState export_state = package::export_state(state);
    // start_job calls this lambda before it returns, so capturing the locals by reference is
    // enough; the job it makes can outlast this handler.
    return start_job(state, tasks, [&](EventSender sender) {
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
    // `params` refers into `body`, which stays in place until the job has been made from it.
    if (auto refused = target_rejection(params.width, params.height))
        return std::move(*refused);
    const package::ExportState export_state = package::export_state(state);
    return start_job(state, tasks, [&](EventSender sender) {
        return do_export_seq_video(tasks, export_state, std::get<ExportSeqVideoParams>(body),
                                   std::move(sender));
    });
}

} // namespace server
