#pragma once
// A client of the editor service on loopback: plain HTTP requests and WebSocket sessions. Reads time out,
// so a missing answer fails the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace test_common {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds default_read_timeout{10};

struct Answer {
    unsigned status = 0;
    std::string body;
    std::string content_type;
};

// Makes reads on `socket` fail after `timeout` without data.
void set_read_timeout(tcp::socket& socket, std::chrono::seconds timeout = default_read_timeout);

// A connection to 127.0.0.1:`port` whose reads time out.
tcp::socket connect_to(asio::io_context& io, std::uint16_t port,
                       std::chrono::seconds timeout = default_read_timeout);

// One request on a connection of its own; the whole answer (an event stream included, up to 64 MiB) is
// read. A content type is sent only when given. A failed read is a test failure.
Answer request_at(asio::io_context& io, std::uint16_t port, http::verb method, const std::string& target,
                  std::string body = "", std::string content_type = "",
                  std::chrono::seconds timeout = default_read_timeout);

// A WebSocket session opened at `target` (with its query).
websocket::stream<tcp::socket> open_websocket(asio::io_context& io, std::uint16_t port,
                                              const std::string& target);

} // namespace test_common
