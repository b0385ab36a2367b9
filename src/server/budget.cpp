/*
 * Shares a fixed total among concurrent holders. reserve waits for room while try_reserve answers
 * at once; both return a Reservation whose destructor gives the amount back and wakes the waiters.
 * An error means the amount exceeds the whole total, an empty optional that it was not granted
 * this time. The mutex guards held_, and a Reservation points to its Budget, so it must not
 * outlive it.
 */
#include "server/budget.hpp"

#include <chrono>

namespace server {

namespace {

// How often a waiting reservation asks whether to give up.
constexpr auto give_up_check = std::chrono::milliseconds(50);

} // namespace

Budget::Reservation::~Reservation() {
    if (!budget_)
        return;
    {
        std::lock_guard lock(budget_->mutex_);
        budget_->held_ -= amount_;
    }
    // Wakes every waiter, since they may want different amounts and the freed room may suit only
    // some.
    budget_->freed_.notify_all();
}

support::Status Budget::check(std::uint64_t amount) const {
    if (amount > total_)
        return support::fail("{} {} are over the limit of {} {} held at once", amount, what_, total_, what_);
    return {};
}

support::Result<std::optional<Budget::Reservation>> Budget::reserve(std::uint64_t amount,
                                                                    const std::function<bool()>& give_up) {
    PW_CHECK(check(amount));
    std::unique_lock lock(mutex_);
    while (held_ + amount > total_) {
        // Called with the mutex held, so give_up must not call back into this Budget.
        if (give_up && give_up())
            return std::optional<Reservation>();
        // Releases the mutex while waiting. The time limit lets give_up be asked again even when
        // nothing is freed. With a total of 100 and 70 held, a request for 40 waits until at most
        // 60 is held.
        freed_.wait_for(lock, give_up_check);
    }
    held_ += amount;
    return std::optional<Reservation>(Reservation(this, amount));
}

support::Result<std::optional<Budget::Reservation>> Budget::try_reserve(std::uint64_t amount) {
    PW_CHECK(check(amount));
    std::lock_guard lock(mutex_);
    if (held_ + amount > total_)
        return std::optional<Reservation>();
    held_ += amount;
    return std::optional<Reservation>(Reservation(this, amount));
}

std::uint64_t Budget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

} // namespace server
