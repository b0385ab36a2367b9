#include "server/service/service.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <poll.h>
#include <sys/stat.h>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/core.h>

#include "server/jobs/async.hpp"
#include "server/jobs/exit_signal.hpp"
#include "server/jobs/job_scope.hpp"
#include "server/jobs/net.hpp"
#include "server/jobs/runtime.hpp"
#include "server/render/picture_limit.hpp"
#include "server/service/budget.hpp"
#include "server/service/export_routes.hpp"
#include "server/service/frame_helper.hpp"
#include "server/service/listener.hpp"
#include "server/service/live_build.hpp"
#include "server/service/route.hpp"
#include "server/service/routes.hpp"
#include "server/service/terminal.hpp"
#include "server/service/watcher.hpp"
#include "server/service/ws.hpp"
#include "support/executor.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/utf8.hpp"
#include "support/workers.hpp"

namespace server::service {

namespace {

constexpr std::uint32_t max_header_bytes = 64 * 1024;
// A connection closed after an answer keeps reading (and dropping) what the client still sends for this
// long, so that closing with unread data does not reset the connection before the answer arrives.
constexpr auto linger_timeout = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 1024 * 1024;
// How long a stopping service waits for its builds and exports to unwind.
constexpr auto jobs_stop_timeout = std::chrono::seconds(30);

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

// A file of the static directory, open for reading; it is sent as it is read, so a file costs the same
// however large it is and however slowly its client reads.
struct StaticBody {
    support::UniqueFd file;
    std::string content_type;
};

// The file under the static directory, or the 404 answer.
std::variant<StaticBody, Response> static_file(const std::filesystem::path& root, std::string_view raw_path) {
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
    auto file = support::open_regular_file(path);
    if (!file)
        return text_response(404, "Not Found");
    return StaticBody{std::move(*file), std::string(content_type_for(path))};
}

using WatchChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, WatchResult)>;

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

// Whether the peer of a connection has closed it (or it failed): nothing is read, so a request the client
// sent ahead stays where it is.
bool peer_closed(int fd) {
    pollfd poll_fd{fd, POLLRDHUP, 0};
    return ::poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Whether a Transfer-Encoding value names no coding but "chunked" (an absent field names none).
bool only_chunked(std::string_view value) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view coding = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
            coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
            coding.remove_suffix(1);
        if (!coding.empty() && !beast::iequals(coding, "chunked"))
            return false;
    }
    return true;
}

// A body sent as its pieces, one after another (Response::parts).
struct PartsBody {
    using value_type = std::vector<std::string>;

    static std::uint64_t size(const value_type& parts) {
        std::uint64_t total = 0;
        for (const auto& part : parts)
            total += part.size();
        return total;
    }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& parts) : parts_(parts) {}

        void init(boost::system::error_code& error) { error = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& error) {
            error = {};
            while (next_ < parts_.size() && parts_[next_].empty())
                ++next_;
            if (next_ == parts_.size())
                return boost::none;
            const std::string& part = parts_[next_++];
            return std::make_pair(asio::const_buffer(part.data(), part.size()), next_ < parts_.size());
        }

    private:
        const value_type& parts_;
        std::size_t next_ = 0;
    };
};

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Tells when the client of a connection whose answer is being made has gone, without reading what it may
// have sent ahead: `on_gone` runs then, on the connection's strand. end() stops watching and returns once
// the watch is over, so the socket is the connection's alone again.
class PeerWatch {
public:
    PeerWatch(beast::tcp_stream& stream, std::function<void()> on_gone)
        : ended_(std::make_shared<Signal>(stream.get_executor(), 1)) {
        asio::co_spawn(stream.get_executor(), watch(stream.socket(), std::move(on_gone)),
                       asio::bind_cancellation_slot(stop_.slot(), [ended = ended_](std::exception_ptr) {
                           ended->try_send(boost::system::error_code{});
                       }));
    }
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    asio::awaitable<void> end() {
        stop_.emit(asio::cancellation_type::terminal);
        co_await ended_->async_receive(asio::as_tuple(asio::use_awaitable));
    }

private:
    static asio::awaitable<void> watch(tcp::socket& socket, std::function<void()> on_gone) {
        asio::steady_timer pause(socket.get_executor());
        for (;;) {
            auto [error] =
                co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
            if (peer_closed(socket.native_handle())) {
                on_gone();
                co_return;
            }
            // The client sent more ahead: the socket stays readable, so look again in a while.
            pause.expires_after(std::chrono::milliseconds(250));
            auto [cancelled] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (cancelled)
                co_return;
        }
    }

