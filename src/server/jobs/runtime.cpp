/*
 * Sets up three fixed-size Asio thread pools and hands work to them by posting, so a caller never
 * runs a job itself. Creation either yields a runtime with all its pools or an error, never a
 * partly built one. The worker count is parsed separately and passed in, while the other two sizes
 * are constants. Destruction goes through the same joining shutdown that can be called earlier.
 */
#include "server/jobs/runtime.hpp"

#include <exception>
#include <limits>
#include <string_view>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/jobs/parse_unsigned.hpp"

namespace server::jobs {

namespace {

// Short blocking jobs (file reads and writes); the pool's threads start at once.
constexpr std::size_t blocking_threads = 16;
// Long jobs (frames, scene trees, export renders); more wait their turn. Each may fan out further to the
// data-parallel pools.
constexpr std::size_t render_threads = 8;

} // namespace

support::Result<std::size_t> Runtime::worker_count(const char* value) {
    if (value == nullptr) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf gives -1 when the count is unknown, so one worker is the floor.
        return online > 0 ? static_cast<std::size_t>(online) : 1;
    }
    const auto count = parse_unsigned(value, std::numeric_limits<std::size_t>::max());
    if (!count || *count == 0) {
        return support::fail("{} must be a positive integer, got '{}'", worker_threads_variable,
                             std::string_view(value));
    }
    return static_cast<std::size_t>(*count);
}

support::Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers) {
    try {
        auto worker_pool = std::make_unique<boost::asio::thread_pool>(workers);
        auto blocking_pool = std::make_unique<boost::asio::thread_pool>(blocking_threads);
        auto render_pool = std::make_unique<boost::asio::thread_pool>(render_threads);
        // The constructor is private, which std::make_unique cannot reach. If a later pool throws,
        // the unique_ptrs destroy those already made.
        return std::unique_ptr<Runtime>(
            new Runtime(workers, std::move(worker_pool), std::move(blocking_pool), std::move(render_pool)));
    } catch (const std::exception& error) {
        return support::fail("failed to start the runtime: {}", error.what());
    }
}

Runtime::Runtime(std::size_t workers, std::unique_ptr<boost::asio::thread_pool> worker_pool,
                 std::unique_ptr<boost::asio::thread_pool> blocking_pool,
                 std::unique_ptr<boost::asio::thread_pool> render_pool)
    : worker_count_(workers), workers_(std::move(worker_pool)), blocking_(std::move(blocking_pool)),
      render_(std::move(render_pool)) {}

Runtime::~Runtime() {
    shutdown();
}

// An exception that escapes the task ends the process, as Asio pools terminate on it.
void Runtime::spawn(std::function<void()> task) {
    boost::asio::post(*workers_, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> job) {
    boost::asio::post(*blocking_, std::move(job));
}

// Workers are joined first, so one still waiting in run_blocking gets its result from the live
// blocking pool. Call it from outside the pools: a thread cannot join itself.
void Runtime::shutdown() {
    workers_->join();
    blocking_->join();
    render_->join();
}

} // namespace server::jobs
