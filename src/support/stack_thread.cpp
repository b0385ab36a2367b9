#include "support/stack_thread.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <pthread.h>

#include "support/interrupt.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/watchdog.hpp"

namespace support {

namespace {

// A thread with a stack of its own size that runs the work of one calling thread, one piece at a time.
// It lives as long as the calling thread, so that what the work keeps per thread (a text layout engine
// with its fonts) outlives one piece of work; the calling thread's exit stops and joins it.
class StackThread {
public:
    explicit StackThread(std::size_t stack_bytes) : stack_bytes_(stack_bytes) {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0)
            return;
        started_ = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                   pthread_create(&thread_, &attributes, &StackThread::main, this) == 0;
        pthread_attr_destroy(&attributes);
    }
    ~StackThread() {
        if (!started_)
            return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        pthread_join(thread_, nullptr);
    }
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;

    bool started() const { return started_; }
    std::size_t stack_bytes() const { return stack_bytes_; }

    // Runs `work` there and waits for it; its exception is thrown again here.
    void run(const std::function<void()>& work, std::string spans) {
        std::unique_lock lock(mutex_);
        work_ = &work;
        spans_ = std::move(spans);
        failure_ = nullptr;
        wake_.notify_all();
        done_.wait(lock, [&] { return work_ == nullptr; });
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    static void* main(void* self) {
        static_cast<StackThread*>(self)->serve();
        return nullptr;
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return work_ != nullptr || stopping_; });
            if (stopping_)
                return;
            log::detail::span_prefix() = std::move(spans_);
            lock.unlock();
            try {
                (*work_)();
            } catch (...) {
                failure_ = std::current_exception();
            }
            log::detail::span_prefix().clear();
            lock.lock();
            work_ = nullptr;
            done_.notify_all();
        }
    }

    std::size_t stack_bytes_;
    pthread_t thread_{};
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void()>* work_ = nullptr;
    std::string spans_;
    std::exception_ptr failure_;
    bool stopping_ = false;
};

} // namespace

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    thread_local std::unique_ptr<StackThread> companion;
    if (!companion || !companion->started() || companion->stack_bytes() != stack_bytes)
        companion = std::make_unique<StackThread>(stack_bytes);
    if (!companion->started()) {
        companion.reset();
        return false;
    }
    // The work counts its memory in the caller's scope and its processor time to the caller's deadline, and
    // stops on the caller's stop flag.
    const std::atomic<bool>* stop = StopScope::current();
    auto account = memory_budget_detail::current_account();
    const std::uint64_t deadline = Deadline::current();
    companion->run(
        [&] {
            const StopScope stopped_by(stop);
            std::optional<memory_budget_detail::AccountSwitch> in_scope;
            if (account)
                in_scope.emplace(std::move(account));
            const DeadlineHelper helping(deadline);
            work();
        },
        log::detail::span_prefix());
    return true;
}

} // namespace support
