/*
 * Runs queued tasks on a fixed set of threads, with one mutex guarding the queue and every group's
 * counter and first failure. A posted task is counted in its group, run without the lock and
 * counted off afterwards; the group's owner sleeps until the count is zero. Batches are built on
 * the same groups: helpers and the caller draw indices from a shared counter.
 */
#include "support/executor.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "support/files.hpp"

namespace support {

namespace {

// Runs the work and lets go of what it holds (before its group may go); the exception it threw, if any.
std::exception_ptr run_caught(std::function<void()>& work) {
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    work = nullptr;
    return failure;
}

} // namespace

Executor::Executor(std::size_t threads) {
    try {
        // Reserved up front so that adding a thread does not reallocate. A failed start is
        // recorded, not thrown: the object counts as constructed, and its destructor joins the
        // threads that did start.
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error& e) {
        start_error_ = Error(e.code().message());
    } catch (const std::bad_alloc&) {
        start_error_ = Error(errno_text(ENOMEM));
    }
}

Executor::~Executor() {
    {
        // Set under the mutex: otherwise a thread that had just tested the condition could miss
        // the notification and sleep for good.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void Executor::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
        // Reached with an empty queue only when ending, so the remaining tasks are run before the
        // threads leave.
        if (queue_.empty())
            return;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        std::exception_ptr failure = run_caught(task.work);
        lock.lock();
        // The group still exists here, because its count includes this task until the decrement
        // below.
        TaskGroup& group = *task.group;
        if (failure && !group.failure_)
            group.failure_ = std::move(failure);
        // Notified under the lock: the group's owner cannot wake, and destroy it, before this is done.
        if (--group.unfinished_ == 0)
            group.done_.notify_all();
    }
}

void Executor::for_each_index(std::size_t count, const std::function<void(std::size_t)>& job,
                              const std::atomic<bool>* cancel) {
    if (count == 0)
        return;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto take_indices = [&] {
        for (;;) {
            if (failed.load(std::memory_order_relaxed) || (cancel && cancel->load(std::memory_order_relaxed)))
                return;
            // Each fetch_add hands out a different index, so none runs twice. Runners may push the
            // counter past `count`; such values are discarded.
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count)
                return;
            try {
                job(index);
            } catch (...) {
                failed.store(true, std::memory_order_relaxed);
                throw;
            }
        }
    };
    // Declared after the counter, flag and lambda its tasks refer to, so it is destroyed, and has
    // waited, before they go.
    TaskGroup helpers(*this);
    // The caller takes a share itself: three indices on eight threads post two helpers, and a
    // single index posts none.
    for (std::size_t i = 0, n = std::min(threads(), count - 1); i < n; ++i)
        helpers.post(take_indices);
    std::exception_ptr failure;
    try {
        take_indices();
    } catch (...) {
        failure = std::current_exception();
    }
    // The caller has taken its last index: a helper that has not started would find none.
    helpers.withdraw();
    // Waits even when the caller's own share threw, since running helpers still use this
    // function's locals. The caller's exception takes precedence over a helper's.
    try {
        helpers.wait();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

TaskGroup::~TaskGroup() {
    withdraw();
    std::unique_lock lock(executor_.mutex_);
    done_.wait(lock, [&] { return unfinished_ == 0; });
}

void TaskGroup::post(std::function<void()> task) {
    {
        std::lock_guard lock(executor_.mutex_);
        // Queued and counted under one lock, so no thread can count the task off before it was
        // counted in.
        executor_.queue_.push_back({std::move(task), this});
        ++unfinished_;
    }
    executor_.wake_.notify_one();
}

void TaskGroup::withdraw() {
    std::deque<Executor::Task> dropped; // destroyed after the lock is released
    std::lock_guard lock(executor_.mutex_);
    auto& queue = executor_.queue_;
    for (auto it = queue.begin(); it != queue.end();) {
        if (it->group == this) {
            dropped.push_back(std::move(*it));
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
    // Dropped tasks will never reach the decrement in serve, so they are taken off here; otherwise
    // wait would not return.
    unfinished_ -= dropped.size();
}

void TaskGroup::wait() {
    std::unique_lock lock(executor_.mutex_);
    // With no thread to run them, the tasks run here, in the order posted.
    while (executor_.threads_.empty() && unfinished_ > 0) {
        // Tasks of other groups are passed over and stay queued for their own owner's wait.
        auto it = std::ranges::find(executor_.queue_, this, &Executor::Task::group);
        Executor::Task task = std::move(*it);
        executor_.queue_.erase(it);
        lock.unlock();
        std::exception_ptr failure = run_caught(task.work);
        lock.lock();
        if (failure && !failure_)
            failure_ = std::move(failure);
        --unfinished_;
    }
    done_.wait(lock, [&] { return unfinished_ == 0; });
    // The exchange empties the slot, so the group can be used again without a later wait throwing
    // the same exception.
    if (failure_)
        std::rethrow_exception(std::exchange(failure_, nullptr));
}

} // namespace support
