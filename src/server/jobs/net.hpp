#pragma once
// Short names for the Asio and Beast namespaces, for the files that run on the event loop. Declares the
// namespaces only: including this header costs nothing, each file includes the parts it uses.

namespace boost::asio::ip {
class tcp;
} // namespace boost::asio::ip

namespace boost::beast::http {}
namespace boost::beast::websocket {}

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

} // namespace server
