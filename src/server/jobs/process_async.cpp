#include "server/jobs/process_async.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/jobs/async.hpp"
#include "server/jobs/job_scope.hpp"
#include "server/jobs/net.hpp"
#include "server/jobs/pidfd.hpp"
#include "support/files.hpp"

namespace server::jobs {

namespace {

constexpr std::size_t read_chunk_size = 64 * 1024;
// After the grace period a pipe is read for no more than the most a pipe can hold, even if a process that
// escaped the child's group keeps writing to it.
constexpr int chunks_after_grace = 16;

std::optional<std::string> take_line(LineSplitter& lines) {
    auto line = lines.next();
    return line ? std::optional<std::string>(std::string(*line)) : std::nullopt;
}

// A sink that fails (out of memory, say) takes no more lines; its pipe is still drained.
asio::awaitable<bool> hand_over(const LineSink& sink, std::string line) {
    try {
        auto handed = sink(std::move(line));
        co_return co_await std::move(handed);
    } catch (const std::exception&) {
        co_return false;
    }
}

} // namespace

AsyncChild::AsyncChild(const asio::any_io_executor& executor, ChildHandles handles, AsyncOptions options)
    : strand_(asio::make_strand(executor)), pid_(handles.pid), own_group_(handles.own_group),
      process_(strand_, handles.pidfd.release()),
      grace_(strand_), pipes_{asio::posix::stream_descriptor(strand_),
                              asio::posix::stream_descriptor(strand_)},
      options_(std::move(options)), done_(strand_, 1) {
    if (handles.stdout_pipe)
        pipes_[0].assign(handles.stdout_pipe.release());
    if (handles.stderr_pipe)
        pipes_[1].assign(handles.stderr_pipe.release());
}

AsyncChild::~AsyncChild() {
    leave_scope();
    if (!reaped_) {
        // Waiting failed before the child ended: it must not stay a zombie.
        kill_child(process_.native_handle(), pid_, own_group_);
        (void)collect(process_.native_handle(), pid_, own_group_, true);
    }
}

support::Result<std::shared_ptr<AsyncChild>> AsyncChild::start(const asio::any_io_executor& executor,
                                                               const Command& command, AsyncOptions options) {
    Child child = PW_TRY(Child::spawn(command));
    return adopt(executor, std::move(child), std::move(options));
}

asio::awaitable<support::Result<std::shared_ptr<AsyncChild>>>
AsyncChild::launch(asio::any_io_executor executor, const Command& command, AsyncOptions options) {
    asio::thread_pool* pool = options.scope ? options.scope->spawn_pool() : nullptr;
    if (!pool)
        co_return start(executor, command, std::move(options));
    // (A lambda that captures by reference: GCC 12 destroys other temporaries of a co_await twice.)
    auto child = co_await on_pool(*pool, [&] { return Child::spawn(command); });
    if (!child)
        co_return std::unexpected(std::move(child).error());
    co_return adopt(executor, std::move(*child), std::move(options));
}

std::shared_ptr<AsyncChild> AsyncChild::adopt(const asio::any_io_executor& executor, Child child,
                                              AsyncOptions options) {
    std::shared_ptr<AsyncChild> self(
        new AsyncChild(executor, std::move(child).release(), std::move(options)));
    if (JobScope* scope = self->options_.scope) {
        self->scope_key_ = scope->add_child([weak = std::weak_ptr<AsyncChild>(self)] {
            if (auto child = weak.lock())
                child->stop();
        });
        if (!self->scope_key_)
            self->stop();
    }
    // Everything else happens on the strand, after any stop already asked for.
    asio::post(self->strand_, [self] { self->begin(); });
    return self;
}

void AsyncChild::begin() {
    auto self = shared_from_this();
    // A child stopped before this point is not read at all: its lines would be dropped anyway.
    const bool read = !stopped_;
    for (int index = 0; index < 2; ++index)
        reading_ += read && pipes_[index].is_open() ? 1 : 0;
    running_ = 1 + reading_;
    // The parts finish on the strand; an exception (a cancelled reader's next wait throws) ends a part too.
    asio::co_spawn(strand_, await_exit(self), [self](std::exception_ptr) { self->part_done(); });
    for (int index = 0; index < 2 && read; ++index) {
        if (!pipes_[index].is_open())
            continue;
        asio::co_spawn(strand_, read_stream(self, index),
                       asio::bind_cancellation_slot(cancel_[index].slot(), [self](std::exception_ptr) {
                           if (--self->reading_ == 0)
                               self->grace_.cancel();
                           self->part_done();
                       }));
    }
}

void AsyncChild::part_done() {
    if (--running_ != 0)
        return;
    finished_ = true;
    done_.try_send(boost::system::error_code{});
}

asio::awaitable<void> AsyncChild::await_exit(std::shared_ptr<AsyncChild> self) {
    const int pidfd = self->process_.native_handle();
    for (;;) {
        auto [error] = co_await self->process_.async_wait(asio::posix::descriptor_base::wait_read,
                                                          asio::as_tuple(asio::use_awaitable));
        if (error) {
            self->failure_ = support::Error(error.message());
            break;
        }
        auto status = collect(pidfd, self->pid_, self->own_group_, false);
        if (!status) {
            self->failure_ = std::move(status).error();
            break;
        }
        if (!*status)
            continue; // woken before the child could be collected
        self->result_.status = **status;
        self->reaped_ = true;
        break;
    }
    self->leave_scope();
    if (self->reaped_ && self->reading_ > 0 && !self->stopped_) {
        // Whatever the child left in its pipes is read; a process that inherited them may keep them open
        // only this long.
        self->grace_.expires_after(pipe_grace);
        auto [cancelled] = co_await self->grace_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!cancelled && self->reading_ > 0) {
            self->grace_over_ = true;
            for (auto& pipe : self->pipes_) {
                boost::system::error_code ignored;
                pipe.cancel(ignored);
            }
        }
    }
}

