#pragma once
// Waiting for something another process or thread brings about, with a guard against hangs.

#include <chrono>
#include <thread>

namespace test_common {

// Polls `done` every `interval` until it holds; false once `limit` has passed without it.
template <class Condition>
bool eventually(const Condition& done, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration interval) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

} // namespace test_common
