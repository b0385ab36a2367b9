// The WebSocket session: handshake checks, the upgrade, and one connection's reader and writer.

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/jobs/net.hpp"
#include "server/jobs/runtime.hpp"
#include "server/service/channels.hpp"
#include "server/service/ws.hpp"
#include "support/json_reader.hpp"
#include "support/log.hpp"

namespace server::service {

namespace {

constexpr std::size_t message_capacity = 64;
constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;
// A message may reach 64 MiB but a single frame only 16 MiB, so a message of the greatest size has
// to come in at least four frames.
constexpr std::uint64_t max_frame_bytes = 16 * 1024 * 1024;

// Follows the frame headers in a client's byte stream (RFC 6455 section 5.2) and tells when a frame
// announces a payload over the limit: Beast limits whole messages only.
class FrameScanner {
public:
    explicit FrameScanner(std::uint64_t limit) : limit_(limit) {}

    // False once a frame over the limit has begun.
    bool scan(const std::uint8_t* data, std::size_t size) {
        // A read may end anywhere, even inside a header, so `header_`, `have_` and `payload_left_`
        // carry the position over to the next call. The bytes must pass through here in order and
        // once; a byte missed or repeated would make payload be taken for a header.
        while (size > 0) {
            if (payload_left_ > 0) {
                const std::size_t skip =
                    static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
                payload_left_ -= skip;
                data += skip;
                size -= skip;
                continue;
            }
            header_[have_++] = *data++;
            --size;
            if (have_ < 2)
                continue;
            // The low 7 bits hold the length itself up to 125; 126 and 127 announce 2 or 8 length
            // bytes after it. The top bit announces a 4-byte mask key.
            const unsigned short_length = header_[1] & 0x7F;
            const std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
            const std::size_t mask_bytes = (header_[1] & 0x80) ? 4 : 0;
            if (have_ < 2 + length_bytes + mask_bytes)
                continue;
            // For the header bytes 81 FE 01 00 and four mask bytes, `short_length` is 126, so the
            // loop runs twice over 01 00 and gives 1, then 1 << 8 | 0 = 256.
            std::uint64_t length = short_length;
            if (length_bytes > 0) {
                length = 0;
                for (std::size_t i = 0; i < length_bytes; ++i)
                    length = length << 8 | header_[2 + i];
            }
            have_ = 0;
            // A length equal to the limit still passes. After false the payload is not skipped, so
            // the scanner must not be used again.
            if (length > limit_)
                return false;
            payload_left_ = length;
        }
        return true;
    }

private:
    std::uint64_t limit_;
    std::uint64_t payload_left_ = 0;
    std::array<std::uint8_t, 14> header_{}; // the longest header: 2 + 8 length bytes + 4 mask bytes
    std::size_t have_ = 0;
};

// The connection's stream under the WebSocket layer: reads pass through the frame scanner, and a frame
// over the limit is a read error ("message too big"), which ends the connection.
template <class NextLayer> class FrameLimitedStream {
public:
    using executor_type = typename NextLayer::executor_type;

    FrameLimitedStream(NextLayer next, std::uint64_t limit) : next_(std::move(next)), scanner_(limit) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        // The operation keeps a pointer to this stream, so the stream must stay where it is until
        // the read completes; `ws_handler` moves it only between operations.
        return asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{this, buffers}, token, next_);
    }

    template <class ConstBuffers, class WriteToken>
    auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
        return next_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

private:
    template <class MutableBuffers> struct ReadOp {
        FrameLimitedStream* stream;
        MutableBuffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                stream->next_.async_read_some(buffers, std::move(self));
                return;
            }
            // The scan runs before the WebSocket layer sees the bytes, so the refusal comes as
            // soon as the header is complete, not after the payload has been collected.
            if (!error && !stream->scan(buffers, n))
                error = websocket::error::message_too_big;
            self.complete(error, n);
        }
    };

    template <class MutableBuffers> bool scan(const MutableBuffers& buffers, std::size_t n) {
        const auto end = asio::buffer_sequence_end(buffers);
        for (auto it = asio::buffer_sequence_begin(buffers); n > 0 && it != end; ++it) {
            const asio::mutable_buffer buffer = *it;
            const std::size_t take = std::min(buffer.size(), n);
            if (!scanner_.scan(static_cast<const std::uint8_t*>(buffer.data()), take))
                return false;
            n -= take;
        }
        return true;
    }

    NextLayer next_;
    FrameScanner scanner_;
};

