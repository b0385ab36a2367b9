#include "support/memory_budget.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/stack_thread.hpp"

namespace {

using support::MemoryReservation;
using support::MemoryScope;
using support::MemoryWait;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

class MemoryBudget : public testing::Test {
protected:
    void SetUp() override { support::set_memory_budget_limit(1000 * MiB); }
    void TearDown() override {
        EXPECT_EQ(support::memory_budget_used(), 0u);
        support::set_memory_budget_limit(support::default_memory_budget);
    }
};

// Holds reservations as a cache would and gives them back, oldest first, when the budget asks.
struct FakeCache {
    std::mutex mutex;
    std::vector<MemoryReservation> entries;
    std::uint64_t reclaim(std::uint64_t wanted) {
        std::vector<MemoryReservation> dropped; // released after the lock, as the image cache does
        std::uint64_t freed = 0;
        {
            std::lock_guard lock(mutex);
            while (freed < wanted && !entries.empty()) {
                freed += entries.front().bytes();
                dropped.push_back(std::move(entries.front()));
                entries.erase(entries.begin());
            }
        }
        return freed;
    }
};

} // namespace

TEST_F(MemoryBudget, ReservesWithinTheLimitAndNamesItWhenAScopeAloneNeedsMore) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> reservations; // in one scope, all kept
        std::size_t granted;                     // how many succeed before the first failure
    };
    const Case cases[] = {
        {"all fit", {400 * MiB, 500 * MiB, 100 * MiB}, 3},
        {"one more byte than the limit", {1000 * MiB + 1}, 0},
        {"the third passes the limit", {400 * MiB, 500 * MiB, 101 * MiB, 1}, 2},
        {"nothing", {0, 0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryScope scope;
        std::vector<MemoryReservation> held;
        std::optional<support::Error> error;
        for (std::uint64_t bytes : c.reservations) {
            auto reserved = support::reserve_memory(bytes);
            if (!reserved) {
                error = reserved.error();
                break;
            }
            held.push_back(std::move(*reserved));
        }
        EXPECT_EQ(held.size(), c.granted);
        EXPECT_LE(support::memory_budget_used(), 1000 * MiB);
        if (c.granted < c.reservations.size()) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->message(),
                      "out of memory: the frame needs more than the memory budget of 1000 MiB");
            // The scope keeps its failure: work that carried on without the memory still ends with it.
            EXPECT_FALSE(scope.status());
            EXPECT_FALSE(scope.must_retry());
            EXPECT_FALSE(support::reserve_memory(1));
        } else {
            EXPECT_TRUE(scope.status());
        }
    }
}

TEST_F(MemoryBudget, CachesGiveMemoryBackAndChargesEndWithTheirScope) {
    static FakeCache cache; // reclaimers stay for the life of the process
    support::add_memory_reclaimer([](std::uint64_t wanted) { return cache.reclaim(wanted); });
    for (int i = 0; i < 4; ++i)
        cache.entries.push_back(*support::reserve_memory(200 * MiB));
    EXPECT_EQ(support::memory_budget_used(), 800 * MiB);
    {
        MemoryScope scope("page");
        ASSERT_TRUE(support::charge_memory(300 * MiB)); // the oldest cached entry goes
        EXPECT_EQ(cache.entries.size(), 3u);
        auto more = support::reserve_memory(700 * MiB); // the rest go
        ASSERT_TRUE(more);
        EXPECT_TRUE(cache.entries.empty());
        EXPECT_EQ(support::memory_budget_used(), 1000 * MiB);
        // Charges kept past the scope, as a built page keeps its scene.
        MemoryReservation kept = scope.take_charges();
        EXPECT_EQ(kept.bytes(), 300 * MiB);
        auto too_much = support::reserve_memory(1);
        ASSERT_FALSE(too_much);
        EXPECT_EQ(too_much.error().message(),
                  "out of memory: the page needs more than the memory budget of 1000 MiB");
    }
    EXPECT_EQ(support::memory_budget_used(), 0u);

    cache.entries.clear();
}

