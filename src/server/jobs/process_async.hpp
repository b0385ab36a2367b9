#pragma once
// Child processes awaited on the editor service's event loop: the process descriptor and both output pipes
// are Asio stream descriptors, so a running child holds no thread however long it runs, and a stop is
// acted on at once whatever its pipes are doing. Includes Asio: only for the files of the service's tasks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "server/jobs/process.hpp"

namespace server::jobs {

class JobScope;

// Takes one complete line of a piped stream (cut as LineHandler says). It may wait: the stream is not read
// meanwhile, so a child whose lines are not taken waits on its full pipe. Returning false stops handing
// over lines; the rest of the stream is still read and dropped, so the child never blocks on it.
using LineSink = std::function<boost::asio::awaitable<bool>(std::string line)>;

// How long a child's pipes are still read once it has ended: whatever it left in them is taken, but a
// process that inherited them cannot hold the wait open.
inline constexpr std::chrono::milliseconds pipe_grace{1500};
// The most a capture keeps: the last bytes of the stream.
inline constexpr std::size_t max_capture_bytes = 64 * 1024;

struct AsyncOptions {
    LineSink on_stdout_line{};
    LineSink on_stderr_line{};
    bool capture_stdout = false; // keep the stream's last max_capture_bytes in Completion::stdout_bytes
    bool capture_stderr = false;
    // When set, stopping the scope stops the child (and a stopping scope stops it at once).
    JobScope* scope = nullptr;
};

class AsyncChild : public std::enable_shared_from_this<AsyncChild> {
public:
    // Starts the command (Child::spawn) and begins reading its pipes and awaiting its end on a strand of
    // `executor`. The error is Child::spawn's.
    static support::Result<std::shared_ptr<AsyncChild>> start(const boost::asio::any_io_executor& executor,
                                                              const Command& command, AsyncOptions options);
    // start, with the process made on the scope's spawn pool when it has one (JobScope::spawn_pool), so
    // that the event loop goes on meanwhile.
    static boost::asio::awaitable<support::Result<std::shared_ptr<AsyncChild>>>
    launch(boost::asio::any_io_executor executor, const Command& command, AsyncOptions options);

    AsyncChild(const AsyncChild&) = delete;
    AsyncChild& operator=(const AsyncChild&) = delete;
    ~AsyncChild();

    pid_t pid() const { return pid_; }

    // Completes once the child has ended and both pipes have reached their end or, pipe_grace after its end,
    // have been read as far as they hold data; after stop(), once the child has been reaped. A child that
    // leads its own group has the group killed as it is reaped. Call once. The error (system message) means
    // waiting itself failed.
    boost::asio::awaitable<support::Result<Completion>> wait();

    // Kills the child (SIGKILL) unless it has ended, and stops reading its pipes: lines not yet handed over
    // are dropped, a sink that is waiting is cancelled. Completion::stopped tells whether the child was
    // killed by it (a child that had ended keeps its status). Safe from any thread; later calls do nothing.
    void stop();

private:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    AsyncChild(const boost::asio::any_io_executor& executor, ChildHandles handles, AsyncOptions options);
    static std::shared_ptr<AsyncChild> adopt(const boost::asio::any_io_executor& executor, Child child,
                                             AsyncOptions options);

    static boost::asio::awaitable<void> await_exit(std::shared_ptr<AsyncChild> self);
    static boost::asio::awaitable<void> read_stream(std::shared_ptr<AsyncChild> self, int index);
    void begin();
    void part_done();
    void stop_now();
    void leave_scope();

    // Everything below is touched on the strand only, until `done_` says the parts have ended.
    Strand strand_;
    pid_t pid_;
    bool own_group_;
    boost::asio::posix::stream_descriptor process_;
    boost::asio::steady_timer grace_;
    boost::asio::posix::stream_descriptor pipes_[2]; // standard output, standard error
    AsyncOptions options_;
    std::optional<std::uint64_t> scope_key_;
    boost::asio::cancellation_signal cancel_[2];
    int running_ = 0;
    int reading_ = 0;
    bool grace_over_ = false; // pipes are read only as far as they hold data
    bool finished_ = false;
    bool stopped_ = false;
    bool killed_ = false; // stopped before it had ended
    bool reaped_ = false;
    Completion result_;
    std::optional<support::Error> failure_;
    Done done_;
};

// AsyncChild::start, then wait, on the calling task's executor.
boost::asio::awaitable<support::Result<Completion>> async_run(Command command, AsyncOptions options);

} // namespace server::jobs
