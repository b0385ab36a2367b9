#pragma once
// A counted amount (pixels, bytes) shared by the work of a service: a part is held while that work runs,
// so that what the work holds together stays bounded however many requests come.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "support/error.hpp"

namespace server {

class Budget {
public:
    // `what` names the amount's unit in errors ("pixels", "bytes").
    Budget(std::uint64_t total, std::string_view what) : total_(total), what_(what) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // A part held until destroyed.
    class Reservation {
    public:
        Reservation(Reservation&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), amount_(other.amount_) {}
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation();

    private:
        friend class Budget;
        Reservation(Budget* budget, std::uint64_t amount) : budget_(budget), amount_(amount) {}
        Budget* budget_;
        std::uint64_t amount_;
    };

    // Waits until `amount` fits beside what is held; nothing once `give_up` says so (it is asked now and
    // then while waiting). More than the whole budget fails at once: "{amount} {what} are over the limit
    // of {total} {what} held at once".
    support::Result<std::optional<Reservation>> reserve(std::uint64_t amount,
                                                        const std::function<bool()>& give_up);
    // The part when it fits now, else nothing (more than the whole budget fails as in reserve).
    support::Result<std::optional<Reservation>> try_reserve(std::uint64_t amount);

    std::uint64_t total() const { return total_; }
    std::uint64_t held() const;

private:
    support::Status check(std::uint64_t amount) const;

    std::uint64_t total_;
    std::string_view what_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0;
};

} // namespace server
