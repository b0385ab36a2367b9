#pragma once
// SIGINT, SIGTERM and SIGHUP noted instead of ending the process, for the stretch of work that must clean up
// after itself (a half-extracted temporary directory): the work polls the flag, stops at its next check and
// returns an error, and its owners remove what they made on the way out. Work that another thread may call
// off (the frames a quitting player no longer wants) is stopped the same way, through a flag of its own.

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
};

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
