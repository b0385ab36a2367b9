/*
 * Decides from a request's head, before the body is read, what becomes of it: a finished answer, a
 * static file, a handler to run, a stream or a connection upgrade. The path is looked up in a
 * constant table, and a path found there goes through the loopback, token, method and declared
 * length checks in that order, so the first to fail sets the status. A path outside the table
 * meets none of them. The code keeps no state between calls and reads the service state for the
 * expected token.
 */
#include "server/service/route.hpp"

#include <algorithm>
#include <cctype>

namespace server::service {

namespace {

using boost::beast::http::verb;

// Every route is behind the token check; the export routes join this table.
constexpr Route routes[] = {
    {verb::get, "/ws"},
    {verb::get, "/ls", ls_handler},
    {verb::get, "/file", file_handler},
    {verb::put, "/file", file_save_handler},
    {verb::post, "/new-file", new_file_handler},
    {verb::post, "/new-dir", new_dir_handler},
    {verb::get, "/frame/{n}", frame_handler, Work::render},
    {verb::get, "/frames", frames_handler, Work::render},
    {verb::post, "/cancel-frames", cancel_frames_handler, Work::inline_},
    {verb::get, "/tree/{n}", tree_handler, Work::render},
    {verb::get, "/trees", trees_handler, Work::render},
    {verb::get, "/node-bounds", node_bounds_handler, Work::render},
    {.method = verb::post, .path = "/export-video", .stream = export_::export_handler},
    {.method = verb::post, .path = "/export-seq-video", .stream = export_::export_seq_video_handler},
    {.method = verb::post, .path = "/export-player", .async = package::export_player_handler},
    {.method = verb::post, .path = "/export-pdf", .async = pdf_export::export_pdf_handler},
};

// The path parameter when `path` matches the route's path, else nothing.
std::optional<std::string_view> match(std::string_view pattern, std::string_view path) {
    constexpr std::string_view parameter = "{n}";
    // A pattern without a parameter must equal the path, and then gives an empty text, which still
    // counts as a match; only nullopt means no match.
    if (!pattern.ends_with(parameter))
        return pattern == path ? std::optional<std::string_view>("") : std::nullopt;
    const std::string_view prefix = pattern.substr(0, pattern.size() - parameter.size());
    if (!path.starts_with(prefix))
        return std::nullopt;
    const std::string_view segment = path.substr(prefix.size());
    // The parameter is exactly one non-empty segment: "/frame/12" gives "12", while "/frame/" and
    // "/frame/12/x" match nothing.
    if (segment.empty() || segment.find('/') != std::string_view::npos)
        return std::nullopt;
    return segment;
}

bool same_token(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size())
        return false;
    // Differences are gathered over the whole length instead of returning at the first one, so for
    // tokens of equal length the time does not tell how many leading characters were right.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A name of the loopback interface, with or without a port: "localhost", "127.0.0.1" or "[::1]". The
// port, when `port` is not 0, must be that one.
bool is_loopback_authority(std::string_view authority, std::uint16_t port) {
    std::string_view name = authority;
    std::optional<std::string_view> given_port;
    const std::size_t colon = authority.rfind(':');
    // A last colon with a "]" after it belongs to the IPv6 address, not to a port: "[::1]" keeps
    // its whole text as the name, while "[::1]:8080" splits into "[::1]" and "8080".
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        name = authority.substr(0, colon);
        given_port = authority.substr(colon + 1);
    }
    if (!equals_ignoring_case(name, "localhost") && name != "127.0.0.1" && name != "[::1]")
        return false;
    // Without a port the authority means HTTP's default, 80, so it passes only when that is the
    // wanted port or when any port will do.
    if (!given_port)
        return port == 0 || port == 80;
    // At most five digits keeps the number far below the 32-bit limit; the range check then
    // refuses what is left over, such as 99999.
    if (given_port->empty() || given_port->size() > 5 ||
        !std::all_of(given_port->begin(), given_port->end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return false;
    const auto number = parse_u32(*given_port);
    return number && *number <= 65535 && (port == 0 || *number == port);
}

// The Host and Origin checks: nothing when the request may pass, else its 403.
std::optional<Response> foreign_page(const RequestHead& head) {
    if (head.host && !is_loopback_authority(*head.host, 0))
        return text_response(403, "Forbidden: the service answers only to the loopback interface");
    if (head.origin) {
        constexpr std::string_view scheme = "http://";
        if (!equals_ignoring_case(head.origin->substr(0, scheme.size()), scheme) ||
            !is_loopback_authority(head.origin->substr(std::min(scheme.size(), head.origin->size())),
                                   head.service_port))
            return text_response(403, "Forbidden: the request comes from a page of another origin");
    }
    return std::nullopt;
}

// The token check: nothing when the request may pass, else its answer.
std::optional<Response> auth_layer(const AppState& state, std::string_view raw_query) {
    auto token = Query::parse(raw_query).text("token");
    if (!token)
        return query_rejection(token.error());
    // A query that cannot be read gets its own rejection above; a missing token and a wrong one
    // both get the same bare 401.
    if (!*token || !same_token(**token, *state.token))
        return empty_response(401);
    return std::nullopt;
}

} // namespace

// The texts must stay string literals: route passes the result's data() on as a C string, which
// needs the terminating NUL.
std::string_view reason_text(unsigned status) {
    switch (status) {
    case 413:
        return "Failed to buffer the request body: length limit exceeded";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable: too many connections; try again later";
    default:
        return "Bad Request";
    }
}

// Decodes once, from left to right, so "%2541" becomes "%41" and not "A". A "%" without two hex
// digits after it is kept as written, and "+" stays a plus. Gives nothing when the result holds a
// NUL.
std::optional<std::string> percent_decode_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    if (out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

Decision route(const RequestHead& head, const AppState& state) {
    const std::size_t question = head.target.find('?');
    Request request;
    request.path = std::string(head.target.substr(0, question));
    request.query = question == std::string_view::npos ? "" : std::string(head.target.substr(question + 1));
    const bool head_only = head.method == verb::head;
    // An answer given before the body is read: a body left unread would be taken for the next request.
    const Reply now{.head_only = head_only, .keep_alive = head.keep_alive && head.complete};
    // An answer given after the body is read.
    const Reply after_body{.head_only = head_only, .keep_alive = head.keep_alive};

    const Route* found = nullptr;
    bool path_known = false;
    // The search goes on past a route whose path fits but whose method does not, since one path
    // may have several rows: PUT "/file" passes the GET row first. Matching uses the path still
    // encoded, so "%2F" inside a parameter does not split it into two segments.
    for (const Route& candidate : routes) {
        if (auto parameter = match(candidate.path, request.path)) {
            path_known = true;
            if (candidate.method == head.method) {
                found = &candidate;
                // A parameter that decodes to a NUL stays as written, and fails to read as one.
                request.path_parameter = percent_decode_path(*parameter).value_or(std::string(*parameter));
                break;
            }
        }
    }

    if (!path_known) {
        if (head.method == verb::get || head.method == verb::head)
            return StaticFile{std::move(request.path), now};
        return Answer{text_response(404, "Not Found"), now};
    }
    if (auto refused = foreign_page(head))
        return Answer{std::move(*refused), now};
    if (auto refused = auth_layer(state, request.query))
        return Answer{std::move(*refused), now};
    // The path is known but not with this method. Allow is gathered from every row that matches,
    // giving "GET, PUT" for "/file". HEAD has no row of its own, so on a table path it ends here
    // too.
    if (!found) {
        Response refused = empty_response(405);
        for (const Route& candidate : routes) {
            if (match(candidate.path, request.path)) {
                refused.allow += refused.allow.empty() ? "" : ", ";
                refused.allow += std::string(boost::beast::http::to_string(candidate.method));
            }
        }
        return Answer{std::move(refused), now};
    }
    // Refuses by the declared length alone; a request that declares none goes on from here
    // unmeasured.
    if (head.content_length && *head.content_length > max_body_bytes)
        return Answer{text_response(413, reason_text(413).data()), now};
    // The decision keeps a pointer to the table row, which stays valid because the table has
    // static storage.
    if (found->handler || found->async)
        return Handle{found, std::move(request), after_body};
    if (found->stream)
        return Stream{found->stream, std::move(request), after_body};
    // A row with no handler, async or stream function means an upgrade, as "/ws" does; a new row
    // left without one would be upgraded as well.
    return Upgrade{};
}

// These three kinds are returned only after the token check has passed. An Answer does not count,
// because it may come from before that check as well as after it.
bool carries_token(const Decision& decision) {
    return std::holds_alternative<Handle>(decision) || std::holds_alternative<Stream>(decision) ||
           std::holds_alternative<Upgrade>(decision);
}

} // namespace server::service