// Every scope holds part of what it needs and then asks for more than is left: each would wait for the
// others for ever if none gave way. All finish, and the budget is never exceeded.
TEST_F(MemoryBudget, ScopesThatEachHoldPartAndWaitForMoreAllFinish) {
    constexpr int threads = 8;
    std::latch all_hold_their_first_part(threads);
    std::atomic<std::uint64_t> peak{0};
    std::atomic<int> restarts{0};
    std::vector<std::string> errors(threads);
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                int attempt = 0;
                auto status = support::run_in_memory_scope("frame", [&]() -> support::Status {
                    if (attempt++ > 0)
                        ++restarts;
                    auto first = support::reserve_memory(100 * MiB);
                    if (attempt == 1)
                        all_hold_their_first_part.arrive_and_wait();
                    if (!first)
                        return std::unexpected(first.error());
                    // The second part runs on another thread, as drawing deep trees does.
                    support::Status second;
                    support::run_with_stack(1 << 20, [&] {
                        auto more = support::reserve_memory(400 * MiB);
                        peak = std::max(peak.load(), support::memory_budget_used());
                        if (!more)
                            second = std::unexpected(more.error());
                    });
                    return second;
                });
                if (!status)
                    errors[t] = status.error().message();
            });
        }
    }
    for (const std::string& error : errors)
        EXPECT_EQ(error, "");
    EXPECT_LE(peak.load(), 1000 * MiB);
    EXPECT_GT(restarts.load(), 0);
}

// A scope that waits for another's work while holding memory the other needs: the other fails with a
// clear error instead of both waiting for ever. A scope waiting for a result it could make itself gives
// way to an older scope that needs its memory instead.
TEST_F(MemoryBudget, WaitsForOtherWorkEndInsteadOfDeadlocking) {
    struct Case {
        const char* name;
        MemoryWait::Kind kind;
        bool waiter_is_older;
        std::string worker_error; // empty: the worker gets its memory
        bool waiter_gives_way;
    };
    const Case cases[] = {
        {"a document waiting for its next page", MemoryWait::Kind::depends, true,
         "out of memory: the frame needs more of the memory budget of 1000 MiB than the work in progress "
         "beside it leaves",
         false},
        {"an older frame waiting for a younger one's decode", MemoryWait::Kind::takes_over, true,
         "out of memory: the frame gave way to older work within the memory budget of 1000 MiB", false},
        {"a younger frame waiting for an older one's decode", MemoryWait::Kind::takes_over, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable changed;
        bool waiting = false;
        bool worker_done = false;
        bool waiter_gave_way = false;
        std::string worker_error;
        std::optional<MemoryScope> older_scope; // made first on the older side, so its place comes first
        std::latch scopes_made(2);
        const auto waiter = [&] {
            std::optional<MemoryScope> scope;
            if (c.waiter_is_older)
                scope.emplace();
            scopes_made.count_down();
            if (!c.waiter_is_older) {
                scopes_made.wait();
                scope.emplace();
            }
            auto held = support::reserve_memory(600 * MiB);
            ASSERT_TRUE(held);
            std::unique_lock lock(mutex);
            {
                MemoryWait wait(c.kind);
                waiting = true;
                changed.notify_all();
                while (!worker_done) {
                    if (wait.must_give_way())
                        break;
                    changed.wait_for(lock, std::chrono::milliseconds(5));
                }
            }
            waiter_gave_way = scope->must_retry();
        };
        const auto worker = [&] {
            std::optional<MemoryScope> scope;
            if (!c.waiter_is_older)
                scope.emplace();
            scopes_made.count_down();
            if (c.waiter_is_older) {
                scopes_made.wait();
                scope.emplace();
            }
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return waiting; });
            }
            auto needed = support::reserve_memory(600 * MiB);
            std::lock_guard lock(mutex);
            if (!needed)
                worker_error = needed.error().message();
            worker_done = true;
            changed.notify_all();
        };
        {
            std::jthread first(c.waiter_is_older ? std::function<void()>(waiter) : worker);
            std::jthread second(c.waiter_is_older ? std::function<void()>(worker) : waiter);
        }
        EXPECT_EQ(worker_error, c.worker_error);
        EXPECT_EQ(waiter_gave_way, c.waiter_gives_way);
    }
}

