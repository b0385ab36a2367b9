#pragma once
// Work run on a thread with a call stack of a chosen size, for recursion whose depth the data decides under
// a bound sized for that stack. The caller waits for the work and sees its exceptions; the work's log events
// carry the caller's spans. Each calling thread has one such thread of its own, kept while it lives, so
// what the work keeps per thread (a text layout engine with its fonts) serves all of the caller's work.

#include <cstddef>
#include <functional>

namespace support {

// The stack for work over trees that frame evaluation bounds to 12,000 levels (the evaluation itself, and
// walks over the scene trees it builds). Sanitizer builds take about five times the stack per call.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t deep_stack_bytes = std::size_t{128} << 20;
#else
inline constexpr std::size_t deep_stack_bytes = std::size_t{32} << 20;
#endif

// Runs `work` on the calling thread's companion thread with a stack of `stack_bytes` (made on first use,
// stopped and joined when the calling thread ends) and waits for it; an exception thrown by `work` is
// thrown again here. False, with `work` not run, when no such thread can be made.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

} // namespace support
