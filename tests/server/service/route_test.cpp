/*
 * Checks the routing decision for a request as a pure function of its header and the service
 * state, with no connection open. Each table row pairs a request head with the result it must
 * give. The decision comes back as a variant, which one function flattens into a plain record of
 * owned strings and flags; small builders make the expected records in the same shape, so a single
 * equality compares them. The second test covers the Host and Origin rules and looks only at the
 * kind or the status of the result.
 */
#include "server/service/route.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using boost::beast::http::verb;
using namespace server::service;

// One value for each outcome that outcome() tells apart, so that two decisions of different
// alternatives never compare equal, even when their remaining fields match.
enum class Kind { answer, static_file, handle, stream, upgrade };

// What a decision comes to, in one comparable record.
struct Outcome {
    // The default is what answer() relies on: it never sets the kind, while the other builders
    // overwrite it.
    Kind kind = Kind::answer;
    unsigned status = 0;   // of an answer
    std::string body;      // of an answer
    std::string path;      // the static file's path, or the handled route's pattern
    std::string query;     // of a handled request
    std::string parameter; // of a handled request
    bool head_only = false;
    bool keep_alive = false;
    // Every member takes part in the comparison, so a field that does not apply to a kind has to
    // stay at its default on both sides. A static file, for example, keeps status 0 and an empty
    // query.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest prints a failed comparison through this operator. The kind is cast because a scoped
// enum has no stream output of its own; the number is its position in Kind, so 2 means handle.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "kind " << static_cast<int>(o.kind) << " status " << o.status << " body '" << o.body
               << "' path '" << o.path << "' query '" << o.query << "' parameter '" << o.parameter
               << "' head_only " << o.head_only << " keep_alive " << o.keep_alive;
}

// The keep-alive flag has no default, so each expected refusal has to say whether the connection
// survives it.
Outcome answer(unsigned status, bool keep_alive, std::string body = "", bool head_only = false) {
    Outcome o;
    o.status = status;
    o.body = std::move(body);
    o.head_only = head_only;
    o.keep_alive = keep_alive;
    return o;
}

Outcome static_file(std::string path, bool keep_alive, bool head_only = false) {
    Outcome o;
    o.kind = Kind::static_file;
    o.path = std::move(path);
    o.head_only = head_only;
    o.keep_alive = keep_alive;
    return o;
}

// A handled request: the route's pattern, the query and path parameter it is handed, the reply after it.
Outcome handled(std::string pattern, std::string query, bool keep_alive, std::string parameter = "") {
    Outcome o;
    o.kind = Kind::handle;
    o.path = std::move(pattern);
    o.query = std::move(query);
    o.parameter = std::move(parameter);
    o.keep_alive = keep_alive;
    return o;
}

// Shares the field filling of handled() and then replaces the kind, which must come second because
// handled() sets its own.
Outcome streamed(std::string path, std::string query, bool keep_alive) {
    Outcome o = handled(std::move(path), std::move(query), keep_alive);
    o.kind = Kind::stream;
    return o;
}

Outcome upgraded() {
    Outcome o;
    o.kind = Kind::upgrade;
    return o;
}

// Tries the alternatives in turn; get_if yields null for those the variant does not hold. The
// header fields of an answer are not carried over, so a mismatch there goes unnoticed by these
// tests.
Outcome outcome(const Decision& decision) {
    if (auto* now = std::get_if<Answer>(&decision))
        return answer(now->response.status, now->reply.keep_alive, now->response.body, now->reply.head_only);
    if (auto* file = std::get_if<StaticFile>(&decision))
        return static_file(file->path, file->reply.keep_alive, file->reply.head_only);
    if (auto* handle = std::get_if<Handle>(&decision)) {
        // The route's pattern is recorded rather than the requested path, which shows which route
        // matched: "/frame/12" gives path "/frame/{n}" and parameter "12".
        Outcome o = handled(std::string(handle->route->path), handle->request.query, handle->reply.keep_alive,
                            handle->request.path_parameter);
        o.head_only = handle->reply.head_only;
        return o;
    }
    if (auto* stream = std::get_if<Stream>(&decision)) {
        // Here the path is the requested one, not a pattern. For "/export-video", which has no
        // parameter, the expected text reads the same either way.
        Outcome o = streamed(stream->request.path, stream->request.query, stream->reply.keep_alive);
        o.parameter = stream->request.path_parameter;
        o.head_only = stream->reply.head_only;
        return o;
    }
    // What is left is the upgrade. It carries no reply settings into the record, so keep_alive
    // stays false even though the websocket request asked for it.
    return upgraded();
}

