/*
 * Runs one thread that sleeps in poll on a pipe and ends the process when a signal goes unanswered
 * or a recorded stretch of work passes its limits. Deadline and DeadlineHelper enter and remove
 * work in the shared Armed record under its mutex, and the thread reads the workers' processor
 * clocks from outside, so stuck work need not cooperate. Watchdog::start has to come before arm,
 * which does nothing without a running watchdog, and a Deadline made before arming stays
 * uncounted.
 */
#include "support/watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/exit_cleanup.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// How often armed limits are looked at: a frame past its limit ends within this much more.
constexpr std::chrono::milliseconds check_interval{50};

// Bytes that tell the thread to stop, and to look at the limits just armed; signals are written as their
// numbers, which are neither.
constexpr unsigned char stop_byte = 0;
constexpr unsigned char wake_byte = 255;

std::chrono::nanoseconds clock_reading(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0)
        return {};
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A thread's processor-time clock and its reading when it began to count for a piece of work.
struct ThreadClock {
    // Another thread may read this clock, which is how a stuck thread is measured. The id is good
    // while its thread lives, so the entry must leave the record before the thread ends.
    clockid_t clock;
    std::chrono::nanoseconds start;

    static std::optional<ThreadClock> of_this_thread() {
        clockid_t clock;
        if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0)
            return std::nullopt;
        return ThreadClock{clock, clock_reading(clock)};
    }
    std::chrono::nanoseconds used() const { return clock_reading(clock) - start; }
};

struct Work {
    ThreadClock own;                              // the working thread's
    std::map<std::uint64_t, ThreadClock> helpers; // threads working on its behalf now, by DeadlineHelper
    std::chrono::nanoseconds carried;             // used before, elsewhere, or by helpers that are done
    std::chrono::nanoseconds allowed;             // processor time beyond the armed limit
    Clock::time_point started;
    std::string what;
    std::optional<std::uint64_t> number;

    std::string name() const { return number ? fmt::format("{} {}", what, *number) : what; }
    // Call with Armed::mutex held once the work is recorded, since helpers come and go. With 2 s
    // of its own, 1 s carried and a running helper at 0.5 s, the work has used 3.5 s.
    std::chrono::nanoseconds processor_time() const {
        std::chrono::nanoseconds total = own.used() + carried;
        for (const auto& [key, helper] : helpers)
            total += helper.used();
        return total;
    }
};

// The calling thread's innermost deadline (0: none), for work it hands to another thread.
thread_local std::uint64_t current_deadline = 0;

// What the deadlines share with the watchdog's thread.
struct Armed {
    std::atomic<bool> on{false};
    std::atomic<bool> watched{false}; // a watchdog is running
    int notify = -1;                  // its pipe, while it runs
    // Guarded by `mutex`, as are the members below it.
    WatchLimits limits{};
    std::mutex mutex;
    // Shared by deadlines and helpers, and raised before use, so that 0 can mean "none".
    std::uint64_t next_key = 0;
    std::map<std::uint64_t, Work> works;
};

Armed& armed() {
    // Never destroyed: deadlines may end on threads that outlive static destruction's start.
    static Armed* state = new Armed;
    return *state;
}

std::string seconds_text(std::chrono::milliseconds limit) {
    return fmt::format("{:.3g} s", static_cast<double>(limit.count()) / 1000.0);
}

// Buffered output (log lines) goes out unless a stuck thread holds the stream.
void flush_stdout() {
    if (::ftrylockfile(stdout) == 0) {
        std::fflush(stdout);
        ::funlockfile(stdout);
    }
}

// Cleanup comes first because nothing runs after _exit, which skips static destructors and exit
// handlers that could wait for the stuck thread. The line is built whole before it is written, so
// its parts are not written separately.
[[noreturn]] void end_with_error(const std::string& message) {
    run_exit_cleanup();
    flush_stdout();
    const std::string line = "error: " + message + "\n";
    (void)write_all(STDERR_FILENO, line);
    ::_exit(1);
}

