#pragma once
// One memory budget for the whole process. Every large allocation (frame pixmaps, offscreens, decoded
// images and their copies, SVG renderings and the library's working surfaces, PDF image copies, scene data)
// reserves its bytes here first, so that the memory of the process does not grow with the number of
// threads drawing at once.
//
// Work that belongs together (one frame: evaluating, drawing and encoding it) runs in a MemoryScope; the
// reservations made on its thread count as the scope's. A reservation that does not fit first asks the
// caches to give memory back (add_memory_reclaimer), then waits while other scopes hold memory. Scopes are
// ordered by their start: when several wait at once, the oldest keeps waiting and every younger one gives
// way (its reservation fails, and the scope must be run again from the start), so memory held by scopes
// that wait for each other is always given back. A scope fails for good only when it alone needs more than
// the budget, or when it waits and no other scope could give memory back: none runs, and none that was
// asked to give way still holds memory (a scope that restarts holds nothing, and memory kept outside
// scopes, such as cached data or the charges of ended scopes, is given back by no one it could wait for).

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "support/error.hpp"

namespace support {

// The budget. A frame with everything it needs (its pixmap, offscreens, the images it draws and their
// copies, its scene data) must fit in it; what is not counted (code, fonts, libraries' small allocations,
// the document being read) keeps the process well under 2 GB beside it.
inline constexpr std::uint64_t default_memory_budget = std::uint64_t{1} << 30;

std::uint64_t memory_budget_limit();
// For tests; reservations already made stay.
void set_memory_budget_limit(std::uint64_t bytes);
// Bytes reserved now, by every thread.
std::uint64_t memory_budget_used();

// Memory a cache can give back: called with the bytes wanted (never with a lock of the budget held), it
// drops what it can and returns how many bytes its reservations released.
using MemoryReclaimer = std::function<std::uint64_t(std::uint64_t wanted)>;
void add_memory_reclaimer(MemoryReclaimer reclaimer);

namespace memory_budget_detail {
struct Account;
// The calling thread's scope, and making another thread work in it (run_with_stack).
std::shared_ptr<Account> current_account();
} // namespace memory_budget_detail

// Bytes held in the budget until the reservation is released or destroyed. Move-only.
class MemoryReservation {
public:
    MemoryReservation() = default;
    MemoryReservation(MemoryReservation&& other) noexcept
        : account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0)) {}
    MemoryReservation& operator=(MemoryReservation&& other) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;
    ~MemoryReservation() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Reserves `more` bytes into this reservation, by the rules of reserve_memory.
    Status grow(std::uint64_t more);
    // Takes the other reservation's bytes into this one.
    void absorb(MemoryReservation&& other);
    // Keeps the bytes reserved but no longer counted as the scope's own: for memory kept beyond the work
    // that made it (a cached image), which the scope's later needs must not be measured against.
    void disown();
    void release();

private:
    friend Result<MemoryReservation> reserve_memory(std::uint64_t bytes);
    friend class MemoryScope;
    MemoryReservation(std::shared_ptr<memory_budget_detail::Account> account, std::uint64_t bytes)
        : account_(std::move(account)), bytes_(bytes) {}

    std::shared_ptr<memory_budget_detail::Account> account_;
    std::uint64_t bytes_ = 0;
};

// Reserves `bytes` for the calling thread's scope, or for a scope of this call alone when the thread has
// none. Waits while other scopes hold the memory needed. Fails with an "out of memory: …" error naming the
// budget; inside a scope the failure also becomes the scope's, so that work which carried on without the
// memory (an image left out) still ends with it.
Result<MemoryReservation> reserve_memory(std::uint64_t bytes);

// A unit of work whose reservations count together: one frame, one page, one document. Not movable; the
// thread that makes it (and the threads its work runs on with run_with_stack) reserve into it.
class MemoryScope {
public:
    // `what` names the work in the error messages ("frame", "page", "document").
    explicit MemoryScope(const char* what = "frame");
    ~MemoryScope();
    MemoryScope(const MemoryScope&) = delete;
    MemoryScope& operator=(const MemoryScope&) = delete;

