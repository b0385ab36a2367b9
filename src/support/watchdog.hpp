#pragma once
// The process's watchdog: one thread that ends the process from outside work that may never return (a thread
// inside a library call cannot be stopped), removing the process's temporary files first
// (support::run_exit_cleanup).
//
// - Signals: SIGINT, SIGTERM and SIGHUP are caught for the whole process. One that no
//   support::InterruptScope is live to answer ends the process by that signal at once; one that a scope
//   answers leaves the work `signal_grace` to end the process itself, after which (or at a second signal)
//   the process is ended by the signal all the same.
// - Limits, once armed (the render commands arm them): a stretch of work (a support::Deadline: a frame, a
//   font load) that uses more processor time of its thread than the limit, or lasts longer than the
//   wall-clock limit, ends the process with status 1 and one line on standard error naming the work and
//   the limit; so does the process's resident memory passing its limit, naming the work in progress.
//   Processor time is what the limit counts, so that a busy machine or more workers than processors do not
//   fail a frame that would pass alone; the wall-clock limit, far larger, catches work that waits without
//   working.
//
// Unarmed (the editor service and the player draw in their own process), deadlines cost one atomic load
// and end nothing; a process that runs one stretch of hostile work on its own can arm them and be ended
// in its place.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "support/error.hpp"

namespace support {

struct WatchLimits {
    std::chrono::milliseconds processor_time; // of the thread, per stretch of work
    std::chrono::milliseconds wall_time;      // per stretch of work
    std::uint64_t memory_bytes = 0;           // resident memory of the whole process; 0: no limit
};

// How long a signal answered by a live scope leaves the work to end the process itself.
inline constexpr std::chrono::milliseconds signal_grace{1000};

class Watchdog {
public:
    // Starts the thread and catches the signals for the process (support::catch_signals_for_process). One
    // watchdog per process, started on the main thread before any other thread. The error's message is
    // the system's.
    static Result<std::unique_ptr<Watchdog>> start();

    // Stops and joins the thread and gives the signals back their earlier dispositions.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // From now on the live watchdog holds every deadline and the memory to `limits`; without a live
    // watchdog, nothing.
    static void arm(const WatchLimits& limits);

    struct State;

private:
    explicit Watchdog(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The processor time drawing a picture of `pixels` may use beyond the limit: 1 s for every full 3 million
// pixels, at most 15 s (an 8K frame, 33 million pixels, gets 16 s in all; a full-frame SVG drawn with a blur
// over 500 curves, 2,000 stroked shapes, a photograph and 20 paragraphs take 7 s of it as a PNG, 11 s as a
// PDF page).
std::chrono::milliseconds picture_allowance(std::uint64_t pixels);

// A stretch of work on the calling thread, under the armed limits while it lasts.
class Deadline {
public:
    // Work called `what` and `number` (an error says "frame 3 takes more than …"), which has already used
    // `carried` processor time on another thread (a page's scene built before the page is drawn).
    explicit Deadline(std::string_view what, std::optional<std::uint64_t> number = std::nullopt,
                      std::chrono::nanoseconds carried = {});
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Lets this work use `more` processor time than the armed limit (work known to be large once it has
    // started: a large picture to draw, see picture_allowance).
    void allow(std::chrono::nanoseconds more);

    // Processor time used so far, `carried` and helpers included; 0 when the limits are not armed.
    std::chrono::nanoseconds spent() const;

    // The calling thread's innermost deadline, for a DeadlineHelper on a thread that works on its behalf;
    // 0 when there is none.
    static std::uint64_t current();

private:
    std::uint64_t key_ = 0;   // 0 when unarmed
    std::uint64_t outer_ = 0; // the thread's deadline before this one
};

// Counts the calling thread's processor time to a deadline of another thread (Deadline::current() there),
// which waits while this thread does part of its work (a deeper stack for evaluation), until destroyed.
// Nothing for deadline 0 or one that has ended.
class DeadlineHelper {
public:
    explicit DeadlineHelper(std::uint64_t deadline);
    ~DeadlineHelper();
    DeadlineHelper(const DeadlineHelper&) = delete;
    DeadlineHelper& operator=(const DeadlineHelper&) = delete;

private:
    std::uint64_t deadline_ = 0;
    std::uint64_t key_ = 0; // 0 when counting nothing
    std::uint64_t outer_ = 0;
};

} // namespace support