// Ends the process by the signal itself, so that the parent sees that signal as the cause. The
// default action has to be restored before the raise, or the installed handler would take the
// signal again; the exit status is for a raise that returns.
[[noreturn]] void end_by_signal(int signal) {
    run_exit_cleanup();
    flush_stdout();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    // raise sends the signal to the calling thread, so unblocking it in this thread is enough.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// The process's resident memory in bytes, read from /proc/self/statm (`fd`); 0 when it cannot be read.
std::uint64_t resident_bytes(int fd) {
    char text[128];
    // Reading at offset 0 gets fresh figures each time without moving a file position, so one
    // descriptor serves every check.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    const char* end = text + n;
    // The second field is the resident size in pages: "5000 1200 …" gives 1200, which is 4,915,200
    // bytes with 4096-byte pages.
    const char* second = std::find(static_cast<const char*>(text), end, ' ');
    std::uint64_t pages = 0;
    if (second == end || std::from_chars(second + 1, end, pages).ec != std::errc())
        return 0;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The first stretch of work past its limit, as the error's message; none while all are within.
std::optional<std::string> passed_limit(Armed& state, int statm) {
    // Held for the whole check, so no work or helper can vanish while its clock is read; deadlines
    // that start or end meanwhile wait.
    std::lock_guard lock(state.mutex);
    const WatchLimits& limits = state.limits;
    const Clock::time_point now = Clock::now();
    for (const auto& [key, work] : state.works) {
        const auto processor = work.processor_time();
        // Each work has its own limit: 10 s armed and 5 s allowed make 15 s, and the message names
        // that sum.
        const auto limit =
            std::chrono::duration_cast<std::chrono::milliseconds>(limits.processor_time + work.allowed);
        if (processor > limit) {
            return fmt::format("{} takes more than the limit of {} of processor time", work.name(),
                               seconds_text(limit));
        }
        // Neither `allowed` nor `carried` counts here: the wall-clock limit is the same for every
        // work and runs from its Deadline's construction.
        if (now - work.started > limits.wall_time)
            return fmt::format("{} takes more than the limit of {}", work.name(),
                               seconds_text(limits.wall_time));
    }
    if (limits.memory_bytes != 0 && statm >= 0 && resident_bytes(statm) > limits.memory_bytes) {
        std::string message = fmt::format("the process holds more than the limit of {} MiB of memory",
                                          limits.memory_bytes >> 20);
        std::size_t named = 0;
        for (const auto& [key, work] : state.works) {
            message += named == 0 ? " while working on " : ", ";
            // Four names at most: with five works the message ends in the fourth name, a comma and
            // the ellipsis.
            if (++named > 4) {
                message += "\u2026";
                break;
            }
            message += work.name();
        }
        return message;
    }
    return std::nullopt;
}

} // namespace

struct Watchdog::State {
    UniqueFd read_end;
    UniqueFd write_end;
    UniqueFd statm;
    std::thread thread;

    void run() {
        std::optional<Clock::time_point> grace_end;
        int answered_signal = 0;
        for (;;) {
            // -1 sleeps until a byte arrives. Armed limits cap the wait at 50 ms and a running
            // grace period at what is left of it: 400 ms left still waits 50, 30 ms left waits 30.
            int timeout = -1;
            if (grace_end) {
                // Rounded up, because a remainder under a millisecond would otherwise become 0 and
                // poll would spin until the grace ended.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*grace_end - Clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
            if (armed().on.load()) {
                const int interval = static_cast<int>(check_interval.count());
                timeout = timeout < 0 ? interval : std::min(timeout, interval);
            }
            pollfd wake{.fd = read_end.get(), .events = POLLIN, .revents = 0};
            const int ready = ::poll(&wake, 1, timeout);
            // When poll times out or fails, for instance interrupted, the checks below still run.
            if (ready > 0 && (wake.revents & POLLIN)) {
                unsigned char bytes[64];
                const ssize_t n = ::read(read_end.get(), bytes, sizeof bytes);
                for (ssize_t i = 0; i < n; ++i) {
                    if (bytes[i] == stop_byte)
                        return;
                    if (bytes[i] == wake_byte)
                        continue;
                    // Unanswered, or asked twice: now.
                    if (grace_end || !InterruptScope::live())
                        end_by_signal(bytes[i]);
                    // The first answered signal starts the grace period; any later one finds
                    // `grace_end` set and ends the process by its own number.
                    grace_end = Clock::now() + signal_grace;
                    answered_signal = bytes[i];
                }
            }
            if (grace_end && Clock::now() >= *grace_end)
                end_by_signal(answered_signal);
            // Limits hold during the grace period too, so work that is winding down can still be
            // ended by them.
            if (armed().on.load()) {
                if (auto message = passed_limit(armed(), statm.get()))
                    end_with_error(*message);
            }
        }
    }
};

Result<std::unique_ptr<Watchdog>> Watchdog::start() {
    auto state = std::make_unique<State>();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail_errno();
    state->read_end.reset(ends[0]);
    state->write_end.reset(ends[1]);
    // passed_limit skips the memory check for a negative descriptor, so a failed open does not
    // keep the watchdog from starting.
    state->statm.reset(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    try {
        // The thread keeps a raw pointer, which stays good because moving the unique_ptr leaves
        // the State where it is.
        state->thread = std::thread([raw = state.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
    // The signals are caught once a thread is there to read the pipe; a failure above therefore
    // leaves their dispositions untouched. `watched` is stored last, so that arm finds `notify`
    // set when it sees the flag.
    catch_signals_for_process(state->write_end.get());
    armed().notify = state->write_end.get();
    armed().watched.store(true);
    return std::unique_ptr<Watchdog>(new Watchdog(std::move(state)));
}

Watchdog::Watchdog(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The flags go down first, so new deadlines are no longer recorded, and the signals are given back
// while the pipe is still open. The join has to precede the end of State, whose descriptors the
// thread uses.
Watchdog::~Watchdog() {
    Armed& state = armed();
    state.on.store(false);
    state.watched.store(false);
    release_signals_for_process();
    const unsigned char stop = stop_byte;
    // The pipe is never full for long: the thread empties it.
    while (::write(state_->write_end.get(), &stop, 1) != 1 && (errno == EINTR || errno == EAGAIN))
        std::this_thread::yield();
    state_->thread.join();
}

void Watchdog::arm(const WatchLimits& limits) {
    Armed& state = armed();
    if (!state.watched.load())
        return;
    {
        std::lock_guard lock(state.mutex);
        state.limits = limits;
    }
    // Set after the limits, so a thread that sees the flag does not check against the initial
    // ones.
    state.on.store(true);
    // The thread may be asleep without a timeout.
    const unsigned char wake = wake_byte;
    (void)!::write(state.notify, &wake, 1);
}

Deadline::Deadline(std::string_view what, std::optional<std::uint64_t> number,
                   std::chrono::nanoseconds carried) {
    Armed& state = armed();
    // Relaxed is enough: the flag only decides whether to record, and the shared data is reached
    // under the mutex.
    if (!state.on.load(std::memory_order_relaxed))
        return;
    const std::optional<ThreadClock> own = ThreadClock::of_this_thread();
    if (!own)
        return;
    Work work{*own, {}, carried, {}, Clock::now(), std::string(what), number};
    std::lock_guard lock(state.mutex);
    key_ = ++state.next_key;
    state.works.emplace(key_, std::move(work));
    // Nested deadlines form a chain: with 7 made inside 5, current() gives 7 until it ends, then 5
    // again. They must therefore end innermost first, on the thread that made them. Both count the
    // processor time used meanwhile.
    outer_ = std::exchange(current_deadline, key_);
}

Deadline::~Deadline() {
    if (key_ == 0)
        return;
    current_deadline = outer_;
    Armed& state = armed();
    std::lock_guard lock(state.mutex);
    state.works.erase(key_);
}

std::uint64_t Deadline::current() {
    return current_deadline;
}

DeadlineHelper::DeadlineHelper(std::uint64_t deadline) {
    if (deadline == 0)
        return;
    const std::optional<ThreadClock> own = ThreadClock::of_this_thread();
    if (!own)
        return;
    Armed& state = armed();
    std::lock_guard lock(state.mutex);
    // The deadline may have ended before this thread got here; then `key_` stays 0 and the
    // destructor does nothing.
    const auto work = state.works.find(deadline);
    if (work == state.works.end())
        return;
    deadline_ = deadline;
    key_ = ++state.next_key;
    work->second.helpers.emplace(key_, *own);
    // Lets this thread hand part of the work on in turn: current() here gives the same deadline.
    outer_ = std::exchange(current_deadline, deadline);
}

DeadlineHelper::~DeadlineHelper() {
    if (key_ == 0)
        return;
    current_deadline = outer_;
    Armed& state = armed();
    std::lock_guard lock(state.mutex);
    const auto work = state.works.find(deadline_);
    if (work == state.works.end())
        return;
    const auto helper = work->second.helpers.find(key_);
    // The helper's time moves into `carried` under the same lock that removes it, so the work's
    // total does not drop when the helper ends.
    work->second.carried += helper->second.used();
    work->second.helpers.erase(helper);
}

// Calls add up: 5 s and then 3 s allow 8 s more.
void Deadline::allow(std::chrono::nanoseconds more) {
    if (key_ == 0)
        return;
    Armed& state = armed();
    std::lock_guard lock(state.mutex);
    if (const auto it = state.works.find(key_); it != state.works.end())
        it->second.allowed += more;
}

std::chrono::nanoseconds Deadline::spent() const {
    if (key_ == 0)
        return {};
    Armed& state = armed();
    std::lock_guard lock(state.mutex);
    const auto it = state.works.find(key_);
    if (it == state.works.end())
        return {};
    return it->second.processor_time();
}

// The division drops the remainder: 2,999,999 pixels get nothing, 7 million get 2 s, and from 45
// million on the result stays at 15 s.
std::chrono::milliseconds picture_allowance(std::uint64_t pixels) {
    constexpr std::uint64_t pixels_per_second = 3'000'000;
    constexpr std::chrono::seconds most{15};
    return std::min<std::chrono::milliseconds>(most, std::chrono::seconds(pixels / pixels_per_second));
}

} // namespace support
