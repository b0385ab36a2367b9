#pragma once
// The bytes the service holds for its clients, counted against one total: WebSocket messages being
// received or waiting to be sent, answers being built or waiting to be read (files, frames, scene trees,
// node bounds), build documents being read. A part is reserved before the bytes are made and held until
// they are gone, so that what every connection holds together stays bounded however many there are.
//
// Reservations share the budget's state, so they may outlive the Budget object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"

namespace server::service {

class Budget {
    struct State;

public:
    // `what` names the amount's unit in errors ("bytes").
    Budget(std::uint64_t total, std::string_view what);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // A part held until released or destroyed. Move-only; an empty one holds nothing.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : state_(std::move(other.state_)), amount_(std::exchange(other.amount_, 0)) {}
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { release(); }

        std::uint64_t bytes() const { return amount_; }
        // Takes `more` bytes when they fit beside what is held now.
        bool try_grow(std::uint64_t more);
        // Takes `more` bytes waiting up to `patience` for them to fit, while `keep_waiting()` holds.
        bool grow_waiting(std::uint64_t more, std::chrono::milliseconds patience,
                          const std::function<bool()>& keep_waiting);
        // Counts `more` bytes already made, even past the total: later reservations wait until they go.
        void record(std::uint64_t more);
        // Keeps at most `amount`, giving the rest back.
        void shrink_to(std::uint64_t amount);
        // Takes over what `other` holds (of the same budget).
        void absorb(Reservation&& other);
        void release();

    private:
        friend class Budget;
        Reservation(std::shared_ptr<State> state, std::uint64_t amount)
            : state_(std::move(state)), amount_(amount) {}
        std::shared_ptr<State> state_;
        std::uint64_t amount_ = 0;
    };

    // A reservation of nothing yet, to grow as bytes are made.
    Reservation empty();

    // The part when it fits beside what is held now, else nothing. More than the whole budget fails:
    // "{amount} {what} are over the limit of {total} {what} held at once".
    support::Result<std::optional<Reservation>> try_reserve(std::uint64_t amount);
    // try_reserve, waiting up to `patience` for the part to fit while `keep_waiting()` holds.
    support::Result<std::optional<Reservation>> reserve_waiting(std::uint64_t amount,
                                                                std::chrono::milliseconds patience,
                                                                const std::function<bool()>& keep_waiting);

    std::uint64_t total() const;
    std::uint64_t held() const;

private:
    std::shared_ptr<State> state_;
};

// Text whose memory is charged before it is taken: its capacity grows by doubling, and each growth is
// reserved first through `grow`, which may wait. Text written past the room made is recorded as it is.
class ChargedText {
public:
    using Grow = std::function<bool(Budget::Reservation& hold, std::uint64_t more)>;

    ChargedText(Budget::Reservation hold, Grow grow) : hold_(std::move(hold)), grow_(std::move(grow)) {}

    std::string& text() { return text_; }
    std::size_t size() const { return text_.size(); }
    // Makes room for `more` bytes after the text; false when the budget cannot hold it (nothing changes).
    bool make_room(std::size_t more);
    // Records capacity that writes took beyond the room made.
    void settle();

    // The text and what it holds.
    std::pair<std::string, Budget::Reservation> take() &&;

private:
    std::string text_;
    Budget::Reservation hold_;
    Grow grow_;
};

// How long an answer being built waits for the budget before it is refused: long enough for answers
// already being sent to go out, short enough that a thread is not held for long.
inline constexpr std::chrono::milliseconds budget_patience{2000};

// The refusal of what the budget cannot hold now.
inline constexpr std::string_view budget_refusal =
    "the service holds too much for its clients at once; try again later";

} // namespace server::service