// The closing handshake's last step is the lowest layer's.
template <class NextLayer, class TeardownHandler>
void async_teardown(beast::role_type role, FrameLimitedStream<NextLayer>& stream, TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

// The blocking form of the same step. Both stand in the stream's own namespace because Beast finds
// them by argument-dependent lookup; its generic version does not know this stream type.
template <class NextLayer>
void teardown(beast::role_type role, FrameLimitedStream<NextLayer>& stream,
              boost::system::error_code& error) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), error);
}

struct RunMsg {
    std::string path;
    bool debug = false;
};
struct TerminateMsg {};
using ClientMsg = std::variant<RunMsg, TerminateMsg>;

// {"type": "run", "path": ..., "debug": ...} or {"type": "terminate"}; keys in any order, others ignored.
support::Result<ClientMsg> parse_client_msg(std::string_view text) {
    support::json::Reader r(text);
    PW_CHECK(r.begin_object("internally tagged enum ClientMsg"));
    std::optional<std::string> type, path;
    std::optional<bool> debug;
    while (auto key = PW_TRY(r.next_key())) {
        const std::string name(*key);
        if (name == "type") {
            if (type)
                return support::fail("duplicate field `type`");
            type = std::string(PW_TRY(r.read_string()));
        } else if (name == "path") {
            if (path)
                return support::fail("duplicate field `path`");
            path = std::string(PW_TRY(r.read_string()));
        } else if (name == "debug") {
            if (debug)
                return support::fail("duplicate field `debug`");
            debug = PW_TRY(r.read_bool());
        } else {
            PW_CHECK(r.skip());
        }
    }
    PW_CHECK(r.end_object());
    PW_CHECK(r.finish());
    if (!type)
        return support::fail("missing field `type`");
    // Fields are judged only after the whole object is read, since `type` may come last. A
    // terminate message may thus carry a path, which is ignored.
    if (*type == "terminate")
        return ClientMsg{TerminateMsg{}};
    if (*type != "run")
        return support::fail("unknown variant `{}`", *type);
    if (!path)
        return support::fail("missing field `path`");
    return ClientMsg{RunMsg{std::move(*path), debug.value_or(false)}};
}

// `token` must be in lower case, as only the header value is lowered. "keep-alive, Upgrade" splits
// into "keep-alive" and " upgrade"; the second loses its space and matches "upgrade". Whole items
// are compared, so "upgrades" does not match.
bool header_has_token(std::string_view value, std::string_view token) {
    std::string lower(value);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t start = 0;
    while (start <= lower.size()) {
        std::size_t comma = lower.find(',', start);
        if (comma == std::string::npos)
            comma = lower.size();
        std::string_view item = std::string_view(lower).substr(start, comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item == token)
            return true;
        start = comma + 1;
    }
    return false;
}

