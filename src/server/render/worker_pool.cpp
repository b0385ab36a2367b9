#include "server/render/worker_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process_fit.hpp"
#include "support/workers.hpp"

namespace server::render {

void WorkerPool::fail(support::Error e) {
    {
        std::lock_guard lock(mutex_);
        if (!error_ && !exception_)
            error_ = std::move(e);
    }
    stop_.store(true, std::memory_order_relaxed);
}

void WorkerPool::fail(std::exception_ptr e) {
    {
        std::lock_guard lock(mutex_);
        if (!exception_)
            exception_ = std::move(e);
    }
    stop_.store(true, std::memory_order_relaxed);
}

WorkerPool::Outcome WorkerPool::run(std::size_t count, std::size_t workers,
                                    const std::function<void(WorkerPool&)>& worker) {
    WorkerPool shared(count);
    auto run_worker = [&] {
        try {
            worker(shared);
        } catch (...) {
            shared.fail(std::current_exception());
        }
    };
    std::vector<std::jthread> pool;
    Outcome outcome;
    try {
        pool.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i)
            pool.emplace_back(run_worker);
    } catch (const std::system_error& e) {
        outcome.start_error = support::Error(e.code().message());
    } catch (const std::bad_alloc&) {
        outcome.start_error = support::Error(support::errno_text(ENOMEM));
    }
    if (outcome.start_error && !pool.empty()) {
        // The workers that started take every position between them.
        PW_LOG_WARN("server::render", fmt::format("started {} of {} workers: {}", pool.size(), workers,
                                                  outcome.start_error->message()));
        outcome.start_error.reset();
    }
    pool.clear(); // joins every worker

    outcome.exception = std::move(shared.exception_);
    outcome.error = std::move(shared.error_);
    return outcome;
}

std::string exception_text(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

support::Status WorkerPool::Outcome::status() && {
    PW_CHECK(support::InterruptScope::check());
    // A pool that started no worker did nothing.
    if (start_error)
        return std::unexpected(std::move(*start_error));
    if (exception)
        std::rethrow_exception(exception);
    if (error)
        return std::unexpected(std::move(*error));
    return {};
}

std::size_t frame_workers(std::uint64_t requested, const char* variable, std::size_t frames) {
    const std::uint64_t count = requested > 0 ? requested : support::worker_count_or_processors(variable);
    return static_cast<std::size_t>(std::min<std::uint64_t>({count, support::worker_limit(), frames}));
}

} // namespace server::render
