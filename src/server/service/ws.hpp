#pragma once
// The WebSocket route as the server hands it over: an HTTP stream whose request asked for an upgrade.
// Includes Beast: only for service.cpp and ws.cpp.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/jobs/job_scope.hpp"
#include "server/service/live_build.hpp"
#include "server/service/service.hpp"

namespace server::service {

// Open connections, so that a stopping service can close them. Each entry closes its connection on the
// connection's own executor.
class ConnectionRegistry {
public:
    using Closer = std::function<void()>;

    void add(const std::shared_ptr<Closer>& closer) {
        std::lock_guard lock(mutex_);
        std::erase_if(closers_, [](const auto& weak) { return weak.expired(); });
        closers_.push_back(closer);
    }

    void close_all() {
        std::vector<std::shared_ptr<Closer>> live;
        {
            std::lock_guard lock(mutex_);
            for (const auto& weak : closers_) {
                if (auto closer = weak.lock())
                    live.push_back(std::move(closer));
            }
            closers_.clear();
        }
        for (const auto& closer : live)
            (*closer)();
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Closer>> closers_;
};

// GET /ws after the token check: the handshake checks, the upgrade and the connection's life. Its builds
// run with `tasks` and write their documents into `files`; a message the client does not take within
// `write_timeout` ends the connection.
boost::asio::awaitable<void> ws_handler(boost::beast::tcp_stream stream,
                                        boost::beast::http::request<boost::beast::http::string_body> request,
                                        AppState state, jobs::TaskContext tasks,
                                        std::shared_ptr<lancher::BuildFiles> files,
                                        ConnectionRegistry& registry,
                                        std::chrono::milliseconds write_timeout);

} // namespace server::service
