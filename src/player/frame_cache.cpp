// The frame cache thread: keeps the frames around the playback position rendered at the main window's
// size, so the clean view can show the next frame with a copy.

#include "player/frame_cache.hpp"

#include <algorithm>
#include <cstdlib>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

#include "images/shared_caches.hpp"
#include "player/frame_helper.hpp"
#include "renderer_raster/render.hpp"
#include "support/interrupt.hpp"
#include "support/process_fit.hpp"
#include "support/workers.hpp"

namespace player::open {

// ---- Frame buffers ----

void* allocate_pages(std::size_t bytes) {
    // free_pages tells the two kinds of block apart by this same comparison, so both must keep one
    // threshold. A request for zero bytes asks malloc for one, because malloc(0) may return null
    // and that would be taken for running out of memory.
    if (bytes < page_block_bytes) {
        if (void* block = std::malloc(std::max<std::size_t>(bytes, 1)))
            return block;
        throw std::bad_alloc();
    }
    // Anonymous pages come zeroed, and mmap reports failure as MAP_FAILED, not as null.
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    return block;
}

// `bytes` must be the figure given to allocate_pages, since it alone picks the way back: a block
// of 65535 bytes goes to free, one of 65536 to munmap.
void free_pages(void* block, std::size_t bytes) noexcept {
    if (!block)
        return;
    if (bytes < page_block_bytes)
        std::free(block);
    else
        ::munmap(block, bytes);
}

std::uint64_t frame_cache_budget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for a figure it cannot tell; the budget is then a flat 1 GiB. Otherwise
    // 4194304 pages of 4096 bytes, 16 GiB, give 4 GiB.
    if (pages <= 0 || page_size <= 0)
        return 1ull << 30;
    return std::uint64_t(pages) * std::uint64_t(page_size) / 4;
}

// With 100 frames, a budget of ten frames and 6 asked for on either side, 9 are held beside the
// current one: 6 ahead and the remaining 3 back. A budget below one frame still counts as one,
// which leaves a span of 0 and 0.
CacheSpan bounded_span(std::uint32_t total, std::uint64_t frame_bytes, std::uint32_t lookahead,
                       std::uint32_t lookback, std::uint64_t budget) {
    if (total == 0)
        return {0, 0};
    // Frames besides the current one (which the window thread draws itself when the cache lacks it).
    const std::uint64_t held =
        std::max<std::uint64_t>(budget / std::max<std::uint64_t>(frame_bytes, 1), 1) - 1;
    // `ahead` is never more than `held`, so the subtraction for the other side cannot wrap below
    // zero.
    const auto ahead = static_cast<std::uint32_t>(std::min<std::uint64_t>({lookahead, total - 1, held}));
    const auto back =
        static_cast<std::uint32_t>(std::min<std::uint64_t>({lookback, total - 1, held - ahead}));
    return {ahead, back};
}

// ---- Request channel ----

std::pair<RequestSender, RequestReceiver> make_request_channel() {
    // Both ends share the state, so either may be destroyed first and the other can still lock the
    // mutex and read the flags.
    auto state = std::make_shared<RequestChannelState>();
    return {RequestSender(state), RequestReceiver(state)};
}

// The old channel is closed before the new one is taken over. Merely replacing the pointer would
// leave `sender_alive` set, and the old receiver would wait for a sender that no longer exists.
RequestSender& RequestSender::operator=(RequestSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

RequestSender::~RequestSender() {
    close();
}

void RequestSender::close() {
    // A sender that was moved from, or is already closed, has no state and nothing to announce.
    if (!state_)
        return;
    {
        // The flag changes under the mutex, so the receiver cannot test its wait condition, miss
        // the change and then sleep through the notification.
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
    }
    state_->ready.notify_all();
    state_.reset();
}

bool RequestSender::send(const CacheRequest& request) {
    if (!state_)
        return false;
    {
        std::lock_guard lock(state_->mutex);
        // Checked under the lock that ~RequestReceiver takes, so no request is queued after the
        // receiver has cleared the queue.
        if (!state_->receiver_alive)
            return false;
        state_->queue.push_back(request);
    }
    state_->ready.notify_one();
    return true;
}

RequestReceiver::~RequestReceiver() {
    // The receiver is moved on its way into the cache thread. The emptied objects left behind must
    // not mark the channel as dead.
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
}

std::optional<CacheRequest> RequestReceiver::receive_newest() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(
        lock, [&] { return state_->receiver_stopped || !state_->queue.empty() || !state_->sender_alive; });
    // The two endings differ: a stop discards requests still queued, while a vanished sender lets
    // the last ones be served first. If frames 5, 6 and 7 were queued during a long cycle, 7 is
    // returned and the others are dropped.
    if (state_->receiver_stopped || state_->queue.empty())
        return std::nullopt;
    const CacheRequest newest = state_->queue.back();
    state_->queue.clear();
    return newest;
}

