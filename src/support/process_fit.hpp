#pragma once
// The memory budget and the number of workers fitted to what the process may use. The budget is the
// smallest of its fixed ceiling (default_memory_budget), the room the address-space and data limits leave
// once the memory mapped now and what the workers' threads and the allocator reserve are taken off, the
// room the control group's memory limit and half of the machine's memory leave beside what is resident now
// and what the workers keep, each less an allowance for what the budget does not count (libraries, fonts,
// the document). Workers are started while the budget they leave stays at least half of what one worker
// would leave; a pool never starts more.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace support {

inline constexpr std::uint64_t unlimited_memory = std::numeric_limits<std::uint64_t>::max();

// What the process may use and uses now, as the system reports it.
struct ProcessMemory {
    std::uint64_t address_space_limit = unlimited_memory; // RLIMIT_AS
    std::uint64_t data_limit = unlimited_memory;          // RLIMIT_DATA
    std::uint64_t group_limit = unlimited_memory;         // the control group's, the least on its path
    std::uint64_t physical = unlimited_memory;            // the machine's memory
    std::uint64_t mapped = 0;                             // address space mapped
    std::uint64_t data = 0;                               // of which data (what RLIMIT_DATA counts)
    std::uint64_t resident = 0;
    std::uint64_t thread_stack = std::uint64_t{8} << 20; // a new thread's stack
    std::uint64_t arena_reserve = 0;          // address space the allocator's arenas may take, bounded
    std::uint64_t worker_arenas = 0;          // what each worker's threads may take in arenas, unbounded
    std::uint64_t threads = unlimited_memory; // threads the process may still start
};

ProcessMemory read_process_memory();

// A control group memory limit file's text ("max", or a number of bytes; v1 writes a huge number for none).
std::uint64_t parse_memory_limit(const char* text);

struct ProcessFit {
    std::uint64_t budget = 0;
    std::size_t workers = 1;
};

// The fit for at most `wanted` workers (at least 1). Each worker may take four threads (its own, its
// deep-stack companion and the font library's two): workers take at most half the threads left.
ProcessFit fit_process(const ProcessMemory& memory, std::size_t wanted);

// Bounds the allocator's per-thread arenas when an address-space or data limit is set (each reserves
// 64 MiB of address space), so that threads do not use up the limit. Called first in main, before any
// thread starts.
void fit_allocator_to_limits();

// Fits the process for `wanted` workers: sets the memory budget, logs it at DEBUG and keeps the worker
// count as the most that any pool starts. Called once at start-up, after the runtime's threads started.
ProcessFit fit_process_to_limits(std::size_t wanted);

// The most workers a pool starts: the fitted count, or before fit_process_to_limits what the limits allow.
std::size_t worker_limit();

// Half the threads the process may still start (at least 1): the kernel's limits on threads and process
// ids less the threads running, the user's process limit less this process's threads, and the room the
// address-space limit leaves for thread stacks.
std::size_t thread_room();

} // namespace support
