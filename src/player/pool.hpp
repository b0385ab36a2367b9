#pragma once
// The cache thread's data-parallel pool: a fixed set of worker threads that run the indices of one batch
// at a time. Its owner destroys it before the player returns; the destructor ends and joins every worker.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace player::pool {

class WorkerPool {
public:
    // `workers` threads in all, the caller of for_each_index included. A thread that cannot be started
    // leaves fewer workers; the caller alone still runs every index.
    explicit WorkerPool(std::size_t workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs job(0) ... job(count - 1) on the workers and the calling thread, in any order, and returns when
    // all have finished. One caller at a time.
    void for_each_index(std::size_t count, const std::function<void(std::size_t)>& job);

private:
    void work();
    void run_indices();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t unfinished_ = 0;
    std::uint64_t generation_ = 0;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

} // namespace player::pool