// Every case is decided from the header alone, so no socket is needed: the token check before the method
// check, 413 only past the token, keep-alive only when no body is left unread.
TEST(Route, DecidesFromTheHeader) {
    AppState state;
    state.token = std::make_shared<const std::string>("secret");
    // The limit is inclusive: a declared length of exactly this many bytes is handled, one byte
    // more gives 413.
    constexpr std::uint64_t limit = server::service::max_body_bytes;
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    const std::string duplicate = "Failed to deserialize query string: duplicate field `token`";
    const std::string token = "token=secret";

    // The head lists method, target, declared body length if any, whether the client wants
    // keep-alive, and whether the body is already complete. Host and Origin are left out, so those
    // checks do not interfere here.
    struct Case {
        const char* name;
        RequestHead head;
        Outcome expected;
    };
    // Order shows where two faults meet: PUT "/file" with limit + 1 bytes gives 401 without the
    // token and 413 with it. An unread body closes the connection only on a refusal; a handled PUT
    // keeps it, as its body is still to be consumed. The token has to match whole and in case, and
    // it stays in the query handed on.
    const Case cases[] = {
        {"api route", {verb::get, "/ls?token=secret", {}, true, true}, handled("/ls", token, true)},
        {"connection close", {verb::get, "/ls?token=secret", {}, false, true}, handled("/ls", token, false)},
        {"body still to read",
         {verb::put, "/file?path=a&token=secret", 10, true, false},
         handled("/file", "path=a&token=secret", true)},
        {"same path, other method",
         {verb::get, "/file?token=secret", {}, true, true},
         handled("/file", token, true)},
        {"no token", {verb::get, "/ls", {}, true, true}, answer(401, true)},
        {"wrong token", {verb::get, "/ls?token=secreT", {}, true, true}, answer(401, true)},
        {"token prefix", {verb::get, "/ls?token=secre", {}, true, true}, answer(401, true)},
        {"refusal with unread body closes",
         {verb::put, "/file?token=nope", 10, true, false},
         answer(401, false)},
        {"token twice",
         {verb::get, "/ls?token=secret&token=secret", {}, true, true},
         answer(400, true, duplicate)},
        {"token before method", {verb::delete_, "/ls", {}, true, true}, answer(401, true)},
        {"wrong method", {verb::delete_, "/ls?token=secret", {}, true, true}, answer(405, true)},
        {"HEAD of an api route",
         {verb::head, "/ls?token=secret", {}, true, true},
         answer(405, true, "", true)},
        {"token before size", {verb::put, "/file", limit + 1, true, false}, answer(401, false)},
        {"body too large",
         {verb::put, "/file?token=secret", limit + 1, true, false},
         answer(413, false, too_large)},
        {"body at the limit",
         {verb::put, "/file?token=secret", limit, true, false},
         handled("/file", token, true)},
        {"path parameter",
         {verb::get, "/frame/12?token=secret", {}, true, true},
         handled("/frame/{n}", token, true, "12")},
        {"parameter decoded",
         {verb::get, "/tree/%31%32?token=secret", {}, true, true},
         handled("/tree/{n}", token, true, "12")},
        {"parameter with NUL kept as written",
         {verb::get, "/frame/1%002?token=secret", {}, true, true},
         handled("/frame/{n}", token, true, "1%002")},
        {"empty parameter is no route",
         {verb::get, "/frame/?token=secret", {}, true, true},
         static_file("/frame/", true)},
        {"two segments are no route",
         {verb::get, "/frame/1/2", {}, true, true},
         static_file("/frame/1/2", true)},
        {"static file",
         {verb::get, "/assets/app.js?v=1", {}, true, true},
         static_file("/assets/app.js", true)},
        {"HEAD of a static file", {verb::head, "/", {}, true, true}, static_file("/", true, true)},
        {"unknown path, other method",
         {verb::post, "/nothing", 3, true, false},
         answer(404, false, "Not Found")},
        {"websocket", {verb::get, "/ws?token=secret", {}, true, true}, upgraded()},
        {"websocket without token", {verb::get, "/ws", {}, true, true}, answer(401, true)},
        {"event stream",
         {verb::post, "/export-video?token=secret", 2, true, false},
         streamed("/export-video", token, true)},
        {"job answered at its end",
         {verb::post, "/export-pdf?token=secret", 2, true, false},
         handled("/export-pdf", token, true)},
    };
    // A non-fatal check, so one wrong row does not hide the rows after it; the name identifies the
    // row.
    for (const Case& c : cases)
        EXPECT_EQ(outcome(route(c.head, state)), c.expected) << c.name;
}

} // namespace

