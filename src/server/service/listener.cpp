#include "server/service/listener.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::service {

namespace {

// When accepting fails for want of descriptors or memory, the next try waits this long.
constexpr auto accept_backoff = std::chrono::milliseconds(100);
// Connections over the caps kept at once while they are answered 503.
constexpr std::size_t max_refusing = 64;

} // namespace

OpenConnection::~OpenConnection() {
    if (!slots_)
        return;
    if (admission_ == Admission::over) {
        slots_->refusing.fetch_sub(1);
        return;
    }
    if (admission_ == Admission::guest && !trusted_)
        slots_->guests.fetch_sub(1);
    slots_->open.fetch_sub(1);
}

void OpenConnection::trust() {
    if (admission_ == Admission::guest && !trusted_ && slots_)
        slots_->guests.fetch_sub(1);
    trusted_ = true;
}

Listener::Listener(asio::thread_pool& pool, std::size_t max_guests, std::size_t token_reserve)
    : pool_(pool), acceptor_(asio::make_strand(pool)), backoff_(acceptor_.get_executor()),
      slots_(std::make_shared<ConnectionSlots>(max_guests, token_reserve)) {}

support::Status Listener::bind(std::uint16_t port) {
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol(), error);
    if (!error)
        acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        acceptor_.bind(endpoint, error);
    if (!error)
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return support::fail("{}", error.message());
    port_ = acceptor_.local_endpoint(error).port();
    return {};
}

void Listener::serve(Accepted on_accept) {
    on_accept_ = std::move(on_accept);
    serving_ = true;
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
}

void Listener::close() {
    asio::post(acceptor_.get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        backoff_.cancel();
    });
}

void Listener::wait_closed() {
    // The accept loop refers to this object: wait until it has ended.
    if (serving_)
        done_.get_future().wait();
}

asio::awaitable<void> Listener::accept_loop() {
    while (acceptor_.is_open()) {
        auto [error, socket] =
            co_await acceptor_.async_accept(asio::make_strand(pool_), asio::as_tuple(asio::use_awaitable));
        if (error) {
            if (!acceptor_.is_open())
                break;
            // Out of descriptors or memory: the pending connection stays queued, so trying again at
            // once would spin. Pause until connections have had a chance to end.
            if (error == asio::error::no_descriptors || error == asio::error::no_memory ||
                error == asio::error::no_buffer_space || error.value() == ENFILE) {
                backoff_.expires_after(accept_backoff);
                co_await backoff_.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        // Only this loop adds connections, so the counts cannot pass the caps between check and count.
        if (slots_->open.load() >= slots_->max_guests + slots_->token_reserve) {
            if (slots_->refusing.load() >= max_refusing)
                continue; // the socket closes here
            slots_->refusing.fetch_add(1);
            on_accept_(std::move(socket), OpenConnection(slots_, Admission::over));
            continue;
        }
        slots_->open.fetch_add(1);
        if (slots_->guests.load() < slots_->max_guests) {
            slots_->guests.fetch_add(1);
            on_accept_(std::move(socket), OpenConnection(slots_, Admission::guest));
        } else {
            on_accept_(std::move(socket), OpenConnection(slots_, Admission::reserved));
        }
    }
    done_.set_value();
}

} // namespace server::service
