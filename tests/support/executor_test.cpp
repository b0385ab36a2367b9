/*
 * Runs support::Executor and support::TaskGroup with real threads and checks what callers rely on:
 * how often each index or task runs, on which threads, and what cancellation, exceptions and
 * destruction do. Work records itself in atomics or under a mutex, and the test reads the totals
 * once the batch or group has ended. Tests that need a certain interleaving build it with flags
 * and bounded waits, so a broken executor gives a failed check after 30 seconds at the latest in
 * those waits.
 */
#include "support/executor.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// The threads the process has now.
int process_threads() {
    // Linux reports the count in a line such as "Threads:" followed by a tab and the number. The
    // label is 8 characters long, and stoi skips the tab. The -1 for a missing line is caught by
    // the caller's check for a positive count.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:"))
            return std::stoi(line.substr(8));
    return -1;
}

TEST(Executor, EveryIndexRunsOnceWhateverTheThreads) {
    struct Case {
        std::size_t threads, count;
    };
    // Covers empty batches, no threads at all, and more threads than indices, as in 3 threads for
    // 2 indices, where some threads find nothing to do.
    const Case cases[] = {{0, 0}, {0, 1}, {0, 50}, {1, 1}, {1, 2}, {3, 2}, {3, 1000}, {8, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.count << " indices");
        support::Executor executor(c.threads);
        ASSERT_EQ(executor.threads(), c.threads);
        EXPECT_FALSE(executor.start_error());
        std::vector<std::atomic<int>> runs(c.count);
        std::mutex mutex;
        std::set<std::thread::id> seen;
        executor.for_each_index(c.count, [&](std::size_t i) {
            runs[i].fetch_add(1);
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(runs[i].load(), 1) << i;
        // The caller works on the batch too, so up to threads + 1 distinct ids may appear. Fewer
        // are fine, since a quick batch can end before every thread has taken an index.
        EXPECT_LE(seen.size(), c.threads + 1);
        // Without threads (none could be started) the caller alone runs the batch.
        if (c.threads == 0 && c.count > 0) {
            EXPECT_EQ(seen, std::set{std::this_thread::get_id()});
        }
    }
}

// One thread and two indices that each wait for the other to start: only the caller running the second
// index beside the thread lets the batch end.
TEST(Executor, CallerWorksBesideTheThreads) {
    support::Executor executor(1);
    std::atomic<int> started{0};
    std::atomic<bool> both{true};
    std::set<std::thread::id> seen;
    std::mutex mutex;
    executor.for_each_index(2, [&](std::size_t) {
        {
            // The lock must be released before the wait below. Held any longer, it would keep the
            // other index from reaching its increment, and both would wait until the timeout.
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
        }
        started.fetch_add(1);
        if (!test_common::eventually([&] { return started.load() == 2; }, 30s, 1ms))
            both = false;
    });
    EXPECT_TRUE(both);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen.contains(std::this_thread::get_id()));
}

TEST(Executor, CancellationAndFailureStopTheRemainingIndices) {
    for (const std::size_t threads : {0u, 3u}) {
        SCOPED_TRACE(threads);
        support::Executor executor(threads);
        constexpr std::size_t count = 100'000;

        std::atomic<bool> cancel{false};
        std::atomic<std::size_t> ran{0};
        executor.for_each_index(
            count,
            [&](std::size_t i) {
                ran.fetch_add(1);
                if (i == 10)
                    cancel = true;
            },
            &cancel);
        // Each participant finishes at most the index it holds once the mark is up.
        if (threads == 0) {
            // The caller alone takes the indices in order, so 0 to 10 run, the one that sets the
            // mark included: 11 in all.
            EXPECT_EQ(ran.load(), 11u);
        }
        EXPECT_LT(ran.load(), count);

        ran = 0;
        try {
            executor.for_each_index(count, [&](std::size_t i) {
                ran.fetch_add(1);
                if (i == 5)
                    throw std::runtime_error("index 5");
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // The exception may have been thrown on one of the executor's threads, yet it arrives
            // at the caller with its type and text.
            EXPECT_STREQ(e.what(), "index 5");
        }
        EXPECT_LT(ran.load(), count);

        // The executor serves the next batch whole.
        ran = 0;
        executor.for_each_index(1000, [&](std::size_t) { ran.fetch_add(1); });
        EXPECT_EQ(ran.load(), 1000u);
    }
}

TEST(Executor, BatchesFromSeveralCallersAtOnce) {
    support::Executor executor(2);
    std::vector<std::atomic<int>> runs(4 * 500);
    std::vector<std::jthread> callers;
    for (std::size_t caller = 0; caller < 4; ++caller)
        callers.emplace_back([&, caller] {
            // Each caller has its own 500 slots: index 7 of caller 2 counts in slot 1007. An index
            // lost or given to the wrong batch leaves a slot that isn't 1.
            executor.for_each_index(500, [&](std::size_t i) { runs[caller * 500 + i].fetch_add(1); });
        });
    // Destroying the jthreads joins them, so every batch has ended before the counts are read.
    callers.clear();
    for (std::size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST(TaskGroup, WaitsForItsTasksAndSeesTheirFailure) {
    support::Executor executor(2);
    std::atomic<int> finished{0};
    {
        support::TaskGroup group(executor);
        for (int i = 0; i < 5; ++i)
            group.post([&] {
                std::this_thread::sleep_for(5ms);
                finished.fetch_add(1);
            });
        group.post([] { throw std::runtime_error("task failed"); });
        // The failure comes out only after the other tasks have finished, which is why the count
        // is already 5 on the next line.
        EXPECT_THROW(group.wait(), std::runtime_error);
        EXPECT_EQ(finished.load(), 5);
        // The failure is reported once; the group takes further tasks.
        group.post([&] { finished.fetch_add(1); });
        EXPECT_NO_THROW(group.wait());
        EXPECT_EQ(finished.load(), 6);
    }

    // Withdrawn tasks never run; the destructor waits for the one running.
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> ran_second{false};
    std::atomic<bool> first_done{false};
    {
        // With a single thread, the second task has to stay queued while the first one holds that
        // thread.
        support::Executor one(1);
        {
            support::TaskGroup group(one);
            group.post([&] {
                started = true;
                test_common::eventually([&] { return release.load(); }, 30s, 1ms);
                // Keeps the task running well after its release, so a destructor that didn't wait
                // would leave first_done false at the check below.
                std::this_thread::sleep_for(20ms);
                first_done = true;
            });
            group.post([&] { ran_second = true; });
            // Withdrawing before the first task has started could remove that one too.
            ASSERT_TRUE(test_common::eventually([&] { return started.load(); }, 30s, 1ms));
            // Must come before the release, or the thread could finish the first task and pick up
            // the second.
            group.withdraw();
            release = true;
        }
        EXPECT_TRUE(first_done);
    }
    // Read after the executor itself has gone, so a late run of the second task would show as
    // well.
    EXPECT_FALSE(ran_second);

    // Without threads, wait runs the tasks on the caller, in the order posted.
    support::Executor none(0);
    support::TaskGroup group(none);
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        group.post([&order, i] { order.push_back(i); });
    group.wait();
    EXPECT_EQ(order, (std::vector{0, 1, 2}));
}

// The executor's threads are all joined when it goes, and batches run one after another start none.
TEST(Executor, RepeatedBatchesKeepTheThreadsAndDestructionJoinsThem) {
    const int before = process_threads();
    ASSERT_GT(before, 0);
    {
        support::Executor executor(4);
        // Counted straight after construction: the threads exist from the start, not from the
        // first batch.
        EXPECT_EQ(process_threads(), before + 4);
        std::atomic<std::size_t> ran{0};
        for (int batch = 0; batch < 2000; ++batch) {
            executor.for_each_index(8, [&](std::size_t) { ran.fetch_add(1); });
            support::TaskGroup group(executor);
            group.post([&] { ran.fetch_add(1); });
            group.wait();
        }
        // Each round runs 8 indices and 1 posted task, so 2000 rounds give 18000.
        EXPECT_EQ(ran.load(), 2000u * 9);
        EXPECT_EQ(process_threads(), before + 4);
    }
    EXPECT_EQ(process_threads(), before);
}

} // namespace
