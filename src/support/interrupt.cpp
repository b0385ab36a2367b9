#include "support/interrupt.hpp"

#include <csignal>
#include <utility>

namespace support {

namespace {

// Lock-free, so the handler may store to them.
std::atomic<bool> interrupted{false};
std::atomic<int> caught_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// SIGQUIT is left alone: it is the way to stop a process that no longer answers, with a core dump of the
// state it is in.
constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[std::size(watched)];
bool installed[std::size(watched)];

thread_local const std::atomic<bool>* thread_stop = nullptr;

void note_signal(int signal) {
    caught_signal.store(signal);
    interrupted.store(true);
}

} // namespace

InterruptScope::InterruptScope() {
    interrupted.store(false);
    caught_signal.store(0);
    for (std::size_t i = 0; i < std::size(watched); ++i) {
        installed[i] = false;
        if (::sigaction(watched[i], nullptr, &previous[i]) != 0 || previous[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        installed[i] = ::sigaction(watched[i], &action, nullptr) == 0;
    }
}

InterruptScope::~InterruptScope() {
    for (std::size_t i = 0; i < std::size(watched); ++i)
        if (installed[i])
            ::sigaction(watched[i], &previous[i], nullptr);
    // What this scope caught was answered inside it; work outside any scope is never interrupted.
    interrupted.store(false);
    caught_signal.store(0);
}

const std::atomic<bool>& InterruptScope::flag() {
    return interrupted;
}

Status InterruptScope::check() {
    if (!interrupted.load())
        return {};
    const int signal = caught_signal.load();
    return fail("interrupted by {}", signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "SIGINT");
}

int InterruptScope::caught() {
    return interrupted.load() ? caught_signal.load() : 0;
}

StopScope::StopScope(const std::atomic<bool>* stop) : previous_(std::exchange(thread_stop, stop)) {}

StopScope::~StopScope() {
    thread_stop = previous_;
}

const std::atomic<bool>* StopScope::current() {
    return thread_stop;
}

bool stop_requested() {
    return interrupted.load(std::memory_order_relaxed) ||
           (thread_stop && thread_stop->load(std::memory_order_relaxed));
}

} // namespace support