asio::awaitable<void> AsyncChild::read_stream(std::shared_ptr<AsyncChild> self, int index) {
    auto& pipe = self->pipes_[index];
    const LineSink& sink = index == 0 ? self->options_.on_stdout_line : self->options_.on_stderr_line;
    const bool capture = index == 0 ? self->options_.capture_stdout : self->options_.capture_stderr;
    std::string& captured = index == 0 ? self->result_.stdout_bytes : self->result_.stderr_bytes;
    bool forwarding = static_cast<bool>(sink);
    LineSplitter lines;
    auto buffer = std::make_unique_for_overwrite<char[]>(read_chunk_size);
    int chunks_left = chunks_after_grace;
    for (;;) {
        boost::system::error_code error;
        std::size_t n = 0;
        if (self->grace_over_) {
            // After the grace period: only what the pipe holds now.
            if (chunks_left-- == 0)
                break;
            pipe.non_blocking(true, error);
            if (!error)
                n = pipe.read_some(asio::buffer(buffer.get(), read_chunk_size), error);
        } else {
            std::tie(error, n) = co_await pipe.async_read_some(asio::buffer(buffer.get(), read_chunk_size),
                                                               asio::as_tuple(asio::use_awaitable));
            if (error == asio::error::operation_aborted && self->grace_over_ && !self->stopped_)
                continue;
        }
        if (error)
            break; // the end of the stream; a read error ends it the same way
        const std::string_view chunk(buffer.get(), n);
        if (capture) {
            captured.append(chunk);
            // Trimmed now and then, so that keeping the tail costs no more than twice its size.
            if (captured.size() > 2 * max_capture_bytes)
                captured.erase(0, captured.size() - max_capture_bytes);
        }
        if (!forwarding)
            continue;
        std::optional<std::string> line;
        try {
            lines.feed(chunk);
            line = take_line(lines);
        } catch (const std::exception&) {
            // Out of memory: no more lines, but the pipe is still drained so the child never blocks.
            forwarding = false;
        }
        while (forwarding && line) {
            // Named before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
            auto handed = hand_over(sink, std::move(*line));
            forwarding = co_await std::move(handed);
            try {
                line = forwarding ? take_line(lines) : std::nullopt;
            } catch (const std::exception&) {
                forwarding = false;
            }
        }
    }
    if (capture && captured.size() > max_capture_bytes)
        captured.erase(0, captured.size() - max_capture_bytes);
    if (forwarding) {
        if (auto last = lines.finish()) {
            auto handed = hand_over(sink, std::move(*last));
            co_await std::move(handed);
        }
    }
    pipe.close();
}

asio::awaitable<support::Result<Completion>> AsyncChild::wait() {
    auto self = shared_from_this();
    auto [error] = co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return support::fail(error.message());
    if (failure_)
        co_return std::unexpected(*failure_);
    Completion completion = std::move(result_);
    completion.stopped = killed_;
    co_return completion;
}

void AsyncChild::stop() {
    asio::post(strand_, [self = shared_from_this()] { self->stop_now(); });
}

void AsyncChild::stop_now() {
    // Before begin (a stopping scope), running_ is 0 and the child is killed all the same.
    if (stopped_ || finished_)
        return;
    stopped_ = true;
    // A child that had ended already keeps its exit status: only its unread output is dropped.
    if (!reaped_) {
        kill_child(process_.native_handle(), pid_, own_group_);
        killed_ = true;
    }
    grace_.cancel();
    for (auto& cancel : cancel_)
        cancel.emit(asio::cancellation_type::terminal);
}

void AsyncChild::leave_scope() {
    if (scope_key_ && options_.scope)
        options_.scope->remove_child(*scope_key_);
    scope_key_.reset();
}

asio::awaitable<support::Result<Completion>> async_run(Command command, AsyncOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto launching = AsyncChild::launch(executor, command, std::move(options));
    auto child = co_await std::move(launching);
    if (!child)
        co_return std::unexpected(std::move(child).error());
    auto waiting = (*child)->wait();
    co_return co_await std::move(waiting);
}

} // namespace server::jobs
