/*
 * Settles how many workers a pool gets: a valid number in the environment variable, else the
 * processors that the affinity mask allows. requested_workers lets an explicit positive count go
 * first, and default_render_workers caps its result at worker_limit.
 */
#include "support/workers.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <sched.h>

#include "support/process_fit.hpp"

namespace support {

std::optional<std::size_t> parse_worker_count(const char* text) {
    if (text == nullptr)
        return std::nullopt;
    // For an unsigned type, from_chars takes digits only: no sign, no space, no base prefix.
    const char* end = text + std::strlen(text);
    std::size_t count = 0;
    const auto [stop, error] = std::from_chars(text, end, count);
    // "8x" parses as 8 but stops before the x, so it is refused; empty text and a number too large
    // for std::size_t come back as errors.
    if (error != std::errc() || stop != end || count == 0)
        return std::nullopt;
    return count;
}

std::size_t usable_processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    // Used when the mask cannot be read; hardware_concurrency may return 0, hence the 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t worker_count_or_processors(const char* text) {
    if (const auto count = parse_worker_count(text))
        return *count;
    return usable_processors();
}

std::size_t requested_workers(std::optional<std::uint64_t> threads) {
    // Zero counts as not given. The minimum keeps a large count from wrapping where std::size_t is
    // narrower than 64 bits.
    if (threads && *threads > 0)
        return static_cast<std::size_t>(std::min<std::uint64_t>(*threads, SIZE_MAX));
    return worker_count_or_processors(std::getenv(render_threads_variable));
}

std::size_t default_render_workers() {
    return std::min(worker_count_or_processors(std::getenv(render_threads_variable)), worker_limit());
}

} // namespace support
