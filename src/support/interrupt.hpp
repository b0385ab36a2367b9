#pragma once
// SIGINT, SIGTERM and SIGHUP noted instead of ending the process, for the stretch of work that must clean up
// after itself (a half-extracted temporary directory): the work polls the flag, stops at its next check and
// returns an error, and its owners remove what they made on the way out. Work that another thread may call
// off (the frames a quitting player no longer wants) is stopped the same way, through a flag of its own.
//
// In the program the signals are caught for the whole process (catch_signals_for_process), and the process's
// watchdog (support::Watchdog) hears of each: it ends the process by the signal at once when no scope is
// live to answer it, else once the work has had a moment to answer it and has not ended the process itself.

#include <atomic>

#include "support/error.hpp"

namespace support {

class InterruptScope {
public:
    // Catches SIGINT, SIGTERM and SIGHUP until destroyed; a signal that the process ignores stays ignored.
    // One scope at a time, made and destroyed on one thread.
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // True once the live scope has caught a signal (false again when it ends); set from the signal
    // handler, so any thread may poll it.
    static const std::atomic<bool>& flag();

    // "interrupted by SIGINT" (or SIGTERM, SIGHUP) once the live scope has caught a signal, else success.
    static Status check();

    // The signal the live scope caught (the last of several), else 0.
    static int caught();

    // Blocks until the live scope catches a signal (at once when it has caught one already); gives it.
    static int wait();

    // Whether a scope is live, so that a signal is answered by the work in it.
    static bool live();
};

// From now on, for the whole life of the process: SIGINT, SIGTERM and SIGHUP are caught (a signal that the
// process ignores stays ignored), each caught signal is written as one byte to `notify` (a pipe), and it is
// noted by the live scope if there is one; scopes then leave the dispositions alone. Call once, before the
// process starts other threads.
void catch_signals_for_process(int notify);

// Gives the signals back the dispositions they had before catch_signals_for_process and stops writing to
// its pipe.
void release_signals_for_process();

// Makes `stop` the calling thread's stop flag while it lives (null: none), for work that another thread may
// call off; work that the thread hands to its deep-stack companion (run_with_stack) carries the flag along.
class StopScope {
public:
    explicit StopScope(const std::atomic<bool>* stop);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

    // The calling thread's flag, or null.
    static const std::atomic<bool>* current();

private:
    const std::atomic<bool>* previous_;
};

// True once the live InterruptScope has caught a signal or the calling thread's stop flag is set: work
// checks it as often as it checks for an interrupt (drawing, at every node).
bool stop_requested();

} // namespace support
