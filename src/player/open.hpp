#pragma once
// The native player: reading a package, laying its frames out on one global numbering, the frame cache
// that a background thread fills around the playback position, and the player state that the window
// loop drives (player/window.cpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/animdef.hpp"
#include "player/pool.hpp"
#include "renderer_core/scene.hpp"
#include "support/error.hpp"
#include "support/temp_dir.hpp"

struct SDL_Window;

namespace player::open {

// ---- Package reading ----

// Owns the temporary directory into which a package's images are extracted ("pelliwarp-player-{ms}");
// dropping it removes the directory with everything below it.
using TempDirGuard = support::TempDir;

// What one package may cost, checked against what its central directory declares before anything is
// extracted, and again while bytes stream (declared sizes can lie).
struct PackageLimits {
    // The `images/` entries together, on disk; never more than the free space of the temporary directory.
    std::uint64_t image_bytes = 2ull << 30;
    std::uint64_t entries = 10'000;
    // One scene document in memory, also after its image paths are rewritten.
    std::uint64_t document_bytes = 64ull << 20;
    // Every document the manifest lists, counted once per listing (each listing is parsed).
    std::uint64_t all_document_bytes = 256ull << 20;
    std::uint64_t manifest_bytes = 16ull << 20;
};

struct LoadedPackage {
    std::vector<engine::animdef::AnimationDef> animations; // manifest order, at least one
    std::uint32_t fps = 0;
    TempDirGuard temp_dir; // holds the extracted images the animations point at
};

// Opens a package: extracts its images into a new temporary directory (refusing names that would leave
// it, entries that are not regular files, and packages beyond `limits`), points the documents' image
// references at the copies and reads the documents. Every image path of the documents ends up inside the
// temporary directory. A failure removes whatever it made; so does a SIGINT or SIGTERM caught by a live
// support::InterruptScope, which the copying polls.
support::Result<LoadedPackage> load_package(const std::filesystem::path& package,
                                            const PackageLimits& limits = {});

// ---- Frame index ----

// Where global frame g comes from: a document and the frame in that document's own global numbering.
struct FrameRef {
    std::size_t document;
    std::uint32_t frame;
};

// The global frame numbering: all frames of the first document, then all of the second, and so on. It
// keeps one run per document, so a document of billions of frames costs no more than one of ten.
class FrameIndex {
public:
    // Appends a document's frames (none when `count` is 0). False, with nothing appended, when the total
    // would no longer fit a 32-bit frame number.
    bool append(std::size_t document, std::uint32_t count);

