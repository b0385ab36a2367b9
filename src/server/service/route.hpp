#pragma once
// What the HTTP session does with a request, decided from its header before any further I/O: the route,
// the token check, the refusals (404, 401, 405, 413), HEAD and whether the connection stays open. The
// session then only carries the decision out.
//
// Beast's verb names only; no Asio or Beast I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "server/service/export_routes.hpp"
#include "server/service/routes.hpp"
#include "server/service/service.hpp"

namespace server::service {

// Where a route's handler runs: file work on the blocking pool, frames and trees on the render pool,
// trivial ones at once on the event loop.
enum class Work { file, render, inline_ };

using Handler = Response (*)(const AppState&, const Request&);
using AsyncHandler = boost::asio::awaitable<Response> (*)(AppState, Request, jobs::TaskContext);
using StreamHandler = export_::StreamStart (*)(const AppState&, const Request&, jobs::TaskContext);

struct Route {
    boost::beast::http::verb method;
    std::string_view path; // a trailing "{n}" stands for one non-empty path segment
    Handler handler = nullptr;
    Work work = Work::file;
    AsyncHandler async = nullptr;   // answers once its job has ended
    StreamHandler stream = nullptr; // answers with an event stream
    // All three null: the WebSocket route.
};

// What the session knows of a request once its header is read.
struct RequestHead {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::string_view target;
    std::optional<std::uint64_t> content_length; // from a Content-Length field
    bool keep_alive = true;                      // as the request's version and Connection field ask
    bool complete = false;                       // the whole message, body included, has been read
    std::optional<std::string_view> host{};      // the Host field, when given
    std::optional<std::string_view> origin{};    // the Origin field, when given
    std::uint16_t service_port = 0;              // the port the service listens on; 0: not known
};

// How an answer goes out: a HEAD answer is its header alone; without `keep_alive` the connection closes
// after it.
struct Reply {
    bool head_only = false;
    bool keep_alive = false;
};

// Answer at once; the body, if any, stays unread.
struct Answer {
    Response response;
    Reply reply;
};
// Answer with a file under the static directory; `path` is the target's path, undecoded.
struct StaticFile {
    std::string path;
    Reply reply;
};
// Read the body (up to max_body_bytes), then answer with the route's handler (or its job).
struct Handle {
    const Route* route = nullptr;
    Request request; // without body and content type yet
    Reply reply;
};
// Read the body, then start the route's job and stream its events; a refused start is answered as
// `reply` says.
struct Stream {
    StreamHandler start = nullptr;
    Request request;
    Reply reply;
};
// Read the body, then hand the connection to the WebSocket route.
struct Upgrade {};

using Decision = std::variant<Answer, StaticFile, Handle, Stream, Upgrade>;

// Routes in the table answer 403 to a request whose Host names anything but the loopback interface
// (localhost, 127.0.0.1, [::1], with any port), or whose Origin is not the editor's own (http: on one of
// those names and the service's port): a page of another site, reaching the service through a browser or
// a name made to point at the loopback interface, cannot use it. Requests without these fields are not
// from a browser page and pass.
Decision route(const RequestHead& head, const AppState& state);

// Whether the decision lets the request through the token check (the connection has shown the token).
bool carries_token(const Decision& decision);

// The answer text of a refused request's status (413, 431, 501, 503, else 400).
std::string_view reason_text(unsigned status);

// %XX escapes decoded (others kept as written); nothing when the result holds a NUL.
std::optional<std::string> percent_decode_path(std::string_view text);

} // namespace server::service
