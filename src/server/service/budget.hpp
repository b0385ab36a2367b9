#pragma once
// A counted amount (bytes) shared by the answers of a service: a part is held while an answer is out, so
// that what the answers hold together stays bounded however many requests come.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "support/error.hpp"

namespace server::service {

class Budget {
public:
    // `what` names the amount's unit in errors ("bytes").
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

    // The part when it fits beside what is held now, else nothing. More than the whole budget fails:
    // "{amount} {what} are over the limit of {total} {what} held at once".
    support::Result<std::optional<Reservation>> try_reserve(std::uint64_t amount);

    std::uint64_t total() const { return total_; }
    std::uint64_t held() const;

private:
    std::uint64_t total_;
    std::string_view what_;
    mutable std::mutex mutex_;
    std::uint64_t held_ = 0;
};

} // namespace server::service
