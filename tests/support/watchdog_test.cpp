// The process's watchdog ends work that never returns from outside it: past a deadline or the memory limit
// with one error line, on a signal that nobody answers (or answers too slowly) by that signal, each time
// removing the process's temporary files first. Each case runs in a child process that the watchdog ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/temp_dir.hpp"
#include "support/exit_cleanup.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"
#include "support/stack_thread.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Work caught in a library: it never returns and never looks at anything.
[[noreturn]] void spin() {
    std::atomic<std::uint64_t> spins{0};
    for (;;)
        spins.fetch_add(1, std::memory_order_relaxed);
}

[[noreturn]] void block() {
    for (;;)
        std::this_thread::sleep_for(1h);
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

class WatchdogTest : public testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("TMPDIR"))
            saved_tmpdir_ = value;
        ::setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
        fs::create_directories(scratch_ / "tmp");
        fs::create_directories(scratch_ / "out");
    }
    void TearDown() override {
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // In the child: a temporary directory with a file in it and a half-written output beside its target,
    // both left for the watchdog to remove.
    void make_temporaries() const {
        auto dir = support::TempDir::create("job");
        if (!dir)
            std::abort();
        std::ofstream(dir->path() / "frame0.png") << "frame";
        auto file = support::AtomicFile::create(scratch_ / "out/video.mp4");
        if (!file || !file->write("half"))
            std::abort();
        // Never destroyed: the work never gets to remove them.
        new support::TempDir(std::move(*dir));
        new support::AtomicFile(std::move(*file));
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const fs::path& dir : {scratch_ / "tmp", scratch_ / "out"})
            for (const auto& entry : fs::directory_iterator(dir))
                names.push_back(entry.path().filename().string());
        return names;
    }

    test_common::TempDir temp_{"watchdog"};
    fs::path scratch_ = temp_.path();
    std::optional<std::string> saved_tmpdir_;
};

// Starts the watchdog in the child, for the rest of its life.
void start_watchdog() {
    auto watchdog = support::Watchdog::start();
    if (!watchdog)
        std::abort();
    watchdog->release();
}

TEST_F(WatchdogTest, WorkPastItsLimitsEndsTheProcessWithItsError) {
    struct Case {
        const char* name;
        support::WatchLimits limits;
        std::function<void()> work;
        std::string error; // the whole of standard error, as a regular expression
    };
    const Case cases[] = {
        {"processor time",
         {.processor_time = 200ms, .wall_time = 60s},
         [] {
             const support::Deadline frame("frame", 3);
             spin();
         },
         "^error: frame 3 takes more than the limit of 0\\.2 s of processor time\n$"},
        {"processor time carried over from another thread, and more allowed",
         {.processor_time = 200ms, .wall_time = 60s},
         [] {
             support::Deadline page("frame", 5, 100ms);
             page.allow(300ms);
             spin();
         },
         "^error: frame 5 takes more than the limit of 0\\.5 s of processor time\n$"},
        {"processor time of a thread working on the work's behalf",
         {.processor_time = 200ms, .wall_time = 60s},
         [] {
             const support::Deadline frame("frame", 9);
             support::run_with_stack(std::size_t{1} << 20, spin);
         },
         "^error: frame 9 takes more than the limit of 0\\.2 s of processor time\n$"},
        {"wall-clock time of work that waits without working",
         {.processor_time = 60s, .wall_time = 300ms},
         [] {
             const support::Deadline fonts("loading fonts from fonts");
             block();
         },
         "^error: loading fonts from fonts takes more than the limit of 0\\.3 s\n$"},
        {"resident memory, naming the work in progress",
         {.processor_time = 60s, .wall_time = 60s, .memory_bytes = resident_bytes() + (64 << 20)},
         [] {
             const support::Deadline first("frame", 7);
             const support::Deadline second("frame", 8);
             std::vector<char> memory(std::size_t{256} << 20, 1);
             block();
         },
         "^error: the process holds more than the limit of [0-9]+ MiB of memory while working on frame 7, "
         "frame 8\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                start_watchdog();
                make_temporaries();
                support::Watchdog::arm(c.limits);
                c.work();
            },
            testing::ExitedWithCode(1), c.error);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(WatchdogTest, UnarmedDeadlinesEndNothing) {
    EXPECT_EXIT(
        {
            start_watchdog();
            {
                const support::Deadline frame("frame", 1);
                EXPECT_EQ(frame.spent(), 0ns);
                const auto end = std::chrono::steady_clock::now() + 300ms;
                while (std::chrono::steady_clock::now() < end) {
                }
            }
            std::fflush(nullptr);
            ::_exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(WatchdogTest, SignalsEndTheProcessWhateverItsWorkDoes) {
    struct Case {
        const char* name;
        int signal;
        bool answered;              // an interrupt scope is live
        std::function<void()> work; // after the signal
        std::optional<int> status;  // the work ends the process itself with it
    };
    const Case cases[] = {
        {"nobody answers", SIGTERM, false, block, std::nullopt},
        {"the answer never comes: work stuck in a library", SIGINT, true, spin, std::nullopt},
        {"a closed terminal, answered by waiting work that is stuck", SIGHUP, true, block, std::nullopt},
        {"answered in time by the work itself", SIGTERM, true,
         [] {
             if (support::InterruptScope::wait() == SIGTERM)
                 ::_exit(3);
             ::_exit(4);
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = [&] {
            start_watchdog();
            make_temporaries();
            std::optional<support::InterruptScope> scope;
            if (c.answered)
                scope.emplace();
            ::raise(c.signal);
            c.work();
        };
        if (c.status) {
            EXPECT_EXIT(run(), testing::ExitedWithCode(*c.status), "");
        } else {
            EXPECT_EXIT(run(), testing::KilledBySignal(c.signal), "");
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
}

// What is listed is removed at the end, relative paths from the directory they were listed in; what was
// released is kept.
TEST_F(WatchdogTest, ExitCleanupRemovesWhatIsListed) {
    const fs::path dir = scratch_ / "out/dir";
    const fs::path kept = scratch_ / "out/kept";
    EXPECT_EXIT(
        {
            const auto make_file = [](const fs::path& path) {
                return support::CleanupEntry::create(path, [&] {
                    std::ofstream(path) << "x";
                    return true;
                });
            };
            auto listed_dir = support::CleanupEntry::create(dir, [&] { return fs::create_directory(dir); });
            std::ofstream(dir / "inside") << "x";
            fs::create_symlink(kept, dir / "link");
            auto kept_entry = make_file(kept);
            kept_entry.release();
            if (::chdir((scratch_ / "out").c_str()) != 0)
                std::abort();
            auto relative = make_file("relative");
            auto failed = support::CleanupEntry::create("never", [] { return false; });
            if (failed || !relative || !listed_dir)
                std::abort();
            if (::chdir("/") != 0)
                std::abort();
            support::run_exit_cleanup();
            support::run_exit_cleanup(); // later calls do nothing
            ::_exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"kept"});
}

} // namespace
