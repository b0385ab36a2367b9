#pragma once
// The service's listening socket on the loopback interface: binding, the accept loop with its caps on
// open connections, and its end. Includes Asio: only for service.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/jobs/net.hpp"
#include "support/error.hpp"

namespace server::service {

// The open connections, counted against the caps; shared with the connections, which may end after the
// listener.
struct ConnectionSlots {
    ConnectionSlots(std::size_t guests, std::size_t reserve) : max_guests(guests), token_reserve(reserve) {}
    std::size_t max_guests;    // connections that have not shown the access token
    std::size_t token_reserve; // more for requests that carry it
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> guests{0};
    std::atomic<std::size_t> refusing{0};
};

// How a connection was taken: as a guest, into the room kept for the token (its first request must carry
// it), or over both caps (it is answered 503 at once).
enum class Admission { guest, reserved, over };

// Counts one connection for as long as it lives.
class OpenConnection {
public:
    OpenConnection(std::shared_ptr<ConnectionSlots> slots, Admission admission)
        : slots_(std::move(slots)), admission_(admission) {}
    OpenConnection(OpenConnection&& other) noexcept
        : slots_(std::move(other.slots_)), admission_(other.admission_) {}
    OpenConnection& operator=(OpenConnection&&) = delete;
    ~OpenConnection();

    Admission admission() const { return admission_; }
    // The connection has shown the token: it no longer counts as a guest.
    void trust();

private:
    std::shared_ptr<ConnectionSlots> slots_;
    Admission admission_;
    bool trusted_ = false;
};

class Listener {
public:
    // Each accepted connection gets a strand of `pool`. Never more than `refusing` connections over the
    // caps are kept while they are answered; beyond them a connection is closed at once.
    Listener(asio::thread_pool& pool, std::size_t max_guests, std::size_t token_reserve);

    support::Status bind(std::uint16_t port);
    std::uint16_t port() const { return port_; }

    using Accepted = std::function<void(tcp::socket, OpenConnection)>;
    // Starts the accept loop; every connection goes to `on_accept` on its own strand, with how it was
    // taken. The loop never waits for a connection to end.
    void serve(Accepted on_accept);
    // Stops accepting; returns at once.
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
