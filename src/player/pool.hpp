#pragma once
// The process-wide data-parallel pool: a fixed set of worker threads, made on first use and never
// destroyed, that run the indices of one batch at a time.

#include <cstddef>
#include <functional>

namespace player::pool {

// The environment variable that sets the number of workers (a positive number); else one per processor.
inline constexpr const char* worker_count_variable = "PELLIWARP_RENDER_THREADS";

// Runs job(0) ... job(count - 1) on the pool's workers and the calling thread, in any order, and returns
// when all have finished. Batches from several callers run one after another.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& job);

} // namespace player::pool
