// A stand-in helper process for the helper pool's tests: the work a request names never ends, grows
// without bound or crashes, as a library caught by a hostile input would.
//
//   helper_stand_in PARENT
//
// Requests: "echo:TEXT" answers TEXT; "setup" the setup message; "pid" its process id; "fail" an error;
// "spin" spins under a deadline (its watchdog ends it past 1 s of processor time); "sleep" sleeps for
// ever outside any deadline (only the pool's deadline ends it); "grow" takes memory until its watchdog
// ends it at 256 MiB; "crash" aborts; "quit" exits without answering; "notes:N" sends the notes 1 to N
// from two threads, each thread one every 100 ms, and answers "done" (without a deadline of its own).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/helpers.hpp"
#include "support/watchdog.hpp"

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    auto watchdog = support::Watchdog::start();
    if (!watchdog)
        return 3;
    support::Watchdog::arm({.processor_time = std::chrono::seconds(1),
                            .wall_time = std::chrono::seconds(60),
                            .memory_bytes = std::uint64_t{256} << 20});
    std::string setup;
    return support::serve_helper(
        argv[1],
        [&](std::string_view message) -> support::Status {
            setup = message;
            return {};
        },
        [&](std::string_view request) -> support::Result<std::string> {
            if (request.starts_with("echo:"))
                return std::string(request.substr(5));
            if (request == "setup")
                return setup;
            if (request == "pid")
                return std::to_string(::getpid());
            if (request == "spin") {
                const support::Deadline deadline("spinning");
                std::atomic<std::uint64_t> spins{0};
                for (;;)
                    spins.fetch_add(1, std::memory_order_relaxed);
            }
            if (request == "sleep") {
                for (;;)
                    std::this_thread::sleep_for(std::chrono::hours(1));
            }
            if (request == "grow") {
                std::vector<char*> held;
                for (;;) {
                    char* block = static_cast<char*>(std::malloc(1 << 20));
                    std::memset(block, 1, 1 << 20);
                    held.push_back(block);
                }
            }
            if (request.starts_with("notes:")) {
                const int count = std::stoi(std::string(request.substr(6)));
                std::atomic<int> next{1};
                const auto send = [&] {
                    for (int n; (n = next.fetch_add(1)) <= count;) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        support::send_helper_note(std::to_string(n));
                    }
                };
                std::thread other(send);
                send();
                other.join();
                return std::string("done");
            }
            if (request == "crash")
                std::abort();
            if (request == "quit")
                std::_Exit(0);
            return support::fail("no such work: {}", request);
        });
}
