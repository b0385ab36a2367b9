#include "support/process_fit.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/memory_budget.hpp"
#include "support/stack_thread.hpp"
#include "support/workers.hpp"

namespace {

using support::ProcessMemory;
using support::unlimited_memory;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// A process as it starts on an 8-core machine of 16 GiB: its runtime's threads and libraries mapped.
ProcessMemory starting_process() {
    ProcessMemory memory;
    memory.physical = 16 * GiB;
    memory.mapped = 400 * MiB;
    memory.data = 300 * MiB;
    memory.resident = 60 * MiB;
    memory.thread_stack = 8 * MiB;
    memory.arena_reserve = 128 * MiB;
    return memory;
}

// What `workers` workers reserve of the address space: their threads, deep-stack companions and the font
// library's short-lived threads.
std::uint64_t workers_mapped(const ProcessMemory& memory, std::size_t workers) {
    return workers * (3 * memory.thread_stack + support::deep_stack_bytes + memory.worker_arenas);
}

} // namespace

// The budget is the least of its ceiling and what each limit leaves; workers are started while the
// budget stays at least half of what one worker would leave, and what they reserve never passes a limit.
TEST(ProcessFit, BudgetAndWorkersFitEveryLimit) {
    struct Case {
        const char* name;
        std::uint64_t address_space = unlimited_memory;
        std::uint64_t data = unlimited_memory;
        std::uint64_t group = unlimited_memory;
        std::uint64_t physical = 16 * GiB;
        std::uint64_t threads = unlimited_memory;
        bool unbounded_arenas = false; // each worker's threads may make arenas of their own
        std::size_t wanted = 8;
        bool full_budget = false; // the ceiling, 1 GiB
        bool every_worker = false;
    };
    const Case cases[] = {
        {.name = "no limit", .full_budget = true, .every_worker = true},
        {.name = "a roomy address space",
         .address_space = 4 * GiB,
         .full_budget = true,
         .every_worker = true},
        {.name = "900 MiB of address space", .address_space = 900 * MiB},
        {.name = "1200 MiB of address space", .address_space = 1200 * MiB},
        {.name = "1200 MiB of address space, arenas unbounded",
         .address_space = 1200 * MiB,
         .unbounded_arenas = true},
        {.name = "1200 MiB of data", .data = 1200 * MiB},
        {.name = "a control group of 1 GiB", .group = GiB, .every_worker = true},
        {.name = "a machine of 2 GiB", .physical = 2 * GiB, .every_worker = true},
        {.name = "a thousand workers in 4 GiB of address space", .address_space = 4 * GiB, .wanted = 1000},
        {.name = "a thousand workers on a machine of 2 GiB", .physical = 2 * GiB, .wanted = 1000},
        {.name = "a thousand workers where 40 more threads may start",
         .threads = 40,
         .wanted = 1000,
         .full_budget = true},
        {.name = "one worker in 900 MiB of address space",
         .address_space = 900 * MiB,
         .wanted = 1,
         .every_worker = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessMemory memory = starting_process();
        memory.address_space_limit = c.address_space;
        memory.data_limit = c.data;
        memory.group_limit = c.group;
        memory.physical = c.physical;
        memory.threads = c.threads;
        if (c.unbounded_arenas) {
            memory.arena_reserve = 0;
            memory.worker_arenas = 128 * MiB;
        }
        const support::ProcessFit fit = support::fit_process(memory, c.wanted);
        const support::ProcessFit alone = support::fit_process(memory, 1);

        EXPECT_GE(fit.workers, 1u);
        EXPECT_LE(fit.workers, c.wanted);
        EXPECT_EQ(fit.workers == c.wanted, c.every_worker) << fit.workers;
        EXPECT_EQ(fit.budget == support::default_memory_budget, c.full_budget) << (fit.budget >> 20);
        // Four threads each at most, in half the threads left.
        EXPECT_LE(fit.workers * 8, std::max<std::uint64_t>(c.threads, 8));
        EXPECT_GE(fit.budget, alone.budget / 2);
        EXPECT_LE(fit.budget, alone.budget);
        // What the workers reserve and the budget never pass a limit.
        const std::uint64_t taken = workers_mapped(memory, fit.workers) + fit.budget;
        if (c.address_space != unlimited_memory) {
            EXPECT_LE(memory.mapped + memory.arena_reserve + taken, c.address_space);
        }
        if (c.data != unlimited_memory) {
            EXPECT_LE(memory.data + memory.arena_reserve + taken, c.data);
        }
        const std::uint64_t resident = std::min(c.group, c.physical / 2);
        EXPECT_LE(memory.resident + fit.budget, resident);
    }

    // Limits too small for anything still give a budget that a frame can fail against clearly.
    ProcessMemory cramped = starting_process();
    cramped.address_space_limit = 300 * MiB;
    const support::ProcessFit fit = support::fit_process(cramped, 8);
    EXPECT_EQ(fit.workers, 1u);
    EXPECT_GT(fit.budget, 0u);
}

TEST(ProcessFit, ControlGroupLimitTexts) {
    struct Case {
        const char* text;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"max", unlimited_memory},
        {"max\n", unlimited_memory},
        {"1073741824", GiB},
        {"1073741824\n", GiB},
        {"9223372036854771712", unlimited_memory}, // version 1 without a limit
        {"", unlimited_memory},
        {"garbage", unlimited_memory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(support::parse_memory_limit(c.text), c.bytes);
    }
}

// However many workers the environment asks for, the pools start no more than the process can run.
TEST(ProcessFit, PoolsStartNoMoreWorkersThanTheLimitAllows) {
    const std::size_t limit = support::worker_limit();
    EXPECT_GE(limit, 1u);
    const char* before = std::getenv(support::render_threads_variable);
    const std::string saved = before ? before : "";
    ::setenv(support::render_threads_variable, "100000000", 1);
    EXPECT_EQ(support::default_render_workers(), std::min<std::size_t>(limit, 100000000));
    EXPECT_LT(support::default_render_workers(), 100000000u);
    if (before)
        ::setenv(support::render_threads_variable, saved.c_str(), 1);
    else
        ::unsetenv(support::render_threads_variable);
}
