#pragma once
// The service's listening socket on the loopback interface: binding, the accept loop with its cap on
// open connections, and its end. Includes Asio: only for service.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/jobs/net.hpp"
#include "support/error.hpp"

namespace server::service {

// The open connections, counted against the cap; shared with the connections, which may end after the
// listener.
struct ConnectionSlots {
    using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    ConnectionSlots(const asio::any_io_executor& executor, std::size_t max) : max(max), freed(executor, 1) {}
    std::size_t max;
    std::atomic<std::size_t> open{0};
    // Told when a connection ends, so that an accept loop at the cap tries again.
    Signal freed;
};

// Counts one open connection for as long as it lives.
struct OpenConnection {
    std::shared_ptr<ConnectionSlots> slots;
    OpenConnection(std::shared_ptr<ConnectionSlots> counted) : slots(std::move(counted)) {}
    OpenConnection(OpenConnection&&) = default;
    OpenConnection& operator=(OpenConnection&&) = delete;
    ~OpenConnection() {
        if (!slots)
            return;
        slots->open.fetch_sub(1);
        slots->freed.try_send(boost::system::error_code{});
    }
};

class Listener {
public:
    // Each accepted connection gets a strand of `pool`.
    Listener(asio::thread_pool& pool, std::size_t max_connections);

    support::Status bind(std::uint16_t port);
    std::uint16_t port() const { return port_; }

    using Accepted = std::function<void(tcp::socket, OpenConnection)>;
    // Starts the accept loop; every connection goes to `on_accept` on its own strand.
    void serve(Accepted on_accept);
    // Stops accepting (also a loop that waits at the cap); returns at once.
    void close();
    // Returns when the accept loop has ended (at once when it never started). After close().
    void wait_closed();

private:
    asio::awaitable<void> accept_loop();

    asio::thread_pool& pool_;
    tcp::acceptor acceptor_;
    asio::steady_timer backoff_;
    std::shared_ptr<ConnectionSlots> slots_;
    Accepted on_accept_;
    std::uint16_t port_ = 0;
    std::promise<void> done_;
    bool serving_ = false;
};

} // namespace server::service
