#include "support/interrupt.hpp"

#include <cerrno>
#include <csignal>
#include <utility>

#include <semaphore.h>
#include <unistd.h>

namespace support {

namespace {

// Lock-free, so the handler may store to them.
std::atomic<bool> interrupted{false};
std::atomic<int> caught_signal{0};
std::atomic<bool> scope_live{false};
std::atomic<bool> process_wide{false};
std::atomic<int> notify_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Posted by the handler for the live scope's waiter (sem_post may be called from a handler).
struct Posted {
    sem_t semaphore;
    Posted() { ::sem_init(&semaphore, 0, 0); }
} posted;

// SIGQUIT is left alone: it is the way to stop a process that no longer answers, with a core dump of the
// state it is in.
constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[std::size(watched)];
bool installed[std::size(watched)];

thread_local const std::atomic<bool>* thread_stop = nullptr;

void note_signal(int signal) {
    const int saved_errno = errno;
    caught_signal.store(signal);
    if (scope_live.load()) {
        interrupted.store(true);
        ::sem_post(&posted.semaphore);
    }
    if (const int fd = notify_fd.load(); fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

// Catches the watched signals that are not ignored; `installed` tells which.
void install_handlers() {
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

void restore_handlers() {
    for (std::size_t i = 0; i < std::size(watched); ++i) {
        if (installed[i])
            ::sigaction(watched[i], &previous[i], nullptr);
        installed[i] = false;
    }
}

} // namespace

void catch_signals_for_process(int notify) {
    notify_fd.store(notify);
    process_wide.store(true);
    install_handlers();
}

void release_signals_for_process() {
    restore_handlers();
    process_wide.store(false);
    notify_fd.store(-1);
}

InterruptScope::InterruptScope() {
    interrupted.store(false);
    caught_signal.store(0);
    while (::sem_trywait(&posted.semaphore) == 0) {
    }
    scope_live.store(true);
    if (!process_wide.load())
        install_handlers();
}

InterruptScope::~InterruptScope() {
    if (!process_wide.load())
        restore_handlers();
    scope_live.store(false);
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

int InterruptScope::wait() {
    while (!interrupted.load()) {
        if (::sem_wait(&posted.semaphore) != 0 && errno != EINTR)
            break;
    }
    return caught();
}

bool InterruptScope::live() {
    return scope_live.load();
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
