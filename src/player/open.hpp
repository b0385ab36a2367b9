#pragma once
// The native player: reading a package, laying its frames out on one global numbering, the frame cache
// that a background thread fills around the playback position, and the player state that the window
// loop drives (player/window.cpp).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/animdef.hpp"
#include "support/error.hpp"

struct SDL_Window;

namespace player::open {

// ---- Package reading ----

// Owns a directory this process created; dropping the guard removes it with everything below it,
// ignoring failures.
class TempDirGuard {
public:
    // A new directory "pelliwarp-player-{ms since the epoch}" in the system temporary directory, made
    // exclusively with mode 0700 (a name that exists already moves on to the next millisecond).
    static support::Result<TempDirGuard> create();

    TempDirGuard(TempDirGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDirGuard& operator=(TempDirGuard&& other) noexcept;
    TempDirGuard(const TempDirGuard&) = delete;
    TempDirGuard& operator=(const TempDirGuard&) = delete;
    ~TempDirGuard();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempDirGuard(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_; // empty once moved from
};

struct LoadedPackage {
    std::vector<engine::animdef::AnimationDef> animations; // manifest order, at least one
    std::uint32_t fps = 0;
    TempDirGuard temp_dir; // holds the extracted images the animations point at
};

// Opens a package: extracts its images into a new temporary directory (refusing names that would leave
// it and entries that are not regular files), points the documents' image references at the copies and
// reads the documents. A failure removes whatever it made.
support::Result<LoadedPackage> load_package(const std::filesystem::path& package);

// ---- Frame index ----

// Where global frame g comes from: a document and the frame in that document's own global numbering.
struct FrameRef {
    std::size_t document;
    std::uint32_t frame;
};
using FrameIndex = std::vector<FrameRef>;

struct SceneSegmentInfo {
    std::vector<std::uint32_t> cue_frames; // scene-local, as written
    std::vector<engine::animdef::Note> notes;
    std::uint32_t start = 0; // first global frame
    std::uint32_t frame_count = 0;
};

struct Timeline {
    FrameIndex frame_index;
    std::vector<SceneSegmentInfo> segments;        // global order
    std::unordered_set<std::uint32_t> cue_frames;  // global frames with a cue
    std::unordered_set<std::uint32_t> stop_frames; // last frames of scenes that do not flow on
};

Timeline build_timeline(const std::vector<engine::animdef::AnimationDef>& animations);

// ---- Frame cache ----

struct FrameCache {
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> frames; // 0x00RRGGBB, width × height
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Only the cache thread writes; neither side holds the lock while rendering.
struct SharedFrameCache {
    std::shared_mutex lock;
    FrameCache cache;
};

struct CacheRequest {
    std::uint32_t frame = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool forward = true;
};

// An unbounded single-consumer channel of requests: the sender never blocks; dropping the sender ends
// the receiver's wait, dropping the receiver makes sends fail.
struct RequestChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<CacheRequest> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};

class RequestSender {
public:
    explicit RequestSender(std::shared_ptr<RequestChannelState> state) : state_(std::move(state)) {}
    RequestSender(RequestSender&&) noexcept = default;
    RequestSender& operator=(RequestSender&&) noexcept;
    ~RequestSender();
    // False when the receiver is gone.
    bool send(const CacheRequest& request);

private:
    void close();
    std::shared_ptr<RequestChannelState> state_;
};

class RequestReceiver {
public:
    explicit RequestReceiver(std::shared_ptr<RequestChannelState> state) : state_(std::move(state)) {}
    RequestReceiver(RequestReceiver&&) noexcept = default;
    ~RequestReceiver();
    // Waits for a request and takes it with every request queued behind it, giving the newest; nothing
    // once the sender is gone and the queue is empty.
    std::optional<CacheRequest> receive_newest();

private:
    std::shared_ptr<RequestChannelState> state_;
};

std::pair<RequestSender, RequestReceiver> make_request_channel();

using SharedAnimations = std::shared_ptr<const std::vector<engine::animdef::AnimationDef>>;
using SharedFrameIndex = std::shared_ptr<const FrameIndex>;

// The frames a request lacks, in rendering order: the playing direction's side first, the frame on
// show never. The caller holds the cache's lock.
std::vector<std::uint32_t> missing_frames(const FrameCache& cache, const CacheRequest& request,
                                          std::uint32_t total, std::uint32_t lookahead,
                                          std::uint32_t lookback);

// One cycle of the cache thread for an already coalesced request: size rule, missing list, parallel
// rendering, insertion and eviction, line cache pruning.
void serve_cache_request(const CacheRequest& request, SharedFrameCache& cache,
                         const std::vector<engine::animdef::AnimationDef>& animations,
                         const FrameIndex& frame_index, std::uint32_t lookahead, std::uint32_t lookback);

// The cache thread's body; returns when the sender is gone.
void run_cache_thread(RequestReceiver receiver, std::shared_ptr<SharedFrameCache> cache,
                      SharedAnimations animations, SharedFrameIndex frame_index, std::uint32_t lookahead,
                      std::uint32_t lookback);

// ---- Player state ----

struct SdlWindowDestroy {
    void operator()(SDL_Window* window) const;
};

struct PlayerWindow {
    std::shared_ptr<SDL_Window> window;
    bool notes = false; // presenter view (slide above the notes strip) instead of the clean view
    // The picture of the last draw when the window surface cannot take it directly.
    std::vector<std::uint32_t> scratch;
};

struct PlayerApp {
    // Declared first so that it is released last: the extracted images outlive everything that may still
    // read them.
    TempDirGuard temp_dir;
    SharedFrameIndex frame_index;
    SharedAnimations animations;
    std::unordered_set<std::uint32_t> cue_frames;
    std::unordered_set<std::uint32_t> stop_frames;
    std::vector<SceneSegmentInfo> segments;
    std::map<std::uint32_t, PlayerWindow> windows; // by the window system's id
    std::shared_ptr<SharedFrameCache> cache;
    RequestSender request_tx;
    std::uint32_t fps = 0;
    std::uint32_t current = 0;
    bool twin_view = false;
    bool paused = true;
    bool reverse = false;
    std::chrono::steady_clock::time_point last_step;

    std::uint32_t total() const { return static_cast<std::uint32_t>(frame_index->size()); }

    // One playback step in the playing direction, pausing on cue and stop frames and at the ends.
    void advance_frame();
    void jump_to_next_cue();
    void jump_to_prev_cue();

    // The play-state keys: ArrowRight/PageDown, ArrowLeft/PageUp, Home, End.
    void press_forward();
    void press_backward();
    void go_home();
    void go_end();

    // The playback clock: steps when a period has passed since the last step (which sets `stepped`) and
    // tells when to wake up next; nothing while paused (wait for events).
    struct Tick {
        bool stepped = false;
        std::optional<std::chrono::steady_clock::time_point> wake_at;
    };
    Tick clock_tick(std::chrono::steady_clock::time_point now);

    // The pictures of the two views into a width × height buffer; false when nothing was drawn (the
    // frame failed to build). The clean view copies the cached frame when the cache holds it at this size.
    bool draw_clean_view(std::uint32_t width, std::uint32_t height, std::span<std::uint32_t> buffer) const;
    bool draw_presenter_view(std::uint32_t width, std::uint32_t height,
                             std::span<std::uint32_t> buffer) const;
};

// The height of the notes strip of a presenter window of height h.
std::uint32_t strip_height(std::uint32_t window_height);

// The player: loads the package, starts the cache thread, runs the window loop on the calling (main)
// thread until the user quits, then removes the package's temporary directory.
support::Status open_player(const std::filesystem::path& package, std::uint32_t lookahead,
                            std::uint32_t lookback, bool twin_view);

} // namespace player::open