// Takes the state and not the receiver, which by then belongs to the cache thread. The flag is not
// cleared again, so a stopped channel stays stopped.
void RequestReceiver::stop(RequestChannelState& state) {
    {
        std::lock_guard lock(state.mutex);
        state.receiver_stopped = true;
    }
    state.ready.notify_all();
}

// ---- Cache cycles ----

namespace {

// The frames kept around a request: lo..hi, both included (total > 0).
struct CacheWindow {
    std::uint32_t lo;
    std::uint32_t hi;
};

// Both ends are clamped: frame 2 with a lookback of 5 starts at 0, and frame 98 of 100 with a
// lookahead of 5 ends at 99. The sum is made in 64 bits so that a large lookahead cannot wrap. A
// frame beyond the end may give lo > hi, an empty window.
CacheWindow cache_window(std::uint32_t frame, std::uint32_t total, std::uint32_t lookahead,
                         std::uint32_t lookback) {
    return {.lo = lookback > frame ? 0 : frame - lookback,
            .hi = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(total - 1, std::uint64_t{frame} + lookahead))};
}

} // namespace

std::vector<std::uint32_t> missing_frames(const FrameCache& cache, const CacheRequest& request,
                                          std::uint32_t total, std::uint32_t lookahead,
                                          std::uint32_t lookback) {
    std::vector<std::uint32_t> missing;
    // cache_window needs at least one frame, as its `total - 1` would wrap at zero.
    if (total == 0)
        return missing;
    const std::uint64_t frame = request.frame;
    const auto [lo, hi] = cache_window(request.frame, total, lookahead, lookback);
    // The frames before the current one run from lo up to here (exclusive), never past the window.
    const std::uint64_t before_end = std::min<std::uint64_t>(frame, std::uint64_t{hi} + 1);
    auto consider = [&](std::uint64_t f) {
        if (!cache.frames.contains(static_cast<std::uint32_t>(f)))
            missing.push_back(static_cast<std::uint32_t>(f));
    };
    // For frame 10 in a window of 8 to 12 and an empty cache, playing forward lists 11, 12, 8, 9
    // and playing backward lists 9, 8, 12, 11.
    if (request.forward) {
        for (std::uint64_t f = frame + 1; f <= hi; ++f)
            consider(f);
        for (std::uint64_t f = lo; f < before_end; ++f)
            consider(f);
    } else {
        // The test comes before the decrement, so the unsigned counter still reaches frame 0 when
        // lo is 0 and ends the loop there.
        for (std::uint64_t f = before_end; f-- > lo;)
            consider(f);
        for (std::uint64_t f = hi; f > frame; --f)
            consider(f);
    }
    return missing;
}

