#include "support/memory_budget.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <malloc.h>

namespace support {

namespace memory_budget_detail {

enum class State {
    running,
    waiting_for_memory,
    waiting_takes_over, // MemoryWait::Kind::takes_over
    waiting_depends,    // MemoryWait::Kind::depends
    restarting,         // holds nothing and waits for older scopes to be served
};

enum class Failure { none, gave_way, alone, beside_others };

struct Account {
    std::uint64_t ticket = 0;
    const char* what = "frame";
    std::uint64_t held = 0;    // reserved in this account, charges included
    std::uint64_t charged = 0; // of which charges, released with the scope
    std::uint64_t most_charged = 0;
    State state = State::running;
    bool active = false;  // a scope (or a call without one) is running in it
    bool wounded = false; // an older scope waits for memory this one holds
    Failure failure = Failure::none;
    std::uint64_t failed_limit = 0;
};

} // namespace memory_budget_detail

using memory_budget_detail::Account;
using memory_budget_detail::Failure;
using memory_budget_detail::State;

namespace {

struct Budget {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t limit = default_memory_budget;
    std::uint64_t used = 0;
    std::uint64_t next_ticket = 1;
    std::vector<Account*> accounts; // active ones, oldest first
    std::vector<MemoryReclaimer> reclaimers;

    void activate(Account& account) {
        account.ticket = next_ticket++;
        account.active = true;
        accounts.push_back(&account);
    }

    void deactivate(Account& account) {
        std::erase(accounts, &account);
        account.active = false;
        changed.notify_all();
    }

    static bool waits_for_memory(const Account& account) {
        return account.state == State::waiting_for_memory || account.state == State::waiting_takes_over;
    }

    // Whether memory this account waits for can still be released by others: a scope that runs (it ends,
    // or asks for memory and then gives way or fails), or one that was asked to give way and still holds
    // memory while it waits. A scope that restarts holds nothing and waits for older ones, a scope that
    // waits for other work depends on it, and memory kept outside scopes (cached data, reservations
    // without a scope, the charges of ended scopes) is released by no one this account could wait for.
    bool may_release(const Account& account) const {
        return std::ranges::any_of(accounts, [&](const Account* other) {
            return other != &account && (other->state == State::running ||
                                         (waits_for_memory(*other) && other->wounded && other->held > 0));
        });
    }

    bool older_one_waits(const Account& account) const {
        return std::ranges::any_of(accounts, [&](const Account* other) {
            return other->ticket < account.ticket && waits_for_memory(*other);
        });
    }