namespace {

// A page of another site cannot use the routes through a browser: a Host that names anything but the
// loopback interface, or an Origin other than the editor's own, is refused before the token is looked at.
// Requests without these fields (not from a browser) pass, and static files are not checked.
TEST(Route, RefusesForeignHostsAndOrigins) {
    AppState state;
    state.token = std::make_shared<const std::string>("secret");
    struct Case {
        std::optional<std::string_view> host;
        std::optional<std::string_view> origin;
        std::string_view target;
        // 200 marks a static file here; it is not a status read from the result.
        unsigned status; // 0: handled
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/ls?token=secret", 0},
        {"localhost", std::nullopt, "/ls?token=secret", 0},
        {"LocalHost:8123", "http://localhost:8123", "/ls?token=secret", 0},
        {"127.0.0.1:8123", "http://127.0.0.1:8123", "/ls?token=secret", 0},
        {"[::1]:8123", "http://[::1]:8123", "/ls?token=secret", 0},
        {"evil.example", std::nullopt, "/ls?token=secret", 403},
        {"evil.example:8123", std::nullopt, "/ls", 403},
        {"localhost.evil.example", std::nullopt, "/ls?token=secret", 403},
        {"127.0.0.2", std::nullopt, "/ls?token=secret", 403},
        {"localhost:", std::nullopt, "/ls?token=secret", 403},
        {"localhost:+80", std::nullopt, "/ls?token=secret", 403},
        {"localhost:8123", "http://evil.example:8123", "/ls?token=secret", 403},
        {"localhost:8123", "http://localhost:8124", "/ls?token=secret", 403},
        {"localhost:8123", "http://localhost", "/ls?token=secret", 403},
        {"localhost:8123", "https://localhost:8123", "/ls?token=secret", 403},
        {"localhost:8123", "null", "/ws?token=secret", 403},
        {"evil.example", "http://evil.example", "/index.html", 200},
    };
    for (const Case& c : cases) {
        // The last value is the port, the same 8123 that the accepted Origin rows name.
        RequestHead head{verb::get, c.target, {}, true, true, c.host, c.origin, 8123};
        const Outcome got = outcome(route(head, state));
        // Labels failures until the end of this iteration, with "-" for a missing field.
        SCOPED_TRACE(std::string(c.host.value_or("-")) + " " + std::string(c.origin.value_or("-")));
        if (c.status == 0) {
            // The kind is tested because a request that passes has no status to compare.
            EXPECT_NE(got.kind, Kind::answer) << got;
        } else if (c.status == 200) {
            EXPECT_EQ(got.kind, Kind::static_file) << got;
        } else {
            // A result that is not an answer has status 0, so a request wrongly let through fails
            // here as well.
            EXPECT_EQ(got.status, c.status) << got;
        }
    }
}

} // namespace
