// GCC 12 takes the sized delete of Asio's coroutine frames for a mismatch with their allocation (a known
// false positive of -Wmismatched-new-delete on awaitable frames).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/service/service.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <sys/stat.h>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/core.h>

#include "player/pool.hpp"
#include "server/async.hpp"
#include "server/entry.hpp"
#include "server/export/routes.hpp"
#include "server/export/job_scope.hpp"
#include "server/launcher.hpp"
#include "server/runtime.hpp"
#include "server/service/routes.hpp"
#include "server/service/ws.hpp"
#include "server/terminal.hpp"
#include "server/service/watcher.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace server::service {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint32_t max_header_bytes = 64 * 1024;
// When accepting fails for want of descriptors or memory, the next try waits this long.
constexpr auto accept_backoff = std::chrono::milliseconds(100);
// A connection closed after an answer keeps reading (and dropping) what the client still sends for this
// long, so that closing with unread data does not reset the connection before the answer arrives.
constexpr auto linger_timeout = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 1024 * 1024;
// How long a stopping service waits for its builds and exports to unwind.
constexpr auto jobs_stop_timeout = std::chrono::seconds(30);

// Where a route's handler runs: file work on the blocking pool, frames and trees on the render pool,
// trivial ones at once on the event loop.
enum class Work { file, render, inline_ };

using Handler = Response (*)(const AppState&, const Request&);
using AsyncHandler = asio::awaitable<Response> (*)(AppState, Request, TaskContext);
using StreamHandler = export_::StreamStart (*)(const AppState&, const Request&, TaskContext);

struct Route {
    http::verb method;
    std::string_view path; // a trailing "{n}" stands for one non-empty path segment
    Handler handler = nullptr;
    Work work = Work::file;
    AsyncHandler async = nullptr;   // answers once its job has ended
    StreamHandler stream = nullptr; // answers with an event stream
    // All three null: the WebSocket route.
};

// Every route is behind the token check; the export routes join this table.
constexpr Route routes[] = {
    {http::verb::get, "/ws"},
    {http::verb::get, "/ls", ls_handler},
    {http::verb::get, "/file", file_handler},
    {http::verb::put, "/file", file_save_handler},
    {http::verb::post, "/new-file", new_file_handler},
    {http::verb::post, "/new-dir", new_dir_handler},
    {http::verb::get, "/frame/{n}", frame_handler, Work::render},
    {http::verb::get, "/frames", frames_handler, Work::render},
    {http::verb::post, "/cancel-frames", cancel_frames_handler, Work::inline_},
    {http::verb::get, "/tree/{n}", tree_handler, Work::render},
    {http::verb::get, "/trees", trees_handler, Work::render},
    {http::verb::get, "/node-bounds", node_bounds_handler, Work::render},
    {.method = http::verb::post, .path = "/export-video", .stream = export_::export_handler},
    {.method = http::verb::post, .path = "/export-seq-video", .stream = export_::export_seq_video_handler},
    {.method = http::verb::post, .path = "/export-player", .async = package::export_player_handler},
    {.method = http::verb::post, .path = "/export-pdf", .async = pdf_export::export_pdf_handler},
};

// The path parameter when `path` matches the route's path, else nothing.
std::optional<std::string_view> match(std::string_view pattern, std::string_view path) {
    constexpr std::string_view parameter = "{n}";
    if (!pattern.ends_with(parameter))
        return pattern == path ? std::optional<std::string_view>("") : std::nullopt;
    const std::string_view prefix = pattern.substr(0, pattern.size() - parameter.size());
    if (!path.starts_with(prefix))
        return std::nullopt;
    const std::string_view segment = path.substr(prefix.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos)
        return std::nullopt;
    return segment;
}

