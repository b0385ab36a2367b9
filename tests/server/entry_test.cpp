// The program's exit statuses and streams, run as a child process.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/files.hpp"
#include "common/temp_dir.hpp"
#include "server/jobs/runtime.hpp"

namespace {

// What one run of the program left behind. A status of -1 means there was no normal exit, which no
// expected status can match.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the binary through the shell with `arguments` (already quoted) and `environment` assignments.
Outcome run(const std::string& environment, const std::string& arguments) {
    // Each run has its own directory for the two output files, and it must live until both have
    // been read.
    const test_common::TempDir temp("entry");
    const std::string dir = temp.path().string();
    // An assignment in front of the command applies to that command alone, so one case's
    // PELLIWARP_WORKER_THREADS does not reach the next. The shell creates both files before the
    // program starts, so they exist even if nothing is printed.
    const std::string command =
        environment + " " + PELLIWARP_BINARY + " " + arguments + " >" + dir + "/out 2>" + dir + "/err";
    Outcome result;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not the exit code, and WEXITSTATUS has a meaning only
    // after a normal exit.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = test_common::read_file(temp.path() / "out");
    result.err = test_common::read_file(temp.path() / "err");
    return result;
}

// Status 2 is a usage error and 1 a failure while starting or working. A bad
// PELLIWARP_WORKER_THREADS gives 1 even with --help, so it is refused before any help is printed.
TEST(Program, ExitStatusesAndStreams) {
    struct Case {
        std::string environment;
        std::string arguments;
        int status;
        std::string out_start;
        std::string err_start;
    };
    const Case cases[] = {
        {"", "", 2, "", "Usage: "},
        {"", "--help", 0, "Usage: ", ""},
        {"", "help render-pdf", 0, "Render all frames from a JSON animation file to a multi-page PDF\n", ""},
        {"", "open --port 65536 proj", 2, "", "error: invalid value '65536'"},
        {"", "open /nonexistent/proj/", 1, "",
         "error: /nonexistent/proj/ does not contain pelliwarp.toml \u2014 run `pelliwarp init "
         "/nonexistent/proj/` "
         "first\n"},
        {"", "play missing.pwpkg", 1, "", "error: "},
        {"", "render-pdf missing.json out.pdf", 1, "", "error: "},
        {"PELLIWARP_WORKER_THREADS=2", "--help", 0, "Usage: ", ""},
        {"PELLIWARP_WORKER_THREADS=0", "--help", 1, "", "error: PELLIWARP_WORKER_THREADS must be a positive"},
        {"PELLIWARP_WORKER_THREADS=lots", "--help", 1, "", "error: PELLIWARP_WORKER_THREADS"},
        // More threads than the system can start (process ids never go this far): refused before any starts.
        {"PELLIWARP_WORKER_THREADS=1000000000", "--help", 1, "",
         "error: PELLIWARP_WORKER_THREADS asks for 1000000000 threads, more than the "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment + " " + c.arguments);
        const Outcome result = run(c.environment, c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(result.out.starts_with(c.out_start)) << result.out;
        EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
        // Every text starts with an empty prefix, so the check above proves nothing here; the
        // stream has to be compared as a whole.
        if (c.out_start.empty()) {
            EXPECT_EQ(result.out, "");
        }
        if (c.err_start.empty()) {
            EXPECT_EQ(result.err, "");
        }
        // Usage errors and failures are one error line; a usage error adds the usage after it.
        if (c.status == 1) {
            // The first newline must be the last character. Empty output would pass too, as npos
            // equals 0 - 1, but the prefix check above rules that out.
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        }
    }
}

// An unset variable (null) picks a count by itself, while one set to an empty text is an error.
TEST(Runtime, WorkerCountFromTheEnvironment) {
    struct Case {
        const char* value;
        std::optional<std::size_t> expected; // nullopt: an error; 0: the processors online
    };
    const Case cases[] = {
        {nullptr, 0},
        {"1", 1},
        {"+8", 8},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"-2", std::nullopt},
        {"4x", std::nullopt},
        {" 4", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        const auto count = server::jobs::Runtime::worker_count(c.value);
        // Past this point both sides agree on having a value, so *c.expected below is valid.
        ASSERT_EQ(count.has_value(), c.expected.has_value());
        if (!count)
            continue;
        if (*c.expected == 0) {
            // The number of processors differs between machines, so only the lower bound can be
            // tested.
            EXPECT_GE(*count, 1u);
        } else {
            EXPECT_EQ(*count, *c.expected);
        }
    }
}

TEST(Runtime, RunsBlockingJobsAndReturnsTheirResults) {
    auto runtime = server::jobs::Runtime::create(2);
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ((*runtime)->run_blocking([] { return 6 * 7; }), 42);
    // An exception thrown in the job must reach the caller of run_blocking. The lambda names its
    // return type because one that only throws would be deduced as void.
    EXPECT_THROW((*runtime)->run_blocking([]() -> int { throw std::runtime_error("job failed"); }),
                 std::runtime_error);
    (*runtime)->shutdown();
}

} // namespace
