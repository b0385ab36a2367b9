#pragma once
// The editor service behind `open`: a loopback HTTP and WebSocket server over the project directory (the
// process's current directory), with an access token in front of every API route.
//
// This header carries no Asio or Beast: route handlers of the other service files see plain requests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/service/broadcast.hpp"
#include "server/service/config.hpp"
#include "support/error.hpp"

namespace engine::animdef {
struct AnimationDef;
}

namespace support {
class Executor;
}

namespace server::jobs {
class Runtime;
} // namespace server::jobs

namespace server::export_ {
class ExportSlots;
} // namespace server::export_

namespace server::service {

class Budget;
class FrameHelpers;
struct DocumentText;

struct AnimationSlot {
    std::mutex mutex;
    std::shared_ptr<const engine::animdef::AnimationDef> value;
    std::shared_ptr<const DocumentText> document; // the text `value` was read from
};

struct ConfigSlot {
    std::mutex mutex;
    config::ProjectConfig value;
};

// Files saved through the editor: canonical path -> monotonic time of the save.
struct RecentSaves {
    std::mutex mutex;
    std::map<std::filesystem::path, std::chrono::steady_clock::time_point> saves;
};

// The workers that render a `/frames` batch, started on the first batch and joined when the service's
// state goes. Batches of several requests run one after another.
class FramesPool {
public:
    FramesPool();
    ~FramesPool();
    FramesPool(const FramesPool&) = delete;
    FramesPool& operator=(const FramesPool&) = delete;

    // Runs job(0) ... job(count - 1) on the workers and the calling thread and returns when all are done.
    void for_each_index(std::size_t count, const std::function<void(std::size_t)>& job);

    // The threads that run one call's jobs (the workers and the caller).
    static std::size_t threads();

private:
    std::mutex mutex_;
    std::unique_ptr<support::Executor> pool_;
};

// The service's shared state; copies share the same objects.
struct AppState {
    std::shared_ptr<AnimationSlot> animation;
    std::shared_ptr<ConfigSlot> config;
    std::shared_ptr<Broadcast<config::ProjectConfig>> config_tx; // capacity 4
    std::shared_ptr<Broadcast<std::string>> file_changes_tx;     // capacity 16, project-relative paths
    std::shared_ptr<RecentSaves> recent_saves;
    std::shared_ptr<const std::string> token;
    std::shared_ptr<std::atomic<bool>> cancel_render;
    std::shared_ptr<FramesPool> frames_pool;
    // The helper processes that do the frame routes' work (frame_helper.hpp).
    std::shared_ptr<FrameHelpers> frame_helpers;
    // Set when the service stops: long handlers end early.
    std::shared_ptr<std::atomic<bool>> stopping;
    // What the service holds for its clients: messages and answers (budget.hpp).
    std::shared_ptr<Budget> client_budget;
    // The exports that may run at once (export_routes.hpp).
    std::shared_ptr<export_::ExportSlots> export_slots;
    // The program the helper processes run (ServiceOptions::helper_program), and the memory budget of each
    // export's helper: the service's budget shared among the exports that may run at once.
    std::filesystem::path helper_program;
    std::uint64_t export_helper_budget = 0;
    // The most bytes of one answer of a range of frames or trees (ServiceLimits::range_answer_bytes).
    std::uint64_t range_answer_bytes = 0;
};

inline constexpr std::size_t config_capacity = 4;
inline constexpr std::size_t file_changes_capacity = 16;
// The most a handler reads of a request body.
inline constexpr std::size_t max_body_bytes = 2 * 1024 * 1024;
// The most bytes the service holds for its clients at once (AppState::client_budget), unless the memory
// budget in force is smaller than twice that: then half of it. What does not fit beside the rest waits a
// moment, then is refused (503, or a WebSocket close with the reason). One file answer alone always fits:
// the budget is also the cap of a file read.
inline constexpr std::uint64_t default_client_budget = 512ull << 20;
// The answer of a range of frames or trees never grows past this size: the frames that would take it
// further are left out, as those of a cancelled range are.
inline constexpr std::uint64_t max_range_answer_bytes = 64 * 1024 * 1024;

// The animation of the last successful live build, if any.
std::shared_ptr<const engine::animdef::AnimationDef> get_animation(const AppState& state);
// The same with the text it was read from.
std::pair<std::shared_ptr<const engine::animdef::AnimationDef>, std::shared_ptr<const DocumentText>>
get_document(const AppState& state);

// The editor's static files: PELLIWARP_WEB_DIST when set and valid text, else the build's web/dist.
std::filesystem::path configured_web_dist();

// Limits of the service. A new connection must send its first byte within `first_byte_timeout`; a client
// must send a request's header and body within `request_timeout` of its first byte and take an answer
// (one event of a stream, one WebSocket message) within `write_timeout`; a kept-alive connection may wait
// `idle_timeout` for its next request. At most `max_connections` connections are open at once before they
// have shown the access token (HTTP, event streams and WebSocket connections alike), and `token_reserve`
// more are kept for requests that carry it: a connection taken into that room must send a request with
// the token within `first_byte_timeout`, else it is answered 503. A client beyond both is answered 503 at
// once. At most `max_export_jobs` exports run at once; the others wait their turn. At most
// `client_budget` bytes are held for clients (0: as default_client_budget says), and one answer of a
// range holds at most `range_answer_bytes`.
struct ServiceLimits {
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds first_byte_timeout{std::chrono::seconds(5)};
    std::size_t max_connections = 256;
    std::size_t token_reserve = 64;
    std::size_t max_export_jobs = 4;
    std::uint64_t client_budget = 0;
    std::uint64_t range_answer_bytes = max_range_answer_bytes;
};

struct ServiceOptions {
    std::uint16_t port = 0;
    std::string token;
    config::ProjectConfig config;
    std::filesystem::path web_dist; // canonical
    ServiceLimits limits{};
    // The program the helpers of the frame routes and the exports run: this one.
    std::filesystem::path helper_program = "/proc/self/exe";
};

// A service bound and serving on the runtime. Destroying it stops accepting and the watcher, ends open
// connections, stops every live build and export (killing their children) and waits until they have
// unwound, which removes their temporary files and the builds' private directory.
class RunningService {
public:
    virtual ~RunningService() = default;
    virtual std::uint16_t bound_port() const = 0;
    virtual const AppState& state() const = 0;
};

// Steps of start-up up to serving: watcher, state, routes, bind. Failures carry the line's text.
support::Result<std::unique_ptr<RunningService>> launch_service(ServiceOptions options,
                                                                jobs::Runtime& runtime);

// The whole `open` service: resolves the static files, launches, prints the banner and serves until
// SIGINT or SIGTERM, then stops the service cleanly and asks the program to end by that signal
// (jobs::end_by_signal). Returns early only on a start-up failure.
support::Status start_service(const std::filesystem::path& directory, std::uint16_t port,
                              const std::string& token, config::ProjectConfig config, jobs::Runtime& runtime);

void print_banner(std::uint16_t port, const std::string& token);

} // namespace server::service
