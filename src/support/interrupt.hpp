#pragma once
// SIGINT, SIGTERM and SIGHUP noted instead of ending the process, for the stretch of work that must clean up
// after itself (a half-extracted temporary directory): the work polls the flag, stops at its next check and
// returns an error, and its owners remove what they made on the way out.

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

} // namespace support