    asio::cancellation_signal stop_;
    std::shared_ptr<Signal> ended_;
};

// What connections use: shared with them, so that they may end after the service object.
struct Shared {
    Shared(jobs::Runtime& r, AppState s, std::filesystem::path dist, ServiceLimits l)
        : runtime(r), state(std::move(s)), web_dist(std::move(dist)), limits(l) {}
    jobs::Runtime& runtime;
    AppState state;
    std::filesystem::path web_dist;
    ServiceLimits limits;
    std::uint16_t port = 0; // bound: the editor's origin
    ConnectionRegistry registry;
    // Children are made on the blocking pool: a fork of a large process takes a while.
    std::shared_ptr<jobs::JobScope> jobs = std::make_shared<jobs::JobScope>(&runtime.blocking_pool());
    std::shared_ptr<lancher::BuildFiles> build_files = std::make_shared<lancher::BuildFiles>();

    jobs::TaskContext tasks() { return jobs::TaskContext{&runtime, jobs}; }
};

// How reading a request's body ended.
enum class BodyRead { done, refused, ended };

class Service final : public RunningService {
public:
    Service(jobs::Runtime& runtime, AppState state, std::filesystem::path web_dist, ServiceLimits limits)
        : runtime_(runtime), listener_(runtime.worker_pool(), limits.max_connections, limits.token_reserve),
          shared_(std::make_shared<Shared>(runtime, std::move(state), std::move(web_dist), limits)) {}

    // Stops accepting, ends every connection, build and export (killing their children), waits until they
    // have unwound (removing their temporary files) and removes the builds' private directory.
    ~Service() override {
        // Long handlers (frame ranges) end at their next frame.
        shared_->state.stopping->store(true);
        // Frames being drawn in helpers end now, their helpers killed.
        shared_->state.frame_helpers->stop();
        // The channel first: the watcher thread may be waiting to hand over a result.
        if (watch_channel_)
            watch_channel_->close();
        watcher_.reset();
        listener_.close();
        shared_->jobs->stop();
        shared_->registry.close_all();
        listener_.wait_closed();
        if (!shared_->jobs->wait_idle(jobs_stop_timeout))
            PW_LOG_WARN("server::service", "builds or exports still running after the service stopped");
        shared_->build_files->remove();
    }

