#pragma once
// The size of the data-parallel pools (the render commands' frame pools, the player's frame cache, the
// editor service's shared pool): one reading of their environment variable for every pool.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace support {

// The environment variable that sets the number of workers of the data-parallel pools.
inline constexpr const char* render_threads_variable = "PELLIWARP_RENDER_THREADS";

// The worker count the text holds: plain ASCII decimal digits (no sign, no space), greater than 0 and
// within std::size_t. None otherwise, and for null (the variable unset).
std::optional<std::size_t> parse_worker_count(const char* text);

// The logical processors the process may run on (its affinity), at least 1.
std::size_t usable_processors();

// The count parse_worker_count finds in the text, else usable_processors().
std::size_t worker_count_or_processors(const char* text);

// The workers a job asks for: `threads` when positive, else worker_count_or_processors of the variable.
std::size_t requested_workers(std::optional<std::uint64_t> threads);

// The pools' default size: the variable's count when it holds one, else the usable processors; never more
// than the process's worker limit (support::worker_limit).
std::size_t default_render_workers();

} // namespace support