// The refusal of a request that is not a WebSocket opening handshake, if it is not one.
std::optional<std::pair<http::status, std::string_view>>
handshake_refusal(const http::request<http::string_body>& req) {
    // `version()` is 11 for HTTP/1.1, so HTTP/1.0 is refused with the same status as a wrong
    // method.
    if (req.method() != http::verb::get || req.version() < 11)
        return std::pair{http::status::method_not_allowed, "Request method must be `GET`"};
    if (!header_has_token(req[http::field::connection], "upgrade"))
        return std::pair{http::status::bad_request, "Connection header did not include 'upgrade'"};
    if (!header_has_token(req[http::field::upgrade], "websocket"))
        return std::pair{http::status::bad_request, "`Upgrade` header did not include 'websocket'"};
    if (req.find(http::field::sec_websocket_key) == req.end())
        return std::pair{http::status::bad_request, "`Sec-WebSocket-Key` header missing"};
    if (req[http::field::sec_websocket_version] != "13")
        return std::pair{http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"};
    return std::nullopt;
}

// What the reader and the writer share. Both coroutines, the write timer and the registry's closer
// run on the socket's executor, and the coroutines hold shared pointers, so the object outlasts
// them both. Wakers reach the connection through `msg` and `wake_pending` alone.
struct Connection : std::enable_shared_from_this<Connection> {
    using Socket = websocket::stream<FrameLimitedStream<beast::tcp_stream>>;

    Connection(Socket socket, AppState app, jobs::TaskContext task_context,
               std::shared_ptr<lancher::BuildFiles> files, std::chrono::milliseconds write_limit)
        : ws(std::move(socket)), state(std::move(app)), tasks(std::move(task_context)),
          build_files(std::move(files)), write_timeout(write_limit), write_timer(ws.get_executor()),
          msg(std::make_shared<MessageChannel>(tasks.runtime->worker_pool(), message_capacity)),
          build_slots(std::make_shared<BuildSlots>(tasks.runtime->worker_pool(), max_builds_per_connection)) {
    }

    // Members are initialized in this order: `write_timer` takes its executor from `ws`, and the
    // two channels take theirs from `tasks`, so those must stay declared first.
    Socket ws;
    AppState state;
    jobs::TaskContext tasks;
    std::shared_ptr<lancher::BuildFiles> build_files;
    std::chrono::milliseconds write_timeout;
    asio::steady_timer write_timer;
    std::shared_ptr<MessageChannel> msg;
    std::shared_ptr<BuildSlots> build_slots;
    KillSender kill_tx;
    std::shared_ptr<Broadcast<config::ProjectConfig>::Receiver> config_rx;
    std::shared_ptr<Broadcast<std::string>::Receiver> file_rx;
    // True while a Wake is on its way to the writer, so that a burst of changes takes one place in
    // `msg` instead of many.
    std::atomic<bool> wake_pending{false};
    bool ended = false;

    // Ends the connection once: stops its builds, releases every wait on its channels (sends waiting on a
    // full channel included, so that its builds can end) and closes the socket. On the strand.
    void end() {
        if (ended)
            return;
        ended = true;
        kill_tx.close();
        // Closing comes before cancelling: a send that arrives after the cancel then fails instead
        // of waiting on a channel nobody reads.
        msg->close();
        msg->cancel();
        build_slots->close();
        build_slots->cancel();
        write_timer.cancel();
        boost::system::error_code ignored;
        // Closing the socket makes a pending read or write fail, which lets the reader and the
        // writer leave their loops.
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
};

std::function<void()> waker(const std::shared_ptr<Connection>& connection) {
    // The weak pointer keeps a subscription from holding the connection alive: the connection owns
    // the receiver, and a strong pointer here could close a cycle.
    return [weak = std::weak_ptr<Connection>(connection)] {
        auto self = weak.lock();
        if (!self || self->wake_pending.exchange(true))
            return;
        // Never waits: a full channel already holds something that makes the writer look.
        if (!self->msg->try_send(boost::system::error_code{}, ConnectionEvent{Wake{}}))
            self->wake_pending.store(false);
    };
}

void start_build(Connection& c, RunMsg run, BuildSlot slot) {
    PW_LOG_INFO("server::service", "received Run request", ("path", run.path), ("is_debug", run.debug));
    // The kill goes out before the new build subscribes, so it is meant for the earlier builds and
    // does not reach this one.
    const std::size_t killed = c.kill_tx.send();
    PW_LOG_DEBUG("server::service", "sent kill signal", ("killed_receivers", killed));
    auto kill_rx = c.kill_tx.subscribe(c.tasks.runtime->worker_pool().get_executor());
    std::optional<std::filesystem::path> prologue;
    std::uint32_t fps = 0;
    {
        std::lock_guard lock(c.state.config->mutex);
        if (c.state.config->value.prologue) {
            std::error_code error;
            const std::filesystem::path cwd = std::filesystem::current_path(error);
            if (!error)
                prologue = cwd / *c.state.config->value.prologue;
        }
        fps = c.state.config->value.fps;
    }
    PW_LOG_DEBUG("server::service", "subscribed new kill_rx, spawning run_python");
    lancher::run_python(lancher::RunPythonArgs{std::move(run.path), run.debug, std::move(prologue), fps,
                                               c.msg, std::move(kill_rx), c.state.animation, c.tasks,
                                               c.build_files, c.state.client_budget, std::move(slot)});
}

// `ended` covers a close by the client as well as a read error; `refused` means the connection is
// still open and the client can be told why.
enum class Received { message, ended, refused };

// One whole message from the client into `text`, its bytes charged to the client budget as they arrive
// (held in `hold` until the message has been handled). A message the budget cannot hold ends the
// connection with a close that says why.
asio::awaitable<Received> receive(Connection& c, ChargedText& text) {
    std::array<char, 16 * 1024> chunk;
    do {
        auto [error, bytes] =
            co_await c.ws.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return Received::ended;
        // Room is charged before the bytes are appended, so the text does not grow past what the
        // budget granted.
        if (!text.make_room(bytes))
            co_return Received::refused;
        text.text().append(chunk.data(), bytes);
    } while (!c.ws.is_message_done());
    co_return Received::message;
}

// Handles client messages strictly one after another. Binary or unparsable messages are passed
// over and the connection goes on; a read error, a refused message or a closed slot channel leaves
// the loop, and `end` then stops the builds and the writer.
asio::awaitable<void> reader(std::shared_ptr<Connection> c) {
    for (;;) {
        Budget& budget = *c->state.client_budget;
        ChargedText text(budget.empty(),
                         [](Budget::Reservation& hold, std::uint64_t more) { return hold.try_grow(more); });
        const Received received = co_await receive(*c, text);
        if (received == Received::refused) {
            // What the message held goes at once, not after the closing handshake.
            (void)std::move(text).take();
            PW_LOG_WARN("server::service", "WebSocket message refused: the client budget is full",
                        ("budget", budget.total()));
            const websocket::close_reason reason(websocket::close_code::try_again_later, budget_refusal);
            // The close waits for the client's answer, so the time limits are cut to 2 seconds,
            // without keep-alive pings; a silent client then does not hold the connection for
            // long.
            c->ws.set_option(
                websocket::stream_base::timeout{std::chrono::seconds(2), std::chrono::seconds(2), false});
            co_await c->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
            break;
        }
        if (received == Received::ended) {
            if (!c->ended)
                PW_LOG_INFO("server::service", "WebSocket closed or errored - exiting handle_socket");
            break;
        }
        if (!c->ws.got_text())
            continue;
        auto message = parse_client_msg(std::move(text).take().first);
        if (!message)
            continue;
        if (auto* run = std::get_if<RunMsg>(&*message)) {
            // A build slot first: while every slot is taken, the client is not read.
            auto [closed] = co_await c->build_slots->async_send(boost::system::error_code{},
                                                                asio::as_tuple(asio::use_awaitable));
            // The wait may have been released by `end`, or `end` may have run before this
            // coroutine resumed; in both cases no build may start.
            if (closed || c->ended)
                break;
            start_build(*c, std::move(*run), BuildSlot(c->build_slots));
        } else {
            PW_LOG_INFO("server::service", "received Terminate request");
            c->kill_tx.send();
        }
    }
    c->end();
}

// Sends one text frame; a client that does not take it within the write time limit loses the connection.
// False when the message could not go out, for whatever reason (out of memory too): the connection ends.
asio::awaitable<bool> send_text(Connection& c, std::string_view json) {
    try {
        c.ws.text(true);
        c.write_timer.expires_after(c.write_timeout);
        // Cancelling completes the wait with an error, so only a real expiry ends the connection,
        // and closing the socket then makes the write below fail. The weak pointer lets the
        // connection go while the timer is still pending.
        c.write_timer.async_wait([weak = c.weak_from_this()](boost::system::error_code error) {
            if (auto self = weak.lock(); self && !error)
                self->end();
        });
        // Beast allows one write of a message at a time, which holds because only the writer
        // coroutine sends messages. `json` is a view: its text must live until this completes.
        auto [error, bytes] =
            co_await c.ws.async_write(asio::buffer(json), asio::as_tuple(asio::use_awaitable));
        c.write_timer.cancel();
        co_return !error;
    } catch (const std::exception& failure) {
        PW_LOG_WARN("server::service", "WebSocket message could not be sent", ("error", failure.what()));
        co_return false;
    }
}

// The serialized text lives in this coroutine's frame until the send is done, which is why the
// send is awaited here and not handed to the caller. The try block also catches what `to_json`
// throws, such as running out of memory.
asio::awaitable<bool> send_built(Connection& c, const lancher::BuildProcessMsg& message) {
    try {
        const std::string json = lancher::to_json(message);
        co_return co_await send_text(c, json);
    } catch (const std::exception& failure) {
        PW_LOG_WARN("server::service", "WebSocket message could not be sent", ("error", failure.what()));
        co_return false;
    }
}

asio::awaitable<void> writer(std::shared_ptr<Connection> c, std::uint32_t fps) {
    const lancher::BuildProcessMsg first = lancher::msg::Config{fps};
    if (!co_await send_built(*c, first)) {
        c->end();
        co_return;
    }
    for (;;) {
        // `end` closes and cancels the channel, so this returns an error and the writer leaves
        // even when idle.
        auto [error, event] = co_await c->msg->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            break;
        bool sent = true;
        if (auto* message = std::get_if<Outgoing>(&event)) {
            PW_LOG_DEBUG("server::service", "forwarding message to WebSocket",
                         ("kind", support::log::display(message->kind)));
            sent = co_await send_text(*c, message->json);
        } else {
            // The flag is cleared before the receivers are emptied. A change published after the
            // clear can queue a new Wake; were the flag cleared afterwards, a change arriving
            // between the last `try_receive` and the clear would lie unseen until the next one.
            c->wake_pending.store(false);
            while (sent) {
                auto config = c->config_rx->try_receive();
                if (!config)
                    break;
                const lancher::BuildProcessMsg message = lancher::msg::Config{config->fps};
                sent = co_await send_built(*c, message);
            }
            while (sent) {
                auto path = c->file_rx->try_receive();
                if (!path)
                    break;
                const lancher::BuildProcessMsg message = lancher::msg::FileChanged{std::move(*path)};
                sent = co_await send_built(*c, message);
            }
        }
        if (!sent) {
            if (!c->ended)
                PW_LOG_WARN("server::service", "WebSocket send failed - exiting handle_socket");
            break;
        }
    }
    c->end();
}

} // namespace

// Answers a request that is no handshake with a plain HTTP refusal. Otherwise it upgrades the
// stream, spawns the reader and runs the writer itself, so it returns only after the writer is
// done.
asio::awaitable<void> ws_handler(beast::tcp_stream stream, http::request<http::string_body> request,
                                 AppState state, jobs::TaskContext tasks,
                                 std::shared_ptr<lancher::BuildFiles> files, ConnectionRegistry& registry,
                                 std::chrono::milliseconds write_timeout) {
    if (auto refusal = handshake_refusal(request)) {
        http::response<http::string_body> response{refusal->first, request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        if (refusal->first == http::status::method_not_allowed)
            response.set(http::field::allow, "GET");
        response.body() = std::string(refusal->second);
        response.prepare_payload();
        response.keep_alive(false);
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    // The request was already read from `stream`, so the scanner starts at the first frame and
    // does not meet the request's HTTP bytes.
    Connection::Socket ws(std::move(stream), max_frame_bytes);
    ws.read_message_max(max_message_bytes);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return;

    // No operation is pending between the accept and the first read, so the stream may be moved
    // here.
    auto c = std::make_shared<Connection>(std::move(ws), std::move(state), std::move(tasks), std::move(files),
                                          write_timeout);
    // The closer only posts, so it may be called from another thread while `end` itself runs on
    // the connection's executor. The weak pointer makes a call after the connection is gone do
    // nothing.
    auto closer = std::make_shared<ConnectionRegistry::Closer>(
        [executor = c->ws.get_executor(), weak = std::weak_ptr<Connection>(c)] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock())
                    self->end();
            });
        });
    registry.add(closer);

    PW_LOG_INFO("server::service", "WebSocket connection established");
    // Subscribing comes before fps is read: a change in between waits in the receiver and is sent
    // after the first message. In the other order it could be missed.
    c->config_rx = c->state.config_tx->subscribe(waker(c));
    c->file_rx = c->state.file_changes_tx->subscribe(waker(c));
    std::uint32_t fps;
    {
        // The block frees the mutex before the coroutine suspends; the lock must not be held
        // across a co_await.
        std::lock_guard lock(c->state.config->mutex);
        fps = c->state.config->value.fps;
    }
    auto executor = c->ws.get_executor();
    asio::co_spawn(executor, reader(c), asio::detached);
    co_await writer(c, fps);
    // The closer lives as long as this frame: the reader may still be ending.
    co_await asio::post(executor, asio::use_awaitable);
}

} // namespace server::service
