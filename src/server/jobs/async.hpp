#pragma once
// Awaiting work of the runtime's pools from a task on the event loop. Includes Asio: only for the files
// of the editor service's tasks.

#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::jobs {

// Runs `job` on `pool` and resumes the caller on its own executor; an exception `job` throws comes out
// of the co_await there. (A plain callable: GCC 12 mishandles the captures of lambda coroutines.)
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(boost::asio::thread_pool& pool, F job) {
    using R = std::invoke_result_t<F&>;
    auto home = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(boost::asio::bind_executor(pool.get_executor(), boost::asio::use_awaitable));
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    try {
        if constexpr (std::is_void_v<R>) {
            job();
            result.emplace(true);
        } else {
            result.emplace(job());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*result);
}

} // namespace server::jobs