void serve_cache_request(const CacheRequest& request, SharedFrameCache& shared,
                         const std::vector<engine::animdef::AnimationDef>& animations,
                         const FrameIndex& frame_index, std::uint32_t lookahead, std::uint32_t lookback,
                         support::Executor& pool, const std::atomic<bool>& abandon, std::uint64_t budget) {
    const std::uint32_t total = frame_index.size();
    if (request.width == 0 || request.height == 0 || total == 0)
        return;
    const std::size_t pixels = std::size_t{request.width} * request.height;
    const CacheSpan span =
        bounded_span(total, std::uint64_t{pixels} * sizeof(std::uint32_t), lookahead, lookback, budget);
    const auto [lo, hi] = cache_window(request.frame, total, span.lookahead, span.lookback);

    {
        std::unique_lock lock(shared.lock);
        // The cache has one size for all its frames, so a resize empties it before the missing
        // frames are listed; otherwise frames of the old size would count as present.
        if (shared.cache.width != request.width || shared.cache.height != request.height) {
            shared.cache.frames.clear();
            shared.cache.width = request.width;
            shared.cache.height = request.height;
        }
    }
    std::vector<std::uint32_t> missing;
    {
        // A shared lock lets the window thread go on reading. The list stays valid after the
        // unlock because no other thread changes the cache.
        std::shared_lock lock(shared.lock);
        missing = missing_frames(shared.cache, request, total, span.lookahead, span.lookback);
    }
    // Eviction is skipped too when nothing is missing: frames outside the window stay until a
    // cycle that has something to render.
    if (missing.empty())
        return;
    {
        std::unique_lock lock(shared.lock);
        // The frame on show lies inside lo..hi, so it is kept if the cache has it, although
        // missing_frames does not list it.
        std::erase_if(shared.cache.frames,
                      [&](const auto& entry) { return entry.first < lo || entry.first > hi; });
    }

    // The window thread draws from the same images meanwhile.
    const renderer_core::shared_caches::RenderJobScope job(
        renderer_core::shared_caches::RenderJobScope::Images::kept);
    // Each task writes only the slot of its own index, so rendering needs no lock. A slot left
    // empty means the frame failed or was abandoned.
    std::vector<std::optional<FrameBuffer>> rendered(missing.size());
    pool.for_each_index(missing.size(), [&](std::size_t i) {
        if (abandon.load(std::memory_order_relaxed))
            return;
        // Drawing stops at its next node once the batch is abandoned, as evaluation does.
        const support::StopScope stopped_by(&abandon);
        if (shared.helpers) {
            FrameBuffer buffer(pixels, 0);
            if (shared.helpers->draw(
                    {.frame = frame_index[missing[i]], .width = request.width, .height = request.height},
                    buffer, &abandon))
                rendered[i] = std::move(buffer);
            return;
        }
        try {
            const FrameRef ref = frame_index[missing[i]];
            auto scene = animations[ref.document].build_scene(
                ref.frame, {engine::animdef::FrameSelector::Global{}}, &abandon);
            if (!scene)
                return; // tried again by the next cycle whose window holds it
            FrameBuffer buffer(pixels, 0);
            if (renderer_raster::render_scene_to_buffer(*scene, request.width, request.height, buffer))
                rendered[i] = std::move(buffer);
        } catch (const std::exception&) {
            // Out of memory for this frame: it stays missing like a frame that fails to build.
        }
    });
    // Frames already finished are dropped as well when the batch was abandoned; the owner is
    // ending and nobody will show them.
    if (abandon.load())
        return;

    {
        // The batch goes in as a whole under one exclusive lock, which is held only to move
        // buffers and not while drawing.
        std::unique_lock lock(shared.lock);
        for (std::size_t i = 0; i < missing.size(); ++i)
            if (rendered[i])
                shared.cache.frames.insert_or_assign(missing[i], std::move(*rendered[i]));
    }
}

void run_cache_thread(RequestReceiver receiver, std::shared_ptr<SharedFrameCache> cache,
                      SharedAnimations animations, SharedFrameIndex frame_index, std::uint32_t lookahead,
                      std::uint32_t lookback, const std::atomic<bool>& abandon) {
    // Made on the first request, so a player that never draws a clean view starts no workers; destroyed
    // (its workers joined) when this returns.
    std::optional<support::Executor> workers;
    while (auto request = receiver.receive_newest()) {
        // CacheThread::stop sets `abandon` before it stops the channel, so a request taken between
        // those two steps is left unserved here.
        if (abandon.load())
            break;
        if (!workers) // with the memory budget fitted to what the process may use beside them
            workers.emplace(support::fit_process_to_limits(support::requested_workers(std::nullopt)).workers - 1);
        serve_cache_request(*request, *cache, *animations, *frame_index, lookahead, lookback, *workers,
                            abandon);
    }
}

// ---- The thread ----

support::Result<CacheThread> CacheThread::start(RequestReceiver receiver,
                                                std::shared_ptr<SharedFrameCache> cache,
                                                SharedAnimations animations, SharedFrameIndex frame_index,
                                                std::uint32_t lookahead, std::uint32_t lookback) {
    CacheThread started;
    started.running_ = std::make_unique<Running>();
    Running& running = *started.running_;
    // Kept before the receiver is moved into the thread, because stop() needs the channel to wake
    // it.
    running.channel = receiver.state();
    try {
        running.thread =
            std::thread(run_cache_thread, std::move(receiver), std::move(cache), std::move(animations),
                        std::move(frame_index), lookahead, lookback, std::cref(running.abandon));
    } catch (const std::system_error& error) {
        // Without this the destructor of `started` would join a thread that never began, and the
        // exception from that join would end the process.
        started.running_.reset();
        return support::fail("cannot start the frame cache thread: {}", error.code().message());
    }
    return started;
}

CacheThread& CacheThread::operator=(CacheThread&& other) noexcept {
    if (this != &other) {
        // The thread already owned is joined first: destroying a std::thread that is still
        // joinable terminates the process.
        stop();
        running_ = std::move(other.running_);
    }
    return *this;
}

// The order matters. `abandon` cuts short a batch in progress, stopping the channel ends a wait,
// and only after the join may `running_` go, since the thread reads `abandon` from it. A second
// call finds nothing to do. The cache thread must not call this, as it would join itself.
void CacheThread::stop() {
    if (!running_)
        return;
    running_->abandon.store(true);
    RequestReceiver::stop(*running_->channel);
    running_->thread.join();
    running_.reset();
}

} // namespace player::open
