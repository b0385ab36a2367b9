#include "player/pool.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace player::pool {

namespace {

std::size_t worker_count() {
    if (const char* text = std::getenv(worker_count_variable)) {
        std::size_t count = 0;
        const char* end = text + std::strlen(text);
        const auto [stop, error] = std::from_chars(text, end, count);
        if (error == std::errc() && stop == end && count > 0)
            return count;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

class Pool {
public:
    explicit Pool(std::size_t workers) {
        // The caller works too, so one thread fewer covers the count.
        for (std::size_t i = 1; i < workers; ++i)
            std::thread([this] { work(); }).detach();
    }

    void run(std::size_t count, const std::function<void(std::size_t)>& job) {
        std::lock_guard batch_lock(batch_mutex_);
        {
            std::lock_guard lock(mutex_);
            job_ = &job;
            count_ = count;
            next_ = 0;
            unfinished_ = count;
            ++generation_;
        }
        wake_.notify_all();
        run_indices();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return unfinished_ == 0; });
        job_ = nullptr;
    }

private:
    void work() {
        std::uint64_t seen = 0;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
            }
            run_indices();
        }
    }

    // Takes indices of the current batch until none is left.
    void run_indices() {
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
            if (--unfinished_ == 0)
                done_.notify_all();
        }
    }

    std::mutex batch_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t unfinished_ = 0;
    std::uint64_t generation_ = 0;
};

Pool& shared_pool() {
    // Never destroyed: detached workers may still be waiting on it when the process ends.
    static Pool* pool = new Pool(worker_count());
    return *pool;
}

} // namespace

void for_each_index(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0)
        return;
    if (count == 1) {
        job(0);
        return;
    }
    shared_pool().run(count, job);
}

} // namespace player::pool
