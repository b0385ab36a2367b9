/*
 * Runs each exchange synchronously, so nobody has to run the `io_context`, which must still
 * outlive the returned sockets. Both requests and WebSocket sessions start from `connect_to`.
 */
#include "http_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace test_common {

void set_read_timeout(tcp::socket& socket, std::chrono::seconds timeout) {
    // Whole seconds only; zero means no timeout to the system.
    timeval value{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

tcp::socket connect_to(asio::io_context& io, std::uint16_t port, std::chrono::seconds timeout) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Set after connecting, so it does not bound the connect itself.
    set_read_timeout(socket, timeout);
    return socket;
}

Answer request_at(asio::io_context& io, std::uint16_t port, http::verb method, const std::string& target,
                  std::string body, std::string content_type, std::chrono::seconds timeout) {
    tcp::socket socket = connect_to(io, port, timeout);
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!content_type.empty())
        req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so the body must be in place first.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises the parser's smaller default limit for responses.
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code error;
    http::read(socket, buffer, parser, error);
    // Records a failure without leaving the function, so the caller still gets an answer, perhaps
    // a partial one.
    EXPECT_FALSE(error) << error.message();
    auto& res = parser.get();
    return {static_cast<unsigned>(res.result_int()), res.body(), std::string(res[http::field::content_type])};
}

websocket::stream<tcp::socket> open_websocket(asio::io_context& io, std::uint16_t port,
                                              const std::string& target) {
    websocket::stream<tcp::socket> ws(connect_to(io, port));
    ws.handshake("127.0.0.1", target);
    return ws;
}

} // namespace test_common