    void release(Account& account, std::uint64_t bytes) {
        used -= bytes;
        account.held -= bytes;
        changed.notify_all();
    }
};

Budget& budget() {
    static Budget* const instance = new Budget(); // used by any thread until the process ends
    return *instance;
}

thread_local std::shared_ptr<Account> current;

// The account of disowned reservations: never active.
const std::shared_ptr<Account>& unowned() {
    static const std::shared_ptr<Account> account = std::make_shared<Account>();
    return account;
}

std::unexpected<Error> failure_error(const Account& account) {
    const std::uint64_t mib = account.failed_limit >> 20;
    switch (account.failure) {
    case Failure::gave_way:
        return fail("out of memory: the {} gave way to older work within the memory budget of {} MiB",
                    account.what, mib);
    case Failure::alone:
        return fail("out of memory: the {} needs more than the memory budget of {} MiB", account.what, mib);
    default:
        return fail("out of memory: the {} needs more of the memory budget of {} MiB than the work in "
                    "progress beside it leaves",
                    account.what, mib);
    }
}

std::unexpected<Error> fail_account(Budget& b, Account& account, Failure failure) {
    if (account.failure == Failure::none) {
        account.failure = failure;
        account.failed_limit = b.limit;
    }
    b.changed.notify_all();
    return failure_error(account);
}

// Reserves for the account under the rules of the header: reclaim, then wait, give way or fail.
Status reserve_in(Account& account, std::uint64_t bytes) {
    Budget& b = budget();
    std::unique_lock lock(b.mutex);
    if (account.failure != Failure::none)
        return failure_error(account);
    if (bytes > b.limit || account.held > b.limit - bytes)
        return fail_account(b, account, Failure::alone);
    bool reclaimed = false;
    for (;;) {
        if (b.used <= b.limit && bytes <= b.limit - b.used) {
            b.used += bytes;
            account.held += bytes;
            account.wounded = false;
            return {};
        }
        if (account.wounded)
            return fail_account(b, account, Failure::gave_way);
        if (!reclaimed && !b.reclaimers.empty()) {
            reclaimed = true;
            const std::vector<MemoryReclaimer> reclaimers = b.reclaimers;
            std::uint64_t wanted = b.used + bytes - b.limit;
            lock.unlock();
            for (const MemoryReclaimer& reclaim : reclaimers) {
                const std::uint64_t freed = reclaim(wanted);
                wanted -= std::min(wanted, freed);
                if (wanted == 0)
                    break;
            }
            lock.lock();
            continue;
        }
        // Younger scopes waiting for memory give way: this one may need what they hold.
        for (Account* other : b.accounts) {
            if (other->ticket > account.ticket && Budget::waits_for_memory(*other) && !other->wounded) {
                other->wounded = true;
                b.changed.notify_all();
            }
        }
        if (b.older_one_waits(account))
            return fail_account(b, account, Failure::gave_way);
        if (!b.may_release(account)) {
            // What others hold (scopes, and memory kept outside any scope) is what is missing: this scope
            // alone fits in the budget (checked above).
            return fail_account(b, account, b.used > account.held ? Failure::beside_others : Failure::alone);
        }
        account.state = State::waiting_for_memory;
        b.changed.wait(lock);
        account.state = State::running;
        reclaimed = false;
    }
}

} // namespace

std::uint64_t memory_budget_limit() {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return b.limit;
}

void set_memory_budget_limit(std::uint64_t bytes) {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    b.limit = bytes;
    b.changed.notify_all();
}

std::uint64_t memory_budget_used() {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return b.used;
}

void add_memory_reclaimer(MemoryReclaimer reclaimer) {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    b.reclaimers.push_back(std::move(reclaimer));
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
        release();
        account_ = std::move(other.account_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

Status MemoryReservation::grow(std::uint64_t more) {
    if (more == 0)
        return {};
    auto grown = reserve_memory(more);
    if (!grown)
        return std::unexpected(std::move(grown).error());
    absorb(std::move(*grown));
    return {};
}

void MemoryReservation::absorb(MemoryReservation&& other) {
    if (other.bytes_ == 0)
        return;
    if (!account_ || account_ == other.account_) {
        account_ = std::move(other.account_);
        bytes_ += std::exchange(other.bytes_, 0);
        return;
    }
    // Bytes of another account move over to this reservation's.
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    other.account_->held -= other.bytes_;
    account_->held += other.bytes_;
    bytes_ += std::exchange(other.bytes_, 0);
    other.account_.reset();
}

void MemoryReservation::disown() {
    if (!account_ || account_ == unowned())
        return;
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    account_->held -= bytes_;
    unowned()->held += bytes_;
    account_ = unowned();
}

void MemoryReservation::release() {
    if (!account_)
        return;
    if (bytes_ > 0) {
        Budget& b = budget();
        std::lock_guard lock(b.mutex);
        b.release(*account_, bytes_);
    }
    bytes_ = 0;
    account_.reset();
}

Result<MemoryReservation> reserve_memory(std::uint64_t bytes) {
    std::shared_ptr<Account> account = current;
    if (!account) {
        // A scope of this call alone.
        account = std::make_shared<Account>();
        Budget& b = budget();
        {
            std::lock_guard lock(b.mutex);
            b.activate(*account);
        }
        Status reserved = reserve_in(*account, bytes);
        std::lock_guard lock(b.mutex);
        b.deactivate(*account);
        if (!reserved)
            return std::unexpected(std::move(reserved).error());
        return MemoryReservation(std::move(account), bytes);
    }
    PW_CHECK(reserve_in(*account, bytes));
    return MemoryReservation(std::move(account), bytes);
}

MemoryScope::MemoryScope(const char* what) : account_(std::make_shared<Account>()), previous_(current) {
    account_->what = what;
    Budget& b = budget();
    {
        std::lock_guard lock(b.mutex);
        b.activate(*account_);
    }
    current = account_;
}

namespace {

// Charges are data made of many small allocations, which the allocator keeps in its per-thread arenas
// after they are freed: once a scope's were large, they are handed back to the system, so that the
// process's memory follows the budget.
constexpr std::uint64_t trimmed_charges = std::uint64_t{64} << 20;

void trim_after(Account& account) {
    if (std::exchange(account.most_charged, 0) >= trimmed_charges)
        ::malloc_trim(0);
}

} // namespace

MemoryScope::~MemoryScope() {
    current = std::move(previous_);
    Budget& b = budget();
    {
        std::lock_guard lock(b.mutex);
        b.release(*account_, account_->charged);
        account_->charged = 0;
        b.deactivate(*account_);
    }
    trim_after(*account_);
}

Status MemoryScope::status() const {
    std::lock_guard lock(budget().mutex);
    if (account_->failure == Failure::none)
        return {};
    return failure_error(*account_);
}

bool MemoryScope::must_retry() const {
    std::lock_guard lock(budget().mutex);
    return account_->failure == Failure::gave_way;
}

void MemoryScope::restart() {
    trim_after(*account_);
    Budget& b = budget();
    std::unique_lock lock(b.mutex);
    b.release(*account_, account_->charged);
    account_->charged = 0;
    account_->state = State::restarting;
    b.changed.notify_all();
    b.changed.wait(lock, [&] { return !b.older_one_waits(*account_); });
    account_->state = State::running;
    account_->failure = Failure::none;
    account_->wounded = false;
}

Status charge_memory(std::uint64_t bytes) {
    const std::shared_ptr<Account> account = current;
    if (!account || bytes == 0)
        return {};
    PW_CHECK(reserve_in(*account, bytes));
    std::lock_guard lock(budget().mutex);
    account->charged += bytes;
    account->most_charged = std::max(account->most_charged, account->charged);
    return {};
}

MemoryReservation MemoryScope::take_charges() {
    std::lock_guard lock(budget().mutex);
    return MemoryReservation(account_, std::exchange(account_->charged, 0));
}

MemoryWait::MemoryWait(Kind kind) : account_(current) {
    if (!account_)
        return;
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    account_->state = kind == Kind::takes_over ? State::waiting_takes_over : State::waiting_depends;
    b.changed.notify_all();
}

MemoryWait::~MemoryWait() {
    if (!account_)
        return;
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    const bool took_over = account_->state == State::waiting_takes_over;
    account_->state = State::running;
    if (took_over && account_->wounded && account_->failure == Failure::none) {
        account_->failure = Failure::gave_way;
        account_->failed_limit = b.limit;
    }
    b.changed.notify_all();
}

bool MemoryWait::must_give_way() const {
    if (!account_)
        return false;
    std::lock_guard lock(budget().mutex);
    return account_->wounded;
}

Status memory_scope_status() {
    if (!current)
        return {};
    std::lock_guard lock(budget().mutex);
    if (current->failure == Failure::none)
        return {};
    return failure_error(*current);
}

namespace memory_budget_detail {

std::shared_ptr<Account> current_account() {
    return current;
}

AccountSwitch::AccountSwitch(std::shared_ptr<Account> account) : previous_(std::exchange(current, account)) {}

AccountSwitch::~AccountSwitch() {
    current = std::move(previous_);
}

} // namespace memory_budget_detail

} // namespace support
