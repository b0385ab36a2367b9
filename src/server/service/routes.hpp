#pragma once
// The service's requests and answers as plain data, the query reading shared by the routes, and the
// route handlers, one file per group: files.cpp (the file API), preview.cpp (frames), tree.cpp (scene
// trees and node bounds), the frame routes reading their requests through frame_request.hpp; the export
// routes are in export_routes.hpp and the WebSocket route in ws.hpp. route.cpp holds the table; the server
// (service.cpp) runs the file handlers on the runtime's blocking pool and the frame and tree handlers on
// its render pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/service/budget.hpp"
#include "server/service/service.hpp"
#include "support/error.hpp"

namespace server::service {

struct Request {
    std::string path;  // the target's path, undecoded
    std::string query; // the target's query string without "?", undecoded
    std::string body;
    std::optional<std::string> content_type;
    std::string path_parameter; // the {n} segment of a parametrised route, percent-decoded
    // True once the client has closed its connection (null: never); asked between frames.
    std::function<bool()> client_gone{};
};

struct Response {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::string allow{}; // the Allow field of a 405 answer: the methods the path takes
    // When not empty, the body is `body` followed by these, sent one after another (never copied into
    // one text): a large answer made of pieces.
    std::vector<std::string> parts{};
    // The body's charge to the client budget, kept until the answer has gone out. Without one, the
    // server charges the body before it goes out (and answers 503 when it cannot).
    std::shared_ptr<Budget::Reservation> hold{};
};

Response text_response(unsigned status, std::string text);
Response json_response(std::string json);
Response empty_response(unsigned status);

// Form-decoded query pairs; reading a key given twice fails with "duplicate field `{}`".
class Query {
public:
    static Query parse(std::string_view raw);

    support::Result<std::optional<std::string>> text(std::string_view key) const;
    support::Result<std::optional<std::uint32_t>> u32(std::string_view key) const;
    support::Result<std::optional<float>> f32(std::string_view key) const;
    // A required key: missing fails with "missing field `{}`".
    support::Result<std::string> required_text(std::string_view key) const;
    support::Result<std::uint32_t> required_u32(std::string_view key) const;

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// The 400 answer of an unreadable query.
Response query_rejection(const support::Error& error);

// The first checks of a JSON body: 415 when the content type is not JSON ("application/json" or any
// "application/…+json", in any case, parameters allowed), 400 when the body is not JSON at all; nothing
// when the body may be read.
std::optional<Response> json_body_rejection(const Request& request);
// The 422 answer of a JSON body of the wrong shape (a missing, repeated or mistyped key).
Response json_shape_rejection(const support::Error& error);
// A path parameter as an unsigned 32-bit frame number, or the 400 answer.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Project-relative path of a request: refused when it has a root or a parent-directory component, or
// holds a NUL (which the system would take for its end).
bool is_safe_relative(std::string_view path);

Response ls_handler(const AppState& state, const Request& request);
Response file_handler(const AppState& state, const Request& request);
Response file_save_handler(const AppState& state, const Request& request);
Response new_file_handler(const AppState& state, const Request& request);
Response new_dir_handler(const AppState& state, const Request& request);
Response frame_handler(const AppState& state, const Request& request);
Response frames_handler(const AppState& state, const Request& request);
Response cancel_frames_handler(const AppState& state, const Request& request);
Response tree_handler(const AppState& state, const Request& request);
Response trees_handler(const AppState& state, const Request& request);
Response node_bounds_handler(const AppState& state, const Request& request);

} // namespace server::service
