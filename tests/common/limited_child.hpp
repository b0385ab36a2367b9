#pragma once
// Runs a piece of a test in a forked child under memory, file-size and time limits, so that a regression
// that eats memory or disk, or hangs, ends the child and fails the test instead of harming the machine.
//
// The memory limit is counted from what the process already maps: with AddressSanitizer the shadow and
// allocator reservations make the address space enormous from the start, so the limits are the current
// address space and data segment plus the budget.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

namespace test_common {

struct ChildLimits {
    std::uint64_t memory = 1ull << 30;     // more address space and data than the process has now
    std::uint64_t file_size = 64ull << 20; // per file written (RLIMIT_FSIZE)
    unsigned seconds = 120;                // then SIGALRM ends the child
};

struct ChildResult {
    int status = -1; // exit status, or -1 when a signal ended the child
    int signal = 0;
    std::string output; // what the body returned
};

// The current VmSize or VmData of this process in bytes.
inline std::uint64_t process_memory(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field))
            return std::stoull(line.substr(std::strlen(field))) * 1024;
    return 0;
}

inline void limit(int resource, std::uint64_t value) {
    const rlimit bound{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    ::setrlimit(resource, &bound);
}

// Forks; the child applies the limits, runs `body` and sends back its text; the parent waits for it.
inline ChildResult run_limited(const ChildLimits& limits, const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {};
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        limit(RLIMIT_AS, process_memory("VmSize:") + limits.memory);
        limit(RLIMIT_DATA, process_memory("VmData:") + limits.memory);
        limit(RLIMIT_FSIZE, limits.file_size);
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        ::alarm(limits.seconds);
        std::string out;
        int code = 0;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
            code = 3;
        }
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    ChildResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            result.output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

} // namespace test_common
