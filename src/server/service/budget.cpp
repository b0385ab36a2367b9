#include "server/service/budget.hpp"

namespace server::service {

Budget::Reservation::~Reservation() {
    if (!budget_)
        return;
    std::lock_guard lock(budget_->mutex_);
    budget_->held_ -= amount_;
}

support::Result<std::optional<Budget::Reservation>> Budget::try_reserve(std::uint64_t amount) {
    if (amount > total_)
        return support::fail("{} {} are over the limit of {} {} held at once", amount, what_, total_, what_);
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

} // namespace server::service
