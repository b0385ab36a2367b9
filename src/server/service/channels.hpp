#pragma once
// The channels between a WebSocket connection and its builds, and the start of a live build. Includes
// Asio: only for the connection (ws.cpp) and the build (live_build.cpp).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "server/jobs/job_scope.hpp"
#include "server/service/live_build.hpp"
#include "server/service/service.hpp"

namespace server::service {

// Something for a connection to send: a build's message, or word that a broadcast it follows has news.
struct Wake {};
using ConnectionEvent = std::variant<lancher::BuildProcessMsg, Wake>;
using MessageChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ConnectionEvent)>;

// What a build waits for: a stop signal from its connection, or its child's end.
struct StopSignal {};
struct ChildEnded {
    std::optional<int> exit_code;
};
using BuildEvent = std::variant<StopSignal, ChildEnded>;
// One slot: a stop signal waits there until the build takes it, whenever the build starts waiting.
using StopChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, BuildEvent)>;

// The stop side of a connection: one channel per build started, signalled together.
class KillSender {
public:
    std::shared_ptr<StopChannel> subscribe(const StopChannel::executor_type& executor) {
        auto channel = std::make_shared<StopChannel>(executor, 1);
        std::lock_guard lock(mutex_);
        std::erase_if(builds_, [](const auto& weak) { return weak.expired(); });
        builds_.push_back(channel);
        return channel;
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
};

// Starts the build as a detached task on the runtime's event loop.
void run_python(RunPythonArgs args);

} // namespace server::lancher
