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

} // namespace

Listener::Listener(asio::thread_pool& pool, std::size_t max_connections)
    : pool_(pool), acceptor_(asio::make_strand(pool)), backoff_(acceptor_.get_executor()),
      slots_(std::make_shared<ConnectionSlots>(acceptor_.get_executor(), max_connections)) {}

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
        slots_->freed.close();
    });
}

void Listener::wait_closed() {
    // The accept loop refers to this object: wait until it has ended.
    if (serving_)
        done_.get_future().wait();
}

asio::awaitable<void> Listener::accept_loop() {
    while (acceptor_.is_open()) {
        // At the cap, the next client waits in the listen queue until a connection ends.
        while (slots_->open.load() >= slots_->max) {
            auto [closed] = co_await slots_->freed.async_receive(asio::as_tuple(asio::use_awaitable));
            if (closed)
                break;
        }
        if (!acceptor_.is_open())
            break;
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
        slots_->open.fetch_add(1);
        on_accept_(std::move(socket), OpenConnection(slots_));
    }
    done_.set_value();
}

} // namespace server::service
