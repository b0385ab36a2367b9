#include "support/process_fit.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/core.h>

#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/stack_thread.hpp"
#include "support/workers.hpp"

namespace support {

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// What one worker keeps resident beside the budget: its fonts, glyph outlines and reused buffers.
constexpr std::uint64_t worker_resident = 16 * mib;
// What the budget does not count and the process may still come to hold: libraries' own allocations, loaded
// fonts, the document being read.
constexpr std::uint64_t mapped_allowance = 128 * mib;
constexpr std::uint64_t resident_allowance = 256 * mib;
// The least budget, however small the limits: below it nothing is drawn anyway.
constexpr std::uint64_t least_budget = 32 * mib;
// The address space each of the allocator's arenas reserves.
constexpr std::uint64_t arena_bytes = 64 * mib;

std::uint64_t soft_limit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return unlimited_memory;
    return limit.rlim_cur;
}

std::uint64_t parse_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() ? value : 0;
}

// What /proc/self/status tells of the process: its sizes in bytes and its threads.
struct ProcessStatus {
    std::uint64_t mapped = 0, data = 0, resident = 0, threads = 0;
};
ProcessStatus read_status() {
    ProcessStatus status;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string_view value(line);
        value.remove_prefix(std::min(value.find_first_not_of(" \t", colon + 1), value.size()));
        const std::string_view name(line.data(), colon);
        if (name == "VmSize")
            status.mapped = parse_number(value) * 1024;
        else if (name == "VmData")
            status.data = parse_number(value) * 1024;
        else if (name == "VmRSS")
            status.resident = parse_number(value) * 1024;
        else if (name == "Threads")
            status.threads = parse_number(value);
    }
    return status;
}

std::uint64_t read_limit_file(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text))
        return unlimited_memory;
    return parse_memory_limit(text.c_str());
}

// The least limit in `file` of the group at `path` below `root` and of its ancestors; the group's own
// directory may not be visible (a namespace shows its group as the root).
std::uint64_t least_group_limit(const std::string& root, std::string path, const char* file) {
    std::uint64_t least = read_limit_file(root + "/" + file);
    while (!path.empty() && path != "/") {
        least = std::min(least, read_limit_file(root + path + "/" + file));
        path.erase(path.rfind('/'));
    }
    return least;
}

// The memory limit of the process's control group (version 2, or the version 1 memory controller).
std::uint64_t read_group_limit() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::uint64_t least = unlimited_memory;
    while (std::getline(in, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers == ",,")
            least = std::min(least, least_group_limit("/sys/fs/cgroup", path, "memory.max"));
        else if (controllers.find(",memory,") != std::string::npos)
            least =
                std::min(least, least_group_limit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
    }
    return least;
}

std::uint64_t read_number_file(const char* path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    return in >> value ? value : unlimited_memory;
}

// The threads running on the machine: the fourth field of /proc/loadavg is "running/all".
std::uint64_t machine_threads() {
    std::ifstream in("/proc/loadavg");
    std::string field;
    for (int i = 0; i < 4 && in >> field; ++i) {
    }
    const auto slash = field.find('/');
    return slash == std::string::npos ? 0 : parse_number(std::string_view(field).substr(slash + 1));
}

std::uint64_t threads_left(std::uint64_t limit, std::uint64_t used) {
    return limit == unlimited_memory ? limit : limit > used ? limit - used : 0;
}

std::uint64_t default_thread_stack() {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &size);
        ::pthread_attr_destroy(&attributes);
    }
    return size > 0 ? size : 8 * mib;
}

std::uint64_t virtual_limit() {
    return std::min(soft_limit(RLIMIT_AS), soft_limit(RLIMIT_DATA));
}

// The arenas the allocator may make when fit_allocator_to_limits bounded them; 0 when it did not.
std::atomic<std::uint64_t> arena_count{0};

// Room left under `limit` beside `used`, the allowance and `workers` workers of `per_worker` each.
std::uint64_t room(std::uint64_t limit, std::uint64_t used, std::uint64_t allowance, std::uint64_t workers,
                   std::uint64_t per_worker) {
    if (limit == unlimited_memory)
        return unlimited_memory;
    const long double taken = static_cast<long double>(used) + static_cast<long double>(allowance) +
                              static_cast<long double>(workers) * static_cast<long double>(per_worker);
    return taken >= static_cast<long double>(limit) ? 0 : limit - static_cast<std::uint64_t>(taken);
}