bool same_token(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

// The token check: nothing when the request may pass, else its answer.
std::optional<Response> auth_layer(const AppState& state, std::string_view raw_query) {
    auto token = Query::parse(raw_query).text("token");
    if (!token)
        return query_rejection(token.error());
    if (!*token || !same_token(**token, *state.token))
        return empty_response(401);
    return std::nullopt;
}

std::string_view content_type_for(const std::filesystem::path& path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},       {".htm", "text/html"},     {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},      {".json", "application/json"},
        {".map", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},   {".gif", "image/gif"},
        {".webp", "image/webp"},      {".ico", "image/x-icon"},  {".wasm", "application/wasm"},
        {".woff", "font/woff"},       {".woff2", "font/woff2"},  {".ttf", "font/ttf"},
        {".otf", "font/otf"},         {".txt", "text/plain"},    {".xml", "text/xml"},
    };
    std::string extension = path.extension().string();
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [ext, type] : types) {
        if (extension == ext)
            return type;
    }
    return "application/octet-stream";
}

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

// A file under the static directory, or 404.
Response static_file(const std::filesystem::path& root, std::string_view raw_path) {
    auto decoded = percent_decode_path(raw_path);
    if (!decoded)
        return text_response(404, "Not Found");
    std::filesystem::path path = root;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".")
            continue;
        if (segment == ".." || segment.find('\\') != std::string_view::npos)
            return text_response(404, "Not Found");
        path /= segment;
    }
    struct stat metadata;
    if (::stat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode))
        path /= "index.html";
    // Regular files only, opened without waiting (a FIFO would hold the connection's thread).
    auto content = support::read_file(path);
    if (!content)
        return text_response(404, "Not Found");
    return Response{200, std::string(content_type_for(path)), std::move(*content)};
}

using WatchChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, WatchResult)>;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The answer status of a request the parser refused, or nothing when the connection just ended (closed,
// timed out, cut off mid-message).
std::optional<unsigned> refusal_status(const boost::system::error_code& error) {
    if (error == http::error::header_limit)
        return 431;
    if (error == http::error::body_limit)
        return 413;
    if (error.category() != http::make_error_code(http::error::bad_method).category() ||
        error == http::error::end_of_stream || error == http::error::partial_message)
        return std::nullopt;
    return 400;
}

std::string_view reason_text(unsigned status) {
    switch (status) {
    case 413:
        return "Failed to buffer the request body: length limit exceeded";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Bad Request";
    }
}

// What connections use: shared with them, so that they may end after the service object.
struct Shared {
    Shared(Runtime& r, AppState s, std::filesystem::path dist, ServiceLimits l,
           const asio::any_io_executor& executor)
        : runtime(r), state(std::move(s)), web_dist(std::move(dist)), limits(l), slot_freed(executor, 1) {}
    Runtime& runtime;
    AppState state;
    std::filesystem::path web_dist;
    ServiceLimits limits;
    ConnectionRegistry registry;
    std::shared_ptr<JobScope> jobs = std::make_shared<JobScope>();
    std::shared_ptr<lancher::BuildFiles> build_files = std::make_shared<lancher::BuildFiles>();
    std::atomic<std::size_t> open_connections{0};
    // Told when a connection ends, so that an accept loop at the cap tries again.
    Signal slot_freed;

    TaskContext tasks() { return TaskContext{&runtime, jobs}; }
};

// Counts one open connection for as long as it lives.
struct OpenConnection {
    std::shared_ptr<Shared> shared;
    ~OpenConnection() {
        shared->open_connections.fetch_sub(1);
        shared->slot_freed.try_send(boost::system::error_code{});
    }
};

class Service final : public RunningService {
public:
    Service(Runtime& runtime, AppState state, std::filesystem::path web_dist, ServiceLimits limits)
        : runtime_(runtime), acceptor_(asio::make_strand(runtime.worker_pool())),
          backoff_(acceptor_.get_executor()),
          shared_(std::make_shared<Shared>(runtime, std::move(state), std::move(web_dist), limits,
                                           acceptor_.get_executor())) {}

    // Stops accepting, ends every connection, build and export (killing their children), waits until they
    // have unwound (removing their temporary files) and removes the builds' private directory.
    ~Service() override {
        // The channel first: the watcher thread may be waiting to hand over a result.
        if (watch_channel_)
            watch_channel_->close();
        watcher_.reset();
        asio::post(acceptor_.get_executor(), [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            backoff_.cancel();
            shared_->slot_freed.close();
        });
        shared_->jobs->stop();
        shared_->registry.close_all();
        // The accept loop refers to this object: wait until it has ended.
        if (serving_)
            accept_done_.get_future().wait();
        if (!shared_->jobs->wait_idle(jobs_stop_timeout))
            PW_LOG_WARN("server::service", "builds or exports still running after the service stopped");
        shared_->build_files->remove();
    }

    std::uint16_t bound_port() const override { return port_; }
    const AppState& state() const override { return shared_->state; }

    support::Status start_watcher() {
        watch_channel_ = std::make_shared<WatchChannel>(runtime_.worker_pool(), 128);
        auto channel = watch_channel_;
        auto watcher = DirectoryWatcher::start(".", [channel](WatchResult result) {
            try {
                channel->async_send(boost::system::error_code{}, std::move(result), asio::use_future).get();
            } catch (const std::exception&) {
                // the task is gone: the result is dropped
            }
        });
        if (!watcher)
            return support::fail("failed to watch project directory: {}", watcher.error().message());
        watcher_ = std::move(*watcher);

        std::error_code error;
        std::filesystem::path root = std::filesystem::current_path(error);
        if (error)
            root.clear();
        asio::co_spawn(runtime_.worker_pool(), watch_task(channel, shared_->state, std::move(root)),
                       asio::detached);
        return {};
    }

    support::Status bind(std::uint16_t port) {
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

    void serve() {
        serving_ = true;
        asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
    }

private:
    static asio::awaitable<void> watch_task(std::shared_ptr<WatchChannel> channel, AppState state,
                                            std::filesystem::path root) {
        for (;;) {
            auto [error, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
            for (std::string& path : changed_paths(result, *state.recent_saves, root))
                state.file_changes_tx->send(path);
        }
    }

    asio::awaitable<void> accept_loop() {
        while (acceptor_.is_open()) {
            // At the cap, the next client waits in the listen queue until a connection ends.
            while (shared_->open_connections.load() >= shared_->limits.max_connections) {
                auto [closed] =
                    co_await shared_->slot_freed.async_receive(asio::as_tuple(asio::use_awaitable));
                if (closed)
                    break;
            }
            if (!acceptor_.is_open())
                break;
            auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(runtime_.worker_pool()),
                                                                   asio::as_tuple(asio::use_awaitable));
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
            shared_->open_connections.fetch_add(1);
            asio::co_spawn(socket.get_executor(), session(shared_, std::move(socket)), asio::detached);
        }
        accept_done_.set_value();
    }

    static asio::awaitable<Response> run_handler(std::shared_ptr<Shared> shared, const Route* route,
                                                 Request request) {
        auto run = [&shared, route, &request]() -> Response {
            try {
                return route->handler(shared->state, request);
            } catch (const std::exception&) {
                return text_response(500, "background task failed");
            }
        };
        switch (route->work) {
        case Work::inline_:
            co_return run();
        case Work::render:
            co_return co_await on_pool(shared->runtime.render_pool(), run);
        case Work::file:
            break;
        }
        co_return co_await on_pool(shared->runtime.blocking_pool(), run);
    }

    static asio::awaitable<Response> run_async_handler(std::shared_ptr<Shared> shared, const Route* route,
                                                       Request request) {
        try {
            auto handling = route->async(shared->state, std::move(request), shared->tasks());
            co_return co_await std::move(handling);
        } catch (const std::exception&) {
            co_return text_response(500, "background task failed");
        }
    }

    // After an answer that closes the connection: no more sending, and what the client still sends is
    // read and dropped for a moment, so the answer is not lost to a reset.
    static asio::awaitable<void> close_gently(beast::tcp_stream& stream) {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(linger_timeout);
        std::array<char, 4096> scratch;
        for (std::size_t drained = 0; drained < linger_bytes;) {
            auto [error, n] =
                co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
            if (error)
                break;
            drained += n;
        }
    }

    // An export's events as server-sent events in a chunked body, until the job's last sender is gone or
    // the client stops reading; the job runs on either way. The connection closes after the stream.
    static asio::awaitable<void> write_event_stream(beast::tcp_stream& stream, unsigned version,
                                                    export_::EventReceiver receiver, ServiceLimits limits) {
        // One pending wake-up at most: a send that comes before the wait is not lost.
        using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        auto signal = std::make_shared<Signal>(stream.get_executor(), 1);
        receiver.set_waker([weak = std::weak_ptr<Signal>(signal)] {
            if (auto ready = weak.lock())
                ready->try_send(boost::system::error_code{});
        });
        http::response<http::empty_body> response{http::status::ok, version};
        response.set(http::field::content_type, "text/event-stream");
        response.set(http::field::cache_control, "no-cache");
        response.chunked(true);
        response.keep_alive(false);
        http::response_serializer<http::empty_body> serializer(response);
        // A client that stops reading loses the stream (the job runs on); it cannot hold it open.
        stream.expires_after(limits.write_timeout);
        auto [header_error, header_bytes] =
            co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (header_error)
            co_return;
        std::string text;
        for (;;) {
            const auto poll = receiver.try_receive(text);
            if (poll == export_::EventReceiver::Poll::closed) {
                stream.expires_after(limits.write_timeout);
                co_await asio::async_write(stream, http::make_chunk_last(),
                                           asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            if (poll == export_::EventReceiver::Poll::empty) {
                auto [wait_error] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
                if (wait_error)
                    co_return;
                continue;
            }
            const std::string event = export_::sse_event(text);
            stream.expires_after(limits.write_timeout);
            auto [error, bytes] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(event)),
                                                             asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
        }
    }

    // A refused request's answer; the connection closes after it.
    static asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned status,
                                        std::chrono::milliseconds write_timeout) {
        http::response<http::string_body> response{static_cast<http::status>(status), 11};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = std::string(reason_text(status));
        response.prepare_payload();
        response.keep_alive(false);
        stream.expires_after(write_timeout);
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    }

    // Holds `shared`, so a session may outlive the service object.
    static asio::awaitable<void> session(std::shared_ptr<Shared> shared, tcp::socket socket) {
        const OpenConnection counted{shared};
        beast::tcp_stream stream(std::move(socket));
        // The closer may be called after this session has ended or handed its stream over: `alive` says.
        auto alive = std::make_shared<int>(0);
        auto closer = std::make_shared<ConnectionRegistry::Closer>(
            [&stream, executor = stream.get_executor(), weak = std::weak_ptr<int>(alive)] {
                asio::post(executor, [&stream, weak] {
                    if (weak.lock())
                        stream.socket().close();
                });
            });
        shared->registry.add(closer);
        beast::flat_buffer buffer;
        bool answered_and_closing = false;
        for (;;) {
            if (buffer.size() == 0) {
                // Between requests: the connection may idle, but not for ever.
                stream.expires_after(shared->limits.idle_timeout);
                auto [idle_error, got] = co_await stream.async_read_some(buffer.prepare(4096),
                                                                         asio::as_tuple(asio::use_awaitable));
                if (idle_error)
                    break;
                buffer.commit(got);
            }
            stream.expires_after(shared->limits.request_timeout);
            http::request_parser<http::string_body> parser;
            parser.header_limit(max_header_bytes);
            // No limit while the header is read: an oversized Content-Length is answered after the token
            // check.
            parser.body_limit(boost::none);
            auto [read_error, read_bytes] =
                co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (read_error) {
                if (auto status = refusal_status(read_error)) {
                    co_await refuse(stream, *status, shared->limits.write_timeout);
                    answered_and_closing = true;
                }
                break;
            }
            auto& header = parser.get();
            const std::string_view target = header.target();
            const std::size_t question = target.find('?');
            Request request;
            request.path = std::string(target.substr(0, question));
            request.query =
                question == std::string_view::npos ? "" : std::string(target.substr(question + 1));

            std::optional<Response> answer;
            bool body_read = parser.is_done();
            const Route* route = nullptr;
            bool path_known = false;
            for (const Route& candidate : routes) {
                if (auto parameter = match(candidate.path, request.path)) {
                    path_known = true;
                    if (candidate.method == header.method()) {
                        route = &candidate;
                        // A parameter that decodes to a NUL stays as written, and fails to read as one.
                        request.path_parameter =
                            percent_decode_path(*parameter).value_or(std::string(*parameter));
                        break;
                    }
                }
            }

            if (!path_known) {
                if (header.method() == http::verb::get || header.method() == http::verb::head)
                    answer = static_file(shared->web_dist, request.path);
                else
                    answer = text_response(404, "Not Found");
            } else if (auto refused = auth_layer(shared->state, request.query)) {
                answer = std::move(refused);
            } else if (!route) {
                answer = empty_response(405);
            } else if (header.has_content_length() && parser.content_length() &&
                       *parser.content_length() > max_body_bytes) {
                answer = text_response(413, reason_text(413).data());
            } else if (parser.body_limit(max_body_bytes);
                       !route->handler && !route->stream && !route->async) {
                if (!body_read) {
                    auto [error, bytes] = co_await http::async_read(stream, buffer, parser,
                                                                    asio::as_tuple(asio::use_awaitable));
                    if (error) {
                        if (auto status = refusal_status(error)) {
                            co_await refuse(stream, *status, shared->limits.write_timeout);
                            answered_and_closing = true;
                        }
                        break;
                    }
                }
                alive.reset();
                // The WebSocket layer keeps its own time limits.
                stream.expires_never();
                // Named first: GCC 12 destroys temporaries of a co_await expression twice.
                auto upgrade = parser.release();
                const TaskContext tasks = shared->tasks();
                co_await ws_handler(std::move(stream), std::move(upgrade), shared->state, tasks,
                                    shared->build_files, shared->registry);
                co_return;
            } else {
                if (!body_read) {
                    auto [error, bytes] = co_await http::async_read(stream, buffer, parser,
                                                                    asio::as_tuple(asio::use_awaitable));
                    if (error) {
                        if (auto status = refusal_status(error)) {
                            co_await refuse(stream, *status, shared->limits.write_timeout);
                            answered_and_closing = true;
                        }
                        break;
                    }
                    body_read = true;
                }
                auto& full = parser.get();
                if (auto type = full.find(http::field::content_type); type != full.end())
                    request.content_type = std::string(type->value());
                request.body = std::move(full.body());
                if (route->handler) {
                    answer = co_await run_handler(shared, route, std::move(request));
                } else if (route->async) {
                    answer = co_await run_async_handler(shared, route, std::move(request));
                } else {
                    auto started = route->stream(shared->state, request, shared->tasks());
                    if (auto* receiver = std::get_if<export_::EventReceiver>(&started)) {
                        co_await write_event_stream(stream, header.version(), std::move(*receiver),
                                                    shared->limits);
                        break;
                    }
                    answer = std::move(std::get<Response>(started));
                }
            }

            http::response<http::string_body> response{static_cast<http::status>(answer->status),
                                                       header.version()};
            if (!answer->content_type.empty())
                response.set(http::field::content_type, answer->content_type);
            const bool head = header.method() == http::verb::head;
            response.body() = std::move(answer->body);
            response.prepare_payload();
            if (head)
                response.body().clear();
            // A body left unread would be taken for the next request.
            const bool keep_alive = header.keep_alive() && body_read;
            response.keep_alive(keep_alive);
            http::response_serializer<http::string_body> serializer(response);
            if (head)
                serializer.split(true);
            stream.expires_after(shared->limits.write_timeout);
            auto [write_error, written] =
                head ? co_await http::async_write_header(stream, serializer,
                                                         asio::as_tuple(asio::use_awaitable))
                     : co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
            if (write_error)
                break;
            if (!keep_alive) {
                answered_and_closing = true;
                break;
            }
        }
        if (answered_and_closing && stream.socket().is_open()) {
            co_await close_gently(stream);
        } else {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    Runtime& runtime_;
    tcp::acceptor acceptor_;
    asio::steady_timer backoff_;
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
    std::shared_ptr<WatchChannel> watch_channel_;
    std::unique_ptr<DirectoryWatcher> watcher_;
    std::promise<void> accept_done_;
    bool serving_ = false;
};

} // namespace

std::shared_ptr<const engine::animdef::AnimationDef> get_animation(const AppState& state) {
    std::lock_guard lock(state.animation->mutex);
    return state.animation->value;
}

FramesPool::FramesPool() = default;
FramesPool::~FramesPool() = default;

void FramesPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::lock_guard lock(mutex_);
    if (!pool_)
        pool_ = std::make_unique<player::pool::WorkerPool>(player::pool::default_worker_count());
    pool_->for_each_index(count, job);
}

std::filesystem::path configured_web_dist() {
    if (const char* value = std::getenv("PELLIWARP_WEB_DIST"); value && support::utf8::is_valid(value))
        return value;
    return PELLIWARP_WEB_DIST_DEFAULT;
}

support::Result<std::unique_ptr<RunningService>> launch_service(ServiceOptions options, Runtime& runtime) {
    AppState state{
        .animation = std::make_shared<AnimationSlot>(),
        .config = std::make_shared<ConfigSlot>(),
        .config_tx = std::make_shared<Broadcast<config::ProjectConfig>>(config_capacity),
        .file_changes_tx = std::make_shared<Broadcast<std::string>>(file_changes_capacity),
        .recent_saves = std::make_shared<RecentSaves>(),
        .token = std::make_shared<const std::string>(std::move(options.token)),
        .cancel_render = std::make_shared<std::atomic<bool>>(false),
        .frames_pool = std::make_shared<FramesPool>(),
    };
    state.config->value = std::move(options.config);
    auto service =
        std::make_unique<Service>(runtime, std::move(state), std::move(options.web_dist), options.limits);
    PW_CHECK(service->start_watcher());
    PW_CHECK(service->bind(options.port));
    service->serve();
    return std::unique_ptr<RunningService>(std::move(service));
}

void print_banner(std::uint16_t port, const std::string& token) {
    fmt::print("{}  {}       http://localhost:{}/{}{}?token={}{}\n\n", banner_head, ansi::bold, port,
               ansi::reset, ansi::grey, token, ansi::reset);
    std::fflush(stdout);
}

support::Status start_service(const std::filesystem::path& directory, std::uint16_t port,
                              const std::string& token, config::ProjectConfig config, Runtime& runtime) {
    PW_LOG_INFO("server::service", "serving project",
                ("directory", support::log::display(support::utf8::to_display_text(directory.native()))));
    const std::filesystem::path configured = configured_web_dist();
    std::error_code error;
    std::filesystem::path web_dist = std::filesystem::canonical(configured, error);
    if (error) {
        return support::fail("could not resolve web/dist ({}): {}",
                             support::utf8::to_display_text(configured.native()), error.message());
    }
    auto service = PW_TRY(launch_service(
        ServiceOptions{
            .port = port, .token = token, .config = std::move(config), .web_dist = std::move(web_dist)},
        runtime));
    // SIGINT and SIGTERM end the service cleanly: its children are killed and reaped, its temporary
    // directories and half-written exports removed, and then the program ends by the same signal.
    asio::signal_set signals(runtime.worker_pool(), SIGINT, SIGTERM);
    std::promise<int> received;
    signals.async_wait([&received](const boost::system::error_code& failed, int signal) {
        received.set_value(failed ? SIGTERM : signal);
    });
    print_banner(port, token);
    PW_LOG_INFO("server::service", fmt::format("listening at http://localhost:{}/", port));
    const int signal = received.get_future().get();
    // Back to the default actions: a second signal ends the program at once.
    boost::system::error_code ignored;
    signals.clear(ignored);
    PW_LOG_INFO("server::service", "stopping", ("signal", signal));
    service.reset();
    end_by_signal(signal);
    return {};
}

} // namespace server::service
