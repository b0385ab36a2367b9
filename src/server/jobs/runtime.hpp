#pragma once
// The process's asynchronous runtime: a pool of worker threads for tasks (the event loop: nothing there
// waits for anything but I/O), a pool for short blocking jobs (file work) and a pool for long jobs
// (rendering), so that long jobs never hold up short ones. Asio stays out of this header; files that need
// the pools' executors include Asio themselves.

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "support/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace server::jobs {

// The environment variable that sets the number of worker threads.
inline constexpr const char* worker_threads_variable = "PELLIWARP_WORKER_THREADS";

class Runtime {
public:
    // The worker count for the variable's value (null when unset): a positive integer, else the number of
    // processors online. Zero, a sign other than '+' or any other text is an error.
    static support::Result<std::size_t> worker_count(const char* value);

    static support::Result<std::unique_ptr<Runtime>> create(std::size_t workers);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime(); // shuts down

    std::size_t workers() const { return worker_count_; }
    boost::asio::thread_pool& worker_pool() { return *workers_; }
    boost::asio::thread_pool& blocking_pool() { return *blocking_; }
    boost::asio::thread_pool& render_pool() { return *render_; }

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> job);

    // Runs `job` on the blocking pool and waits for its result; an exception it throws is rethrown here.
    template <class F> std::invoke_result_t<F> run_blocking(F&& job) {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::forward<F>(job));
        auto result = task->get_future();
        spawn_blocking([task] { (*task)(); });
        return result.get();
    }

    // Lets queued work finish and joins every thread; later calls do nothing.
    void shutdown();

private:
    Runtime(std::size_t workers, std::unique_ptr<boost::asio::thread_pool> worker_pool,
            std::unique_ptr<boost::asio::thread_pool> blocking_pool,
            std::unique_ptr<boost::asio::thread_pool> render_pool);

    std::size_t worker_count_;
    std::unique_ptr<boost::asio::thread_pool> workers_;
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    std::unique_ptr<boost::asio::thread_pool> render_;
};

} // namespace server::jobs