// The room `workers` workers leave for the budget, up to its ceiling; 0 when the limits leave none.
std::uint64_t room_for(const ProcessMemory& memory, std::uint64_t workers) {
    // Each worker's thread, its deep-stack companion, and the two short-lived threads the font library
    // starts to match each new font.
    const std::uint64_t worker_mapped = 3 * memory.thread_stack + deep_stack_bytes + memory.worker_arenas;
    const std::uint64_t mapped_extra = mapped_allowance + memory.arena_reserve;
    const std::uint64_t resident_limit = std::min(
        memory.group_limit, memory.physical == unlimited_memory ? memory.physical : memory.physical / 2);
    return std::min({default_memory_budget,
                     room(memory.address_space_limit, memory.mapped, mapped_extra, workers, worker_mapped),
                     room(memory.data_limit, memory.data, mapped_extra, workers, worker_mapped),
                     room(resident_limit, memory.resident, resident_allowance, workers, worker_resident)});
}

std::atomic<std::size_t> fitted_workers{0};

} // namespace

std::uint64_t parse_memory_limit(const char* text) {
    const std::string_view value(text);
    const std::uint64_t bytes = parse_number(value);
    // Version 1 shows "no limit" as the largest page-aligned signed value.
    if (value.starts_with("max") || bytes == 0 || bytes >= (std::uint64_t{1} << 62))
        return unlimited_memory;
    return bytes;
}

ProcessMemory read_process_memory() {
    const ProcessStatus status = read_status();
    ProcessMemory memory;
    memory.address_space_limit = soft_limit(RLIMIT_AS);
    memory.data_limit = soft_limit(RLIMIT_DATA);
    memory.group_limit = read_group_limit();
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        memory.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    memory.mapped = status.mapped;
    memory.data = status.data;
    memory.resident = status.resident;
    memory.thread_stack = default_thread_stack();
    // Bounded arenas count whole (those made so far, already mapped, twice: the fit errs on the small
    // side); otherwise each worker's two threads may make one each.
    if (const std::uint64_t arenas = arena_count.load())
        memory.arena_reserve = arenas * arena_bytes;
    else
        memory.worker_arenas = 2 * arena_bytes;
    const std::uint64_t running = machine_threads();
    memory.threads = std::min({threads_left(read_number_file("/proc/sys/kernel/threads-max"), running),
                               threads_left(read_number_file("/proc/sys/kernel/pid_max"), running),
                               threads_left(soft_limit(RLIMIT_NPROC), status.threads)});
    if (memory.address_space_limit != unlimited_memory)
        memory.threads = std::min(memory.threads, threads_left(memory.address_space_limit, memory.mapped) /
                                                      memory.thread_stack);
    return memory;
}

std::size_t thread_room() {
    const ProcessMemory memory = read_process_memory();
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(memory.threads / 2, 1, SIZE_MAX));
}

ProcessFit fit_process(const ProcessMemory& memory, std::size_t wanted) {
    const std::uint64_t best = room_for(memory, 1);
    // The largest count that still leaves half the best room (the room only shrinks as workers grow); one
    // when the limits leave none.
    const std::uint64_t most = std::min<std::uint64_t>(wanted, memory.threads / 8);
    std::uint64_t low = 1, high = best > 0 ? std::max<std::uint64_t>(most, 1) : 1;
    while (low < high) {
        const std::uint64_t middle = low + (high - low + 1) / 2;
        if (room_for(memory, middle) >= best / 2)
            low = middle;
        else
            high = middle - 1;
    }
    return ProcessFit{std::max(least_budget, room_for(memory, low)), static_cast<std::size_t>(low)};
}

void fit_allocator_to_limits() {
    const std::uint64_t limit = virtual_limit();
    if (limit == unlimited_memory)
        return;
    if (const char* set = std::getenv("MALLOC_ARENA_MAX")) {
        if (const auto count = parse_worker_count(set))
            arena_count = *count;
        return;
    }
    // Arenas take at most an eighth of the limit, but two at least so that threads rarely wait for each
    // other's allocations.
    const std::uint64_t arenas = std::clamp<std::uint64_t>(
        limit / 8 / arena_bytes, 2, 8 * std::max<std::uint64_t>(1, ::sysconf(_SC_NPROCESSORS_ONLN)));
    if (::mallopt(M_ARENA_MAX, static_cast<int>(arenas)) == 1)
        arena_count = arenas;
}

ProcessFit fit_process_to_limits(std::size_t wanted) {
    const ProcessFit fit = fit_process(read_process_memory(), wanted);
    set_memory_budget_limit(fit.budget);
    fitted_workers = fit.workers;
    PW_LOG_DEBUG("support::memory_budget",
                 fmt::format("memory budget {} MiB, {} workers", fit.budget / mib, fit.workers));
    return fit;
}

std::size_t worker_limit() {
    if (const std::size_t fitted = fitted_workers.load())
        return fitted;
    static const std::size_t limit = fit_process(read_process_memory(), SIZE_MAX).workers;
    return limit;
}

} // namespace support
