#pragma once
// The frame jobs' pools: threads built for one job that take list positions in turn until the list is
// done, a failure stops them or the program is interrupted, and the size of such a pool.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/interrupt.hpp"

namespace server::render {

// The frame pool's size: `requested` when positive, else the count the variable's text (null when unset)
// holds (support::parse_worker_count), else the usable processors; never more than the process's worker
// limit (support::worker_limit) nor `frames`, which may make it 0.
std::size_t frame_workers(std::uint64_t requested, const char* variable, std::size_t frames);

// What the workers of one pool share: the next list position to take, the stop mark and the first
// failure.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t count) : count_(count) {}

    // The next list position to work on; none once the list is done, a failure has stopped the pool or
    // the program was interrupted.
    std::optional<std::size_t> take() {
        if (stop_.load(std::memory_order_relaxed) ||
            support::InterruptScope::flag().load(std::memory_order_relaxed))
            return std::nullopt;
        const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
        if (index >= count_)
            return std::nullopt;
        return index;
    }
    // Reads true once a failure stops the pool: the frames in progress are no longer needed.
    const std::atomic<bool>& stop_mark() const { return stop_; }
    // Whether a failure or an interruption stops the pool.
    bool stopping() const {
        return stop_.load(std::memory_order_relaxed) ||
               support::InterruptScope::flag().load(std::memory_order_relaxed);
    }
    // Records the first failure (an error is kept only while no exception is) and stops the pool.
    void fail(support::Error e);
    void fail(std::exception_ptr e);

    struct Outcome {
        std::optional<support::Error> start_error; // no worker thread could be built
        std::exception_ptr exception;              // the first exception thrown by a worker
        std::optional<support::Error> error;       // the first failure a worker reported

        // The job's result, the first of: "interrupted by …" once the program is interrupted (whatever
        // the frames cut short reported), the pool that could not be built, the worker's exception
        // (rethrown), the worker's error; else success.
        support::Status status() &&;
    };
    // Runs `worker` on `workers` threads built for the call, the calling thread waiting for all of them.
    // Each worker takes list positions until `take` gives none; an exception it throws is recorded as its
    // failure. When a thread cannot be built, the ones started take every position between them (with a
    // warning); only a pool that starts none fails.
    static Outcome run(std::size_t count, std::size_t workers,
                       const std::function<void(WorkerPool&)>& worker);

private:
    std::size_t count_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<support::Error> error_;
    std::exception_ptr exception_;
};

// The description of a failed task, for "… task panicked: {}".
std::string exception_text(const std::exception_ptr& exception);

} // namespace server::render
