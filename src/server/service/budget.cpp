/*
 * Keeps a running count of an amount held against a fixed total, and hands out reservations that
 * give their share back when released. The budget and its reservations share one state object, so
 * a reservation can outlive the budget it came from. Taking checks for room under the mutex,
 * optionally waiting for it, and giving back wakes the waiters. The text buffer at the end charges
 * its capacity to such a reservation before it grows.
 */
#include "server/service/budget.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace server::service {

// `held` may exceed `total`, because `record` adds without checking.
struct Budget::State {
    std::uint64_t total;
    std::string what;
    std::mutex mutex;
    std::condition_variable freed;
    std::uint64_t held = 0;

    bool try_take(std::uint64_t amount) {
        std::lock_guard lock(mutex);
        // The first test protects the subtraction: with a total of 100 and 120 held, `total -
        // held` would wrap to a huge number and let anything through. Comparing with the remainder
        // also avoids overflow in `held + amount`.
        if (held > total || amount > total - held)
            return false;
        held += amount;
        return true;
    }

    // Waits a slice at a time, so that `keep_waiting` is asked now and then.
    bool take_waiting(std::uint64_t amount, std::chrono::milliseconds patience,
                      const std::function<bool()>& keep_waiting) {
        constexpr std::chrono::milliseconds slice{50};
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::unique_lock lock(mutex);
        for (;;) {
            // Tested before the clock, so zero patience still gets one attempt and a waiter looks
            // once more after its last sleep.
            if (held <= total && amount <= total - held) {
                held += amount;
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            // `keep_waiting` runs with the mutex held, so it must not call back into the same
            // budget.
            if (now >= deadline || (keep_waiting && !keep_waiting()))
                return false;
            // With 120 ms of patience and no wake-up, the waits are about 50, 50 and 20 ms.
            freed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, slice));
        }
    }

    void give_back(std::uint64_t amount) {
        {
            std::lock_guard lock(mutex);
            held -= amount;
        }
        // Waiters may want different amounts, so all of them are woken to test again.
        freed.notify_all();
    }
};

Budget::Budget(std::uint64_t total, std::string_view what)
    : state_(std::make_shared<State>(total, std::string(what))) {}

Budget::Reservation& Budget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // The old share goes back first; without the self-check above, a self-move would lose the
        // reservation.
        release();
        state_ = std::move(other.state_);
        amount_ = std::exchange(other.amount_, 0);
    }
    return *this;
}

bool Budget::Reservation::try_grow(std::uint64_t more) {
    if (more == 0)
        return true;
    if (!state_ || !state_->try_take(more))
        return false;
    amount_ += more;
    return true;
}

bool Budget::Reservation::grow_waiting(std::uint64_t more, std::chrono::milliseconds patience,
                                       const std::function<bool()>& keep_waiting) {
    if (more == 0)
        return true;
    // More than the whole total could never fit, so it is refused without waiting.
    if (!state_ || more > state_->total || !state_->take_waiting(more, patience, keep_waiting))
        return false;
    amount_ += more;
    return true;
}

// For amounts already in use: it neither checks nor waits, and later takes fail until enough is
// given back.
void Budget::Reservation::record(std::uint64_t more) {
    if (!state_ || more == 0)
        return;
    std::lock_guard lock(state_->mutex);
    state_->held += more;
    amount_ += more;
}

void Budget::Reservation::shrink_to(std::uint64_t amount) {
    if (!state_ || amount >= amount_)
        return;
    state_->give_back(amount_ - amount);
    amount_ = amount;
}

// Only ownership moves; `held` stays as it is, so both reservations must belong to the same
// budget.
void Budget::Reservation::absorb(Reservation&& other) {
    if (!other.state_)
        return;
    if (!state_)
        state_ = other.state_;
    amount_ += std::exchange(other.amount_, 0);
    other.state_.reset();
}

void Budget::Reservation::release() {
    if (state_ && amount_ > 0)
        state_->give_back(amount_);
    amount_ = 0;
    // Without a state, later attempts to grow by more than zero fail.
    state_.reset();
}

Budget::Reservation Budget::empty() {
    return Reservation(state_, 0);
}

support::Result<std::optional<Budget::Reservation>> Budget::try_reserve(std::uint64_t amount) {
    return reserve_waiting(amount, std::chrono::milliseconds(0), {});
}

support::Result<std::optional<Budget::Reservation>>
Budget::reserve_waiting(std::uint64_t amount, std::chrono::milliseconds patience,
                        const std::function<bool()>& keep_waiting) {
    // An amount that can never fit is an error, while a lack of room at present gives an empty
    // optional.
    if (amount > state_->total) {
        return support::fail("{} {} are over the limit of {} {} held at once", amount, state_->what,
                             state_->total, state_->what);
    }
    if (!state_->take_waiting(amount, patience, keep_waiting))
        return std::optional<Reservation>();
    return std::optional<Reservation>(Reservation(state_, amount));
}

std::uint64_t Budget::total() const {
    return state_->total;
}

std::uint64_t Budget::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

bool ChargedText::make_room(std::size_t more) {
    const std::size_t wanted = text_.size() + more;
    if (wanted <= text_.capacity())
        return true;
    // Doubling keeps repeated appends cheap: at capacity 100 and size 90, 20 more bytes ask for
    // 200, not 110. The extra is charged before memory is reserved, so a refusal leaves the text
    // unchanged.
    const std::size_t capacity = std::max(wanted, text_.capacity() * 2);
    const std::uint64_t charged = hold_.bytes();
    if (capacity > charged && !grow_(hold_, capacity - charged))
        return false;
    text_.reserve(capacity);
    settle();
    return true;
}

// A string may reserve more than it was asked for; the difference is recorded so that the charge
// covers the real capacity.
void ChargedText::settle() {
    if (text_.capacity() > hold_.bytes())
        hold_.record(text_.capacity() - hold_.bytes());
}

std::pair<std::string, Budget::Reservation> ChargedText::take() && {
    settle();
    return {std::move(text_), std::move(hold_)};
}

} // namespace server::service
