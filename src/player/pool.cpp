/*
 * Each batch is published under one mutex, and then the caller and the woken workers draw its
 * indices from a shared counter until none is left.
 */
#include "player/pool.hpp"

#include <system_error>

namespace player::pool {

WorkerPool::WorkerPool(std::size_t workers) {
    // The caller works too, so one thread fewer covers the count.
    try {
        // With 4 this starts three threads; with 0 or 1 it starts none.
        for (std::size_t i = 1; i < workers; ++i)
            threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // The threads started so far share the work.
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void WorkerPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0)
        return;
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        count_ = count;
        next_ = 0;
        unfinished_ = count;
        // Workers compare this with the last value they saw, so a batch posted while one is still
        // busy is not missed.
        ++generation_;
    }
    // A lone index needs no wake-up, as the caller takes it.
    if (count > 1)
        wake_.notify_all();
    run_indices();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return unfinished_ == 0; });
    job_ = nullptr;
}

void WorkerPool::work() {
    std::uint64_t seen = 0;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return ending_ || generation_ != seen; });
            if (ending_)
                return;
            seen = generation_;
        }
        run_indices();
    }
}

// Takes indices of the current batch until none is left.
void WorkerPool::run_indices() {
    while (true) {
        const std::function<void(std::size_t)>* job;
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            if (!job_ || next_ >= count_)
                return;
            job = job_;
            index = next_++;
        }
        (*job)(index);
        std::lock_guard lock(mutex_);
        // Counts jobs that have returned, not indices taken, so the caller's wait also covers a
        // job still running on a worker.
        if (--unfinished_ == 0)
            done_.notify_all();
    }
}

} // namespace player::pool
