/*
 * Runs one job on threads that live only for the call and turns what happened into a single
 * result. The workers share one pool object on the caller's stack; a failure is stored under its
 * mutex and raises the stop mark, which `take` reads before handing out a position. Once the group
 * has been waited for, the stored failures move into the outcome, and `status` ranks them.
 */
#include "server/render/worker_pool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/executor.hpp"
#include "support/log.hpp"
#include "support/process_fit.hpp"
#include "support/workers.hpp"

namespace server::render {

void WorkerPool::fail(support::Error e) {
    {
        std::lock_guard lock(mutex_);
        // A later error never replaces an earlier failure of either kind.
        if (!error_ && !exception_)
            error_ = std::move(e);
    }
    // Relaxed order is enough: the mark carries no data, and `run` reads the stored failure only
    // after waiting for the workers.
    stop_.store(true, std::memory_order_relaxed);
}

void WorkerPool::fail(std::exception_ptr e) {
    {
        std::lock_guard lock(mutex_);
        // An exception is stored even after an error, so the outcome can hold both; `status` then
        // reports the exception.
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
    Outcome outcome;
    support::Executor executor(workers);
    if (executor.start_error()) {
        if (executor.threads() == 0) {
            outcome.start_error = executor.start_error();
            return outcome;
        }
        // The workers that started take every position between them.
        PW_LOG_WARN("server::render", fmt::format("started {} of {} workers: {}", executor.threads(),
                                                  workers, executor.start_error()->message()));
    }
    {
        support::TaskGroup group(executor);
        for (std::size_t i = 0; i < executor.threads(); ++i)
            group.post(run_worker);
        group.wait();
    }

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
    // With 8 requested, a limit of 6 and 3 frames, the pool gets 3 workers.
    return static_cast<std::size_t>(std::min<std::uint64_t>({count, support::worker_limit(), frames}));
}

} // namespace server::render
