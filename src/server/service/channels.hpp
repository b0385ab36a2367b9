#pragma once
// The channels between a WebSocket connection and its builds, and the start of a live build. Includes
// Asio: only for the connection (ws.cpp) and the build (live_build.cpp).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "server/jobs/job_scope.hpp"
#include "server/service/budget.hpp"
#include "server/service/live_build.hpp"
#include "server/service/service.hpp"

namespace server::service {

// A build's message as it goes out: its JSON text, charged to the client budget until it is sent.
struct Outgoing {
    std::string_view kind; // the message's "type"
    std::string json;
    Budget::Reservation hold;
};
// Something for a connection to send: a build's message, or word that a broadcast it follows has news.
struct Wake {};
using ConnectionEvent = std::variant<Outgoing, Wake>;
using MessageChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ConnectionEvent)>;

// Puts `message` into the connection's channel once the client budget holds its text, waiting (without
// holding a thread) while it does not and while the channel is full. False once the connection is gone or
// the wait was cancelled (a stopped build).
boost::asio::awaitable<bool> send_message(MessageChannel& channel, Budget& budget,
                                          const lancher::BuildProcessMsg& message);
// The same for a message already written as JSON, with what its text already holds.
boost::asio::awaitable<bool> send_message(MessageChannel& channel, Budget& budget, Outgoing message);

// The builds a connection may have at once: a client that keeps asking for builds while the earlier ones
// cannot end (it reads nothing) is not read until they do.
inline constexpr std::size_t max_builds_per_connection = 8;
using BuildSlots = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Holds one of a connection's build slots until destroyed.
class BuildSlot {
public:
    explicit BuildSlot(std::shared_ptr<BuildSlots> slots) : slots_(std::move(slots)) {}
    BuildSlot(BuildSlot&&) noexcept = default;
    BuildSlot& operator=(BuildSlot&&) = delete;
    ~BuildSlot() {
        if (slots_)
            slots_->try_receive([](boost::system::error_code) {});
    }

private:
    std::shared_ptr<BuildSlots> slots_;
};

// What a build waits for: a stop signal from its connection, or its child's end.
struct StopSignal {};
struct ChildEnded {
    std::optional<int> exit_code;
};
using BuildEvent = std::variant<StopSignal, ChildEnded>;
// One slot: a stop signal waits there until the build takes it, whenever the build starts waiting.
using StopChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, BuildEvent)>;

// The stop side of a connection: one channel per build started, signalled together. Once closed (the
// connection has ended), a build subscribing finds its stop signal waiting.
class KillSender {
public:
    std::shared_ptr<StopChannel> subscribe(const StopChannel::executor_type& executor) {
        auto channel = std::make_shared<StopChannel>(executor, 1);
        std::lock_guard lock(mutex_);
        if (closed_) {
            (void)channel->try_send(boost::system::error_code{}, BuildEvent{StopSignal{}});
            return channel;
        }
        std::erase_if(builds_, [](const auto& weak) { return weak.expired(); });
        builds_.push_back(channel);
        return channel;
    }

    // Stops every build and every build subscribing later.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        send();
    }

    // The number of running builds reached.
    std::size_t send() {
        std::lock_guard lock(mutex_);
        std::size_t reached = 0;
        for (const auto& weak : builds_) {
            if (auto channel = weak.lock()) {
                // A full slot already holds a signal: the build is reached all the same.
                (void)channel->try_send(boost::system::error_code{}, BuildEvent{StopSignal{}});
                ++reached;
            }
        }
        std::erase_if(builds_, [](const auto& weak) { return weak.expired(); });
        return reached;
    }

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::weak_ptr<StopChannel>> builds_;
};

} // namespace server::service

namespace server::lancher {

struct RunPythonArgs {
    std::string path;
    bool debug = false;
    std::optional<std::filesystem::path> prologue;
    std::uint32_t fps = 0;
    std::shared_ptr<service::MessageChannel> sender;
    std::shared_ptr<service::StopChannel> kill_rx;
    std::shared_ptr<service::AnimationSlot> animation;
    jobs::TaskContext tasks;
    std::shared_ptr<BuildFiles> files;
    std::shared_ptr<service::Budget> budget;
    service::BuildSlot slot;
};

// Starts the build as a detached task on the runtime's event loop.
void run_python(RunPythonArgs args);

} // namespace server::lancher