    std::uint32_t size() const { return total_; }
    bool empty() const { return total_ == 0; }
    // The source of global frame `global` < size().
    FrameRef operator[](std::uint32_t global) const;

private:
    struct Run {
        std::uint32_t start; // first global frame
        std::size_t document;
    };
    std::vector<Run> runs_; // ascending by start, one per document with frames
    std::uint32_t total_ = 0;
};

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

// Fails with "package has more than 4294967295 frames" when the documents' frames do not fit one 32-bit
// numbering.
support::Result<Timeline> build_timeline(const std::vector<engine::animdef::AnimationDef>& animations);

// ---- Frame cache ----

// Pages of their own for blocks from `page_block_bytes` up, given back to the system when freed. Frames
// are rendered on pool workers and freed elsewhere: from the allocator's per-thread arenas their memory
// would not come back, and the arenas would keep far more than the cache holds.
inline constexpr std::size_t page_block_bytes = 64 << 10;
void* allocate_pages(std::size_t bytes);
void free_pages(void* block, std::size_t bytes) noexcept;

template <class T> struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U> PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(allocate_pages(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { free_pages(block, count * sizeof(T)); }
    template <class U> bool operator==(const PageAllocator<U>&) const noexcept { return true; }
};

// One frame's pixels, 0x00RRGGBB, width × height.
using FrameBuffer = std::vector<std::uint32_t, PageAllocator<std::uint32_t>>;

struct FrameCache {
    std::unordered_map<std::uint32_t, FrameBuffer> frames;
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
    bool receiver_stopped = false; // the receiver's owner is ending: waits return nothing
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
    // once the sender is gone and the queue is empty, or once `stop` has been called.
    std::optional<CacheRequest> receive_newest();

    // Ends the current and every later wait of the receiver; callable from any thread.
    static void stop(RequestChannelState& state);
    const std::shared_ptr<RequestChannelState>& state() const { return state_; }

private:
    std::shared_ptr<RequestChannelState> state_;
};

std::pair<RequestSender, RequestReceiver> make_request_channel();

using SharedAnimations = std::shared_ptr<const std::vector<engine::animdef::AnimationDef>>;
using SharedFrameIndex = std::shared_ptr<const FrameIndex>;

// How many frames a cycle keeps on either side of the current one: no more than the frame index holds,
// and no more than `budget` bytes of frames of `frame_bytes` each (the side ahead first).
struct CacheSpan {
    std::uint32_t lookahead;
    std::uint32_t lookback;
    bool operator==(const CacheSpan&) const = default;
};
CacheSpan bounded_span(std::uint32_t total, std::uint64_t frame_bytes, std::uint32_t lookahead,
                       std::uint32_t lookback, std::uint64_t budget);

// The bytes of frames the cache may hold: a quarter of the machine's physical memory.
std::uint64_t frame_cache_budget();

// The frames a request lacks, in rendering order: the playing direction's side first, the frame on
// show never. The caller holds the cache's lock.
std::vector<std::uint32_t> missing_frames(const FrameCache& cache, const CacheRequest& request,
                                          std::uint32_t total, std::uint32_t lookahead,
                                          std::uint32_t lookback);

// One cycle of the cache thread for an already coalesced request: size rule, the window bounded by
// bounded_span with `budget`, missing list, eviction of what left the window (before rendering, so the
// cache never holds more than one window), parallel rendering on `pool`, insertion, line cache pruning.
// Once `abandon` reads true, frames in progress stop at their next node and nothing more enters the cache.
void serve_cache_request(const CacheRequest& request, SharedFrameCache& cache,
                         const std::vector<engine::animdef::AnimationDef>& animations,
                         const FrameIndex& frame_index, std::uint32_t lookahead, std::uint32_t lookback,
                         pool::WorkerPool& pool, const std::atomic<bool>& abandon,
                         std::uint64_t budget = frame_cache_budget());

// The cache thread's body: serves requests on a worker pool of its own until the sender is gone or the
// receiver is stopped, abandoning the batch in progress when `abandon` reads true; the pool's workers are
// joined before it returns.
void run_cache_thread(RequestReceiver receiver, std::shared_ptr<SharedFrameCache> cache,
                      SharedAnimations animations, SharedFrameIndex frame_index, std::uint32_t lookahead,
                      std::uint32_t lookback, const std::atomic<bool>& abandon);

// The running cache thread. Destroying (or stopping) it abandons the frames in progress, ends the
// thread's wait and joins it, so nothing of the player runs on once its owner is gone.
class CacheThread {
public:
    CacheThread() = default; // no thread
    static support::Result<CacheThread> start(RequestReceiver receiver,
                                              std::shared_ptr<SharedFrameCache> cache,
                                              SharedAnimations animations, SharedFrameIndex frame_index,
                                              std::uint32_t lookahead, std::uint32_t lookback);
    CacheThread(CacheThread&&) noexcept = default;
    CacheThread& operator=(CacheThread&& other) noexcept;
    ~CacheThread() { stop(); }

    void stop();

private:
    struct Running {
        std::atomic<bool> abandon{false};
        std::shared_ptr<RequestChannelState> channel;
        std::thread thread;
    };
    std::unique_ptr<Running> running_; // on the heap: the thread reads `abandon` while this object moves
};

// ---- Player state ----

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
    // Released after the request channel's sending end and before the directory: the thread is joined
    // while the images are still there.
    CacheThread cache_thread;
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

    // The notes strip last built, with what it was built for: the notes are laid out once per step and
    // strip size, not at every redraw of a presenter view.
    struct NotesStrip {
        std::size_t segment;
        std::size_t notes; // the segment's count of notes
        std::uint64_t step;
        std::uint32_t width;
        std::uint32_t height;
        std::optional<renderer_core::scene::Scene> scene; // none: the step has no notes
    };
    mutable std::optional<NotesStrip> notes_strip = {};

    std::uint32_t total() const { return frame_index->size(); }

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
    // The strip scene of the current frame's notes for a strip of width × strip pixels, built when the
    // segment, step or size changed; null when the frame's step has no notes.
    const renderer_core::scene::Scene* notes_strip_for(std::uint32_t width, std::uint32_t strip) const;
};

// The height of the notes strip of a presenter window of height h.
std::uint32_t strip_height(std::uint32_t window_height);

// The player: loads the package, starts the cache thread, runs the window loop on the calling (main)
// thread until the user quits, then stops the cache thread and removes the package's temporary directory.
// A window or surface that cannot be made is an error, and so is losing the display. SIGINT, SIGTERM and
// SIGHUP are caught from before the first file is made until after the last is removed: one caught before
// the windows open fails start-up with "interrupted by {}", one caught later ends the loop like a close
// request; either way the teardown runs whole.
support::Status open_player(const std::filesystem::path& package, std::uint32_t lookahead,
                            std::uint32_t lookback, bool twin_view);

// The moments of open_player between which its work is checked for a caught signal. Each is announced to
// the hook, on the main thread, so that a test can act at that moment (signal the process, say).
enum class StartPhase { Loaded, FirstFrame, Timeline, CacheStarted, LoopCreated, WindowsOpen, LoopEnded };
using PhaseHook = void (*)(StartPhase);
// No hook by default; null removes it.
void set_phase_hook(PhaseHook hook);
void announce(StartPhase phase);

} // namespace player::open