    // None, or the failure that ends the work: it gave way to an older scope (must_retry), or the memory
    // it needs cannot be had.
    Status status() const;
    bool must_retry() const;
    // After giving way: drops the scope's charges, waits until no older scope is waiting for memory, and
    // clears the failure, so that the work can run again from the start. Keeps the scope's place in the
    // order, so that it cannot give way for ever.
    void restart();

    // The charges made so far (charge_memory), to keep with data that outlives the scope.
    MemoryReservation take_charges();

private:
    std::shared_ptr<memory_budget_detail::Account> account_;
    std::shared_ptr<memory_budget_detail::Account> previous_; // the thread's scope before this one
};

// Reserves memory for as long as the calling thread's scope runs (or until take_charges): data the work
// builds in many small pieces (a scene tree) that dies with it. Nothing is reserved without a scope.
Status charge_memory(std::uint64_t bytes);

// Marks the calling thread's scope as waiting for other work while it lives, so that work that needs the
// memory this scope holds is not left waiting for it. `takes_over`: the scope waits for a result that it
// could make itself (another thread's decode of the same file) and may give way meanwhile; otherwise it
// depends on the other work (a page being built) and never gives way.
class MemoryWait {
public:
    enum class Kind { takes_over, depends };
    explicit MemoryWait(Kind kind);
    ~MemoryWait();
    MemoryWait(const MemoryWait&) = delete;
    MemoryWait& operator=(const MemoryWait&) = delete;

    // For a `takes_over` wait: an older scope needs memory this one holds. The waiting should end, and the
    // scope has then failed with must_retry.
    bool must_give_way() const;

private:
    std::shared_ptr<memory_budget_detail::Account> account_;
};

// Runs `work` (returning a Status or a Result) in a new scope, again from the start each time the scope
// gives way while `again()` allows; the scope's own failure replaces the work's result. With `charges`,
// the charges of the run that stood are handed to it, so that what the work made keeps its memory reserved
// after the scope ends.
template <class Work, class Again = bool (*)()>
auto run_in_memory_scope(
    const char* what, Work&& work, Again&& again = [] { return true; }, MemoryReservation* charges = nullptr)
    -> decltype(work()) {
    MemoryScope scope(what);
    for (;;) {
        auto result = work();
        if (scope.must_retry() && again()) {
            scope.restart();
            continue;
        }
        if (auto status = scope.status(); !status)
            return std::unexpected(std::move(status).error());
        if (charges)
            *charges = scope.take_charges();
        return result;
    }
}

// The failure of the calling thread's scope so far; none without a scope.
Status memory_scope_status();

// Runs `work` in the calling thread's scope when it has one (whose owner then runs it again when it gives
// way), otherwise as run_in_memory_scope does; the scope's failure replaces the work's result.
template <class Work> auto within_memory_scope(const char* what, Work&& work) -> decltype(work()) {
    if (!memory_budget_detail::current_account())
        return run_in_memory_scope(what, std::forward<Work>(work));
    auto result = work();
    if (auto status = memory_scope_status(); !status)
        return std::unexpected(std::move(status).error());
    return result;
}

// A shared value that holds its reservation (disowned: see MemoryReservation::disown) until the last
// reference goes.
template <class T> std::shared_ptr<const T> share_reserved(T value, MemoryReservation reservation) {
    reservation.disown();
    struct Held {
        Held(T&& value, MemoryReservation&& reservation)
            : reservation(std::move(reservation)), value(std::move(value)) {}
        MemoryReservation reservation; // declared first: released after the value is freed
        T value;
    };
    auto held = std::make_shared<Held>(std::move(value), std::move(reservation));
    return std::shared_ptr<const T>(held, &held->value);
}

namespace memory_budget_detail {
class AccountSwitch {
public:
    explicit AccountSwitch(std::shared_ptr<Account> account);
    ~AccountSwitch();
    AccountSwitch(const AccountSwitch&) = delete;
    AccountSwitch& operator=(const AccountSwitch&) = delete;

private:
    std::shared_ptr<Account> previous_;
};
} // namespace memory_budget_detail

} // namespace support
