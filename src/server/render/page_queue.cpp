/*
 * Hands scenes from several builder threads to one writer in list order. Builders take positions
 * from next_, build without holding the mutex and leave results in built_; next_page removes the
 * one at written_ and moves the window on. One mutex guards this state, and one condition variable
 * wakes both sides after each change.
 */
#include "server/render/page_queue.hpp"

#include "support/interrupt.hpp"
#include "support/watchdog.hpp"

namespace server::render {

void PageQueue::build_pages() {
    for (;;) {
        std::size_t position;
        // Raised when the job ends or a frame before this one fails: its scene is then not needed.
        std::atomic<bool> unneeded{false};
        {
            std::unique_lock lock(mutex_);
            // With a window of 4 and position 3 being written, positions up to 6 may start; 7
            // waits until written_ reaches 4.
            changed_.wait(lock, [&] { return stop_ || next_ >= limit() || next_ < written_ + window_; });
            if (stop_ || next_ >= limit())
                return;
            position = next_++;
            // The map points at a flag on this thread's stack, so the entry must be erased under
            // the mutex before the iteration ends.
            in_progress_.emplace(position, &unneeded);
        }
        std::optional<support::Result<renderer_core::scene::Scene>> scene;
        support::MemoryReservation memory;
        std::exception_ptr exception;
        std::chrono::nanoseconds spent{};
        try {
            const support::Deadline deadline("frame", frames_[position]);
            // Once interrupted, every position taken ends the job at once.
            if (auto interrupted = support::InterruptScope::check(); !interrupted)
                scene = std::unexpected(std::move(interrupted).error());
            else
                scene = build_in_scope(frames_[position], unneeded, memory);
            spent = deadline.spent();
        } catch (...) {
            exception = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        in_progress_.erase(position);
        if (exception) {
            if (!exception_)
                exception_ = exception;
            stop_ = true;
            give_up_from(0);
        } else {
            // Only a failure earlier than the known one moves the limit; scenes before it go on
            // building, since the writer still needs them.
            if (!*scene && position < first_failure_) {
                first_failure_ = position;
                give_up_from(position + 1);
            }
            // Failed results are stored too, so the writer meets the error at its place in the
            // list.
            built_.emplace(position, BuiltPage{std::move(*scene), std::move(memory), spent});
        }
        changed_.notify_all();
    }
}

// The caller must stop after a failed page: positions past it may never be built, and another call
// could then wait forever.
std::optional<BuiltPage> PageQueue::next_page(const std::function<void()>& waiting) {
    std::unique_lock lock(mutex_);
    if (!exception_ && !built_.contains(written_)) {
        // Unlocked because the callback may start a builder, which needs this mutex; the wait
        // below checks the state afresh.
        lock.unlock();
        waiting();
        lock.lock();
    }
    // The writer's scope waits for the builders' work: one that needs the memory the writer holds
    // fails instead of waiting for it.
    support::MemoryWait wait(support::MemoryWait::Kind::depends);
    changed_.wait(lock, [&] { return exception_ || built_.contains(written_); });
    if (exception_)
        return std::nullopt;
    auto node = built_.extract(written_);
    ++written_;
    changed_.notify_all();
    return std::move(node.mapped());
}

void PageQueue::stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    give_up_from(0);
    changed_.notify_all();
}

std::exception_ptr PageQueue::exception() {
    std::lock_guard lock(mutex_);
    return exception_;
}

support::Result<renderer_core::scene::Scene> PageQueue::build_in_scope(std::uint32_t frame,
                                                                       const std::atomic<bool>& stop,
                                                                       support::MemoryReservation& memory) {
    return support::run_in_memory_scope(
        "page", [&] { return build_(frame, stop); }, [] { return true; }, &memory);
}

void PageQueue::give_up_from(std::size_t first) {
    // The map is ordered by position, so this reaches first and everything after it. Relaxed order
    // is enough because the flag publishes no other data.
    for (auto it = in_progress_.lower_bound(first); it != in_progress_.end(); ++it)
        it->second->store(true, std::memory_order_relaxed);
}

std::size_t PageQueue::limit() const {
    // The failed position itself stays inside the limit: a failure at 5 of 10 frames gives 6, so
    // positions 0 to 5 are still taken.
    return first_failure_ < frames_.size() ? first_failure_ + 1 : frames_.size();
}

} // namespace server::render
