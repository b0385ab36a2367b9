/*
 * Keeps one atomic signal number, starting at 0, where the latest end_by_signal call wins.
 */
#include "server/jobs/exit_signal.hpp"

#include <atomic>

namespace server::jobs {

namespace {

std::atomic<int> asked_signal{0};

} // namespace

void end_by_signal(int signal) {
    asked_signal.store(signal);
}

int ending_signal() {
    return asked_signal.load();
}

} // namespace server::jobs
