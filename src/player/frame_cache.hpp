#pragma once
// The frame cache: the frames around the playback position, rendered at the main window's size by a
// thread of its own on a worker pool, which the window thread asks for over a channel of requests and
// reads under a shared lock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/animdef.hpp"
#include "support/executor.hpp"
#include "player/timeline.hpp"
#include "support/error.hpp"

namespace player::open {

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

class FrameHelpers;

// Only the cache thread writes; neither side holds the lock while rendering.
struct SharedFrameCache {
    std::shared_mutex lock;
    FrameCache cache;
    // What draws the pictures of both sides, set before either starts: helper processes, or this process
    // when null.
    std::shared_ptr<FrameHelpers> helpers;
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
                         support::Executor& pool, const std::atomic<bool>& abandon,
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

} // namespace player::open