    std::uint16_t bound_port() const override { return listener_.port(); }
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
        PW_CHECK(listener_.bind(port));
        shared_->port = listener_.port();
        return {};
    }

    void serve() {
        listener_.serve([shared = shared_](tcp::socket socket, OpenConnection counted) {
            const auto executor = socket.get_executor();
            asio::co_spawn(executor, session(shared, std::move(socket), std::move(counted)), asio::detached);
        });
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
            co_return co_await jobs::on_pool(shared->runtime.render_pool(), run);
        case Work::file:
            break;
        }
        co_return co_await jobs::on_pool(shared->runtime.blocking_pool(), run);
    }

    // Runs an export answered at its end in a scope of its own, which is stopped (its builds and encodes
    // killed) when its client goes: nobody would read the answer.
    static asio::awaitable<Response> run_async_handler(std::shared_ptr<Shared> shared, const Route* route,
                                                       Request request, beast::tcp_stream& stream) {
        const jobs::TaskContext tasks{&shared->runtime, shared->jobs->nested()};
        PeerWatch watch(stream, [scope = tasks.scope] { scope->stop(); });
        Response answer;
        try {
            auto handling = route->async(shared->state, std::move(request), tasks);
            answer = co_await std::move(handling);
        } catch (const std::exception&) {
            answer = text_response(500, "background task failed");
        }
        auto ending = watch.end();
        co_await std::move(ending);
        co_return answer;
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

    // An export's events as server-sent events in a chunked body, until the job's last sender is gone. A
    // client that leaves, or stops reading for longer than the write time limit, loses the stream and its
    // job is stopped. The connection closes after the stream.
    static asio::awaitable<void> write_event_stream(beast::tcp_stream& stream, unsigned version,
                                                    export_::StartedStream started, ServiceLimits limits) {
        export_::EventReceiver& receiver = started.receiver;
        // One pending wake-up at most: a send that comes before the wait is not lost.
        auto signal = std::make_shared<Signal>(stream.get_executor(), 1);
        receiver.set_waker([weak = std::weak_ptr<Signal>(signal)] {
            if (auto ready = weak.lock())
                ready->try_send(boost::system::error_code{});
        });
        // Whatever ends the stream before the job has, the job goes with it.
        struct StopJob {
            std::shared_ptr<jobs::JobScope> job;
            bool finished = false;
            ~StopJob() {
                if (job && !finished)
                    job->stop();
            }
        } stop_job{started.job};
        // A closed signal: the client has gone.
        PeerWatch watch(stream, [signal] { signal->close(); });
        http::response<http::empty_body> response{http::status::ok, version};
        response.set(http::field::content_type, "text/event-stream");
        response.set(http::field::cache_control, "no-cache");
        response.chunked(true);
        response.keep_alive(false);
        http::response_serializer<http::empty_body> serializer(response);
        stream.expires_after(limits.write_timeout);
        auto [header_error, header_bytes] =
            co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        std::string text;
        while (!header_error) {
            const auto poll = receiver.try_receive(text);
            if (poll == export_::EventReceiver::Poll::closed) {
                stop_job.finished = true;
                stream.expires_after(limits.write_timeout);
                co_await asio::async_write(stream, http::make_chunk_last(),
                                           asio::as_tuple(asio::use_awaitable));
                break;
            }
            if (poll == export_::EventReceiver::Poll::empty) {
                auto [wait_error] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
                if (wait_error)
                    break;
                continue;
            }
            const std::string event = export_::sse_event(text);
            stream.expires_after(limits.write_timeout);
            auto [error, bytes] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(event)),
                                                             asio::as_tuple(asio::use_awaitable));
            if (error)
                break;
        }
        auto ending = watch.end();
        co_await std::move(ending);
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

    // Reads the rest of the request, up to max_body_bytes; a body the parser refuses is answered, after
    // which the connection closes.
    static asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               http::request_parser<http::string_body>& parser,
                                               std::chrono::milliseconds write_timeout) {
        const bool complete = parser.is_done();
        parser.body_limit(max_body_bytes);
        if (complete)
            co_return BodyRead::done;
        // A client that waits for word before sending its body gets it once the request may go on.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            stream.expires_after(write_timeout);
            auto [error, bytes] =
                co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return BodyRead::ended;
        }
        auto [error, bytes] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (!error)
            co_return BodyRead::done;
        if (auto status = refusal_status(error)) {
            co_await refuse(stream, *status, write_timeout);
            co_return BodyRead::refused;
        }
        co_return BodyRead::ended;
    }

    enum class Written { keep_open, closing, failed };

    // The answer's body is charged to the client budget (unless its handler did) before it goes out; a
    // body the budget cannot hold now is not sent, and 503 goes instead.
    static void charge(Response& answer, Budget& budget) {
        // Small bodies are not counted: the connections they go out on are.
        constexpr std::size_t uncounted = 64 * 1024;
        if (answer.hold || (answer.body.size() < uncounted && answer.parts.empty()))
            return;
        auto reserved = budget.try_reserve(answer.body.size() + PartsBody::size(answer.parts));
        if (reserved && *reserved) {
            answer.hold = std::make_shared<Budget::Reservation>(std::move(**reserved));
            return;
        }
        PW_LOG_WARN("server::service", "answer refused: the client budget is full",
                    ("bytes", answer.body.size()));
        answer = text_response(503, std::string(budget_refusal));
    }

    template <class Body>
    static asio::awaitable<Written> send_response(beast::tcp_stream& stream, http::response<Body>& response,
                                                  Reply reply, std::chrono::milliseconds write_timeout) {
        response.keep_alive(reply.keep_alive);
        http::response_serializer<Body> serializer(response);
        if (reply.head_only)
            serializer.split(true);
        stream.expires_after(write_timeout);
        auto [write_error, written] =
            reply.head_only
                ? co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable))
                : co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (write_error)
            co_return Written::failed;
        co_return reply.keep_alive ? Written::keep_open : Written::closing;
    }

    static asio::awaitable<Written> write_answer(beast::tcp_stream& stream, Response& answer,
                                                 unsigned version, Reply reply,
                                                 std::chrono::milliseconds write_timeout) {
        const auto fill = [&](auto& response) {
            if (!answer.content_type.empty())
                response.set(http::field::content_type, answer.content_type);
            if (!answer.allow.empty())
                response.set(http::field::allow, answer.allow);
        };
        if (!answer.parts.empty()) {
            http::response<PartsBody> response{static_cast<http::status>(answer.status), version};
            fill(response);
            response.body() = std::move(answer.parts);
            if (!answer.body.empty())
                response.body().insert(response.body().begin(), std::move(answer.body));
            response.prepare_payload();
            co_return co_await send_response(stream, response, reply, write_timeout);
        }
        http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
        fill(response);
        response.body() = std::move(answer.body);
        response.prepare_payload();
        if (reply.head_only)
            response.body().clear();
        co_return co_await send_response(stream, response, reply, write_timeout);
    }

    // A static file, read as it is sent.
    static asio::awaitable<Written> write_file(beast::tcp_stream& stream, StaticBody file, unsigned version,
                                               Reply reply, std::chrono::milliseconds write_timeout) {
        using FileBody = http::basic_file_body<beast::file_posix>;
        beast::file_posix posix;
        posix.native_handle(file.file.release());
        http::response<FileBody> response{http::status::ok, version};
        response.set(http::field::content_type, file.content_type);
        boost::system::error_code error;
        response.body().reset(std::move(posix), error);
        if (error) {
            Response failed = text_response(500, "could not read file");
            co_return co_await write_answer(stream, failed, version, reply, write_timeout);
        }
        response.prepare_payload();
        co_return co_await send_response(stream, response, reply, write_timeout);
    }

    // How a request was carried out: answered (the connection stays open or closes), ended without an
    // answer, or handed over to the WebSocket route.
    enum class Outcome { keep_open, closing, ended, handed_over };

    // Reads the rest of the request when the decision needs it, then does what the decision says.
    static asio::awaitable<Outcome> carry_out(std::shared_ptr<Shared> shared, beast::tcp_stream& stream,
                                              beast::flat_buffer& buffer,
                                              http::request_parser<http::string_body>& parser,
                                              Decision& decision, std::shared_ptr<int>& alive) {
        const unsigned version = parser.get().version();
        const auto written_outcome = [](Written written) {
            return written == Written::failed    ? Outcome::ended
                   : written == Written::closing ? Outcome::closing
                                                 : Outcome::keep_open;
        };
        const auto write_timeout = shared->limits.write_timeout;
        Response answer;
        Reply reply;
        if (auto* now = std::get_if<Answer>(&decision)) {
            answer = std::move(now->response);
            reply = now->reply;
        } else if (auto* file = std::get_if<StaticFile>(&decision)) {
            auto found = static_file(shared->web_dist, file->path);
            if (auto* body = std::get_if<StaticBody>(&found))
                co_return written_outcome(
                    co_await write_file(stream, std::move(*body), version, file->reply, write_timeout));
            answer = std::get<Response>(std::move(found));
            reply = file->reply;
        } else {
            const BodyRead read = co_await read_body(stream, buffer, parser, write_timeout);
            if (read != BodyRead::done)
                co_return read == BodyRead::refused ? Outcome::closing : Outcome::ended;
            if (std::holds_alternative<Upgrade>(decision)) {
                alive.reset();
                // The WebSocket layer keeps its own time limits.
                stream.expires_never();
                // Named first: GCC 12 destroys temporaries of a co_await expression twice.
                auto upgrade = parser.release();
                const jobs::TaskContext tasks = shared->tasks();
                co_await ws_handler(std::move(stream), std::move(upgrade), shared->state, tasks,
                                    shared->build_files, shared->registry, write_timeout);
                co_return Outcome::handed_over;
            }
            auto& full = parser.get();
            std::optional<std::string> content_type;
            if (auto type = full.find(http::field::content_type); type != full.end())
                content_type = std::string(type->value());
            if (auto* handle = std::get_if<Handle>(&decision)) {
                handle->request.content_type = std::move(content_type);
                handle->request.body = std::move(full.body());
                // The session waits for the handler meanwhile, so the socket stays open until then.
                handle->request.client_gone = [fd = stream.socket().native_handle()] {
                    return peer_closed(fd);
                };
                reply = handle->reply;
                if (handle->route->handler)
                    answer = co_await run_handler(shared, handle->route, std::move(handle->request));
                else
                    answer =
                        co_await run_async_handler(shared, handle->route, std::move(handle->request), stream);
            } else {
                auto& streamed = std::get<Stream>(decision);
                streamed.request.content_type = std::move(content_type);
                streamed.request.body = std::move(full.body());
                reply = streamed.reply;
                const jobs::TaskContext tasks{&shared->runtime, shared->jobs->nested()};
                auto started = streamed.start(shared->state, streamed.request, tasks);
                if (auto* job = std::get_if<export_::StartedStream>(&started)) {
                    co_await write_event_stream(stream, version, std::move(*job), shared->limits);
                    co_return Outcome::ended;
                }
                answer = std::move(std::get<Response>(started));
            }
        }
        charge(answer, *shared->state.client_budget);
        co_return written_outcome(co_await write_answer(stream, answer, version, reply, write_timeout));
    }

    // Reads each request's header, asks route() what to do and does it. Holds `shared`, so a session may
    // outlive the service object.
    static asio::awaitable<void> session(std::shared_ptr<Shared> shared, tcp::socket socket,
                                         OpenConnection counted) {
        OpenConnection held = std::move(counted);
        beast::tcp_stream stream(std::move(socket));
        if (held.admission() == Admission::over) {
            // Over both caps: told at once, rather than left waiting.
            co_await refuse(stream, 503, shared->limits.write_timeout);
            co_await close_gently(stream);
            co_return;
        }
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
        const auto accepted = std::chrono::steady_clock::now();
        const ServiceLimits& limits = shared->limits;
        beast::flat_buffer buffer;
        bool answered_and_closing = false;
        for (bool first = true;; first = false) {
            if (buffer.size() == 0) {
                // Before its first byte a connection may wait only briefly; between requests it may idle,
                // but not for ever.
                stream.expires_after(first ? limits.first_byte_timeout : limits.idle_timeout);
                auto [idle_error, got] = co_await stream.async_read_some(buffer.prepare(4096),
                                                                         asio::as_tuple(asio::use_awaitable));
                if (idle_error)
                    break;
                buffer.commit(got);
            }
            // A connection taken into the room kept for the token has until its first deadline for its
            // whole first header.
            const bool probation = first && held.admission() == Admission::reserved;
            if (probation)
                stream.expires_at(accepted + limits.first_byte_timeout);
            else
                stream.expires_after(limits.request_timeout);
            http::request_parser<http::string_body> parser;
            parser.header_limit(max_header_bytes);
            // No limit while the header is read: an oversized Content-Length is answered after the token
            // check.
            parser.body_limit(boost::none);
            auto [read_error, read_bytes] =
                co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (read_error) {
                if (auto status = refusal_status(read_error)) {
                    co_await refuse(stream, *status, limits.write_timeout);
                    answered_and_closing = true;
                }
                break;
            }
            auto& header = parser.get();
            // Chunked is the one transfer coding taken: a body in any other would be stored as sent.
            if (!only_chunked(header[http::field::transfer_encoding])) {
                co_await refuse(stream, 501, limits.write_timeout);
                answered_and_closing = true;
                break;
            }
            const auto field = [&header](http::field name) -> std::optional<std::string_view> {
                auto found = header.find(name);
                return found == header.end() ? std::nullopt : std::optional<std::string_view>(found->value());
            };
            const RequestHead head{
                .method = header.method(),
                .target = header.target(),
                .content_length = header.has_content_length() && parser.content_length()
                                      ? std::optional<std::uint64_t>(*parser.content_length())
                                      : std::nullopt,
                .keep_alive = header.keep_alive(),
                .complete = parser.is_done(),
                .host = field(http::field::host),
                .origin = field(http::field::origin),
                .service_port = shared->port,
            };
            Decision decision = route(head, shared->state);
            if (carries_token(decision)) {
                held.trust();
            } else if (probation) {
                co_await refuse(stream, 503, limits.write_timeout);
                answered_and_closing = true;
                break;
            }
            const Outcome outcome = co_await carry_out(shared, stream, buffer, parser, decision, alive);
            if (outcome == Outcome::handed_over)
                co_return;
            if (outcome != Outcome::keep_open) {
                answered_and_closing = outcome == Outcome::closing;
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

    jobs::Runtime& runtime_;
    Listener listener_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<WatchChannel> watch_channel_;
    std::unique_ptr<DirectoryWatcher> watcher_;
};

} // namespace

std::shared_ptr<const engine::animdef::AnimationDef> get_animation(const AppState& state) {
    std::lock_guard lock(state.animation->mutex);
    return state.animation->value;
}

std::pair<std::shared_ptr<const engine::animdef::AnimationDef>, std::shared_ptr<const DocumentText>>
get_document(const AppState& state) {
    std::lock_guard lock(state.animation->mutex);
    return {state.animation->value, state.animation->document};
}

FramesPool::FramesPool() = default;
FramesPool::~FramesPool() = default;

std::size_t FramesPool::threads() {
    return support::default_render_workers() + 1;
}

void FramesPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::lock_guard lock(mutex_);
    if (!pool_)
        pool_ = std::make_unique<support::Executor>(support::default_render_workers() - 1);
    pool_->for_each_index(count, job);
}