// Memory kept outside every scope (cached data, reservations without a scope, the charges of ended scopes)
// is given back by no one a scope could wait for, and a scope that restarts after giving way holds nothing.
// Scopes that hold part of what they need and ask for more beside such memory always end: each gets its
// memory or fails with a message that is true (none alone needs more than the budget).
TEST_F(MemoryBudget, ScopesBesideMemoryKeptOutsideThemAlwaysEnd) {
    struct Case {
        const char* name;
        std::uint64_t outside;
        std::vector<std::uint64_t> held; // each scope's first part, oldest scope first
        std::uint64_t asked;             // then asked for by every scope
        bool oldest_asks_last;           // the younger ones already wait when the oldest asks
        bool all_fit;                    // one after the other, every scope gets its memory
    };
    // The first parts fit beside the memory kept outside.
    const std::vector<std::uint64_t> eight_uneven{25 * MiB, 50 * MiB, 25 * MiB, 50 * MiB,
                                                  25 * MiB, 50 * MiB, 25 * MiB, 50 * MiB};
    const std::vector<std::uint64_t> eight_even(8, 50 * MiB);
    const Case cases[] = {
        {"2 scopes, neither fitting beside 700 MiB, the younger waiting first",
         700 * MiB,
         {50 * MiB, 100 * MiB},
         300 * MiB,
         true,
         false},
        {"8 scopes, none fitting beside 700 MiB", 700 * MiB, eight_uneven, 300 * MiB, false, false},
        {"2 scopes fitting one at a time beside 450 MiB",
         450 * MiB,
         {100 * MiB, 100 * MiB},
         400 * MiB,
         true,
         true},
        {"8 scopes fitting one at a time beside 450 MiB", 450 * MiB, eight_even, 400 * MiB, false, true},
    };
    const std::string beside =
        "out of memory: the frame needs more of the memory budget of 1000 MiB than the work in progress "
        "beside it leaves";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<MemoryReservation> outside = *support::reserve_memory(c.outside);
        const std::size_t count = c.held.size();
        std::atomic<std::size_t> scopes_made{0};
        std::latch all_hold_their_first_part(static_cast<std::ptrdiff_t>(count));
        std::atomic<std::uint64_t> peak{0};
        std::vector<std::string> errors(count);
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t ended_count = 0;
        {
            std::vector<std::jthread> threads;
            for (std::size_t t = 0; t < count; ++t) {
                threads.emplace_back([&, t] {
                    // Scopes are made in index order, so the first is the oldest.
                    while (scopes_made.load() != t)
                        std::this_thread::yield();
                    int attempt = 0;
                    auto status = support::run_in_memory_scope("frame", [&]() -> support::Status {
                        if (attempt++ == 0)
                            scopes_made = t + 1;
                        auto first = support::reserve_memory(c.held[t]);
                        if (attempt == 1) {
                            all_hold_their_first_part.arrive_and_wait();
                            if (t == 0 && c.oldest_asks_last)
                                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        }
                        if (!first)
                            return std::unexpected(first.error());
                        auto more = support::reserve_memory(c.asked);
                        if (!more)
                            return std::unexpected(more.error());
                        peak = std::max(peak.load(), support::memory_budget_used());
                        return {};
                    });
                    std::lock_guard lock(mutex);
                    if (!status)
                        errors[t] = status.error().message();
                    ++ended_count;
                    ended.notify_all();
                });
            }
            std::unique_lock lock(mutex);
            if (!ended.wait_for(lock, std::chrono::seconds(20), [&] { return ended_count == count; })) {
                ADD_FAILURE() << "scopes still waiting for each other";
                // Lets them end, so that the threads can be joined.
                outside.reset();
                support::set_memory_budget_limit(std::uint64_t{1} << 40);
            }
        }
        support::set_memory_budget_limit(1000 * MiB);
        for (const std::string& error : errors)
            EXPECT_EQ(error, c.all_fit ? "" : beside);
        EXPECT_LE(peak.load(), 1000 * MiB);
        outside.reset();
    }
}