std::filesystem::path configured_web_dist() {
    if (const char* value = std::getenv("PELLIWARP_WEB_DIST"); value && support::utf8::is_valid(value))
        return value;
    return PELLIWARP_WEB_DIST_DEFAULT;
}

support::Result<std::unique_ptr<RunningService>> launch_service(ServiceOptions options,
                                                                jobs::Runtime& runtime) {
    AppState state{
        .animation = std::make_shared<AnimationSlot>(),
        .config = std::make_shared<ConfigSlot>(),
        .config_tx = std::make_shared<Broadcast<config::ProjectConfig>>(config_capacity),
        .file_changes_tx = std::make_shared<Broadcast<std::string>>(file_changes_capacity),
        .recent_saves = std::make_shared<RecentSaves>(),
        .token = std::make_shared<const std::string>(std::move(options.token)),
        .cancel_render = std::make_shared<std::atomic<bool>>(false),
        .frames_pool = std::make_shared<FramesPool>(),
        .frame_helpers = std::make_shared<FrameHelpers>(options.helper_program, FramesPool::threads()),
        .stopping = std::make_shared<std::atomic<bool>>(false),
        .client_budget = std::make_shared<Budget>(
            options.limits.client_budget
                ? options.limits.client_budget
                : std::min(default_client_budget, support::memory_budget_limit() / 2),
            "bytes"),
        .export_slots = std::make_shared<export_::ExportSlots>(options.limits.max_export_jobs),
        .helper_program = options.helper_program,
        .export_helper_budget = support::helper_memory_budget(options.limits.max_export_jobs),
        .range_answer_bytes = options.limits.range_answer_bytes,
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
                              const std::string& token, config::ProjectConfig config,
                              jobs::Runtime& runtime) {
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
    // directories and half-written exports removed, and then the program ends by the same signal. The
    // signal is heard here whatever the runtime's threads are doing; the process's watchdog ends the
    // program by it all the same when the stop takes too long, or at a second signal.
    support::InterruptScope interrupts;
    print_banner(port, token);
    PW_LOG_INFO("server::service", fmt::format("listening at http://localhost:{}/", port));
    const int signal = support::InterruptScope::wait();
    PW_LOG_INFO("server::service", "stopping", ("signal", signal));
    service.reset();
    jobs::end_by_signal(signal);
    return {};
}

} // namespace server::service
