#include "server/jobs/process.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using server::jobs::Child;
using server::jobs::Command;
using server::jobs::Completion;
using server::jobs::Stdio;
using server::jobs::WaitOptions;

Command shell(std::string script) {
    return Command{.program = "sh", .args = {"-c", std::move(script)}};
}

struct Lines {
    std::vector<std::string> out, err;
    WaitOptions options() {
        return WaitOptions{.on_stdout_line = [this](std::string_view line) { out.emplace_back(line); },
                           .on_stderr_line = [this](std::string_view line) { err.emplace_back(line); }};
    }
};

std::set<std::string> open_descriptors(pid_t pid) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace

TEST(Process, SplitsLinesOfBothStreams) {
    struct Case {
        std::string script;
        std::vector<std::string> out, err;
    };
    const std::string long_line(200000, 'x');
    const std::vector<Case> cases = {
        {"printf 'a\\r\\nb\\nc'; printf 'e1' >&2", {"a", "b", "c"}, {"e1"}},
        {"printf 'x\\ry\\n'", {"x\ry"}, {}},
        {"printf 'end\\r'", {"end\r"}, {}},
        {"printf '\\n\\n'", {"", ""}, {}},
        {"printf 'one\\r\\r\\n' >&2", {}, {"one\r"}},
        {"true", {}, {}},
        // A line over the limit keeps its first bytes and says how many more it had.
        {"head -c 200000 /dev/zero | tr '\\0' x; echo; echo tail",
         {long_line.substr(0, server::jobs::max_line_bytes) +
              server::jobs::cut_marker(200000 - server::jobs::max_line_bytes),
          "tail"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Lines lines;
        auto options = lines.options();
        options.capture_stdout = true;
        auto completion = server::jobs::run(shell(c.script), options);
        ASSERT_TRUE(completion) << completion.error().message();
        EXPECT_TRUE(completion->status.success());
        EXPECT_EQ(lines.out, c.out);
        EXPECT_EQ(lines.err, c.err);
        EXPECT_TRUE(completion->stderr_bytes.empty()); // not asked for
    }
}

// Lines over the limit, however their bytes arrive: the kept part ends on a whole UTF-8 character, the
// rest of the line is dropped (never held) and counted, and the next line is whole.
TEST(Process, LongLinesAreCutAndMarked) {
    using server::jobs::cut_marker;
    using server::jobs::LineSplitter;
    constexpr std::size_t max = server::jobs::max_line_bytes;
    const std::string x(max, 'x');
    // "é" is two bytes: placed across the limit it is dropped whole.
    const std::string accented = std::string(max - 1, 'a') + "\xc3\xa9" + "bc";
    struct Case {
        std::string name;
        std::string input;
        std::size_t chunk; // bytes fed at a time
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"at the limit", x + "\n", 4096, {x}},
        {"one over, in one piece", x + "y\nnext\n", 1 << 20, {x + cut_marker(1), "next"}},
        {"far over, in small pieces",
         x + std::string(3 * max, 'y') + "\r\nnext\n",
         1000,
         {x + cut_marker(3 * max + 1), "next"}},
        {"unfinished at the end", x + std::string(10, 'y'), 333, {x + cut_marker(10)}},
        {"character across the limit", accented + "\n", 7, {std::string(max - 1, 'a') + cut_marker(4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineSplitter splitter;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < c.input.size(); at += c.chunk) {
            splitter.feed(std::string_view(c.input).substr(at, c.chunk));
            while (auto line = splitter.next())
                lines.emplace_back(*line);
        }
        if (auto last = splitter.finish())
            lines.push_back(std::move(*last));
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(Process, ReadsBothFloodedPipesAtOnce) {
    // Each write outgrows a pipe's buffer many times over: reading one stream to its end before the
    // other would leave the child blocked on the other one for ever.
    auto completion = server::jobs::run(shell("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; "
                                              "head -c 1048576 /dev/zero >&2; exit 3"),
                                        WaitOptions{.capture_stdout = true, .capture_stderr = true});
    ASSERT_TRUE(completion) << completion.error().message();
    EXPECT_EQ(completion->status.code, 3);
    EXPECT_EQ(completion->stdout_bytes, std::string(1 << 20, '\0'));
    EXPECT_EQ(completion->stderr_bytes.size(), 2u << 20);
}

TEST(Process, ReportsExitCodeOrSignal) {
    struct Case {
        std::string script;
        std::optional<int> code;
        int signal;
    };
    const std::vector<Case> cases = {
        {"exit 0", 0, 0},
        {"exit 7", 7, 0},
        {"kill -TERM $$", std::nullopt, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto completion = server::jobs::run(shell(c.script));
        ASSERT_TRUE(completion) << completion.error().message();
        EXPECT_EQ(completion->status.code, c.code);
        EXPECT_EQ(completion->status.signal, c.signal);
        EXPECT_FALSE(completion->stopped);
    }
}

TEST(Process, StartFailureGivesTheSystemMessage) {
    struct Case {
        std::string program;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"pelliwarp-no-such-program", "No such file or directory"},
        {"/nonexistent/dir/program", "No such file or directory"},
        {"/etc/passwd", "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto completion = server::jobs::run(Command{.program = c.program});
        ASSERT_FALSE(completion);
        EXPECT_EQ(completion.error().message(), c.message);
    }
}

TEST(Process, NullAndInheritedStreamsNeedNoReading) {
    auto completion = server::jobs::run(Command{.program = "sh",
                                                .args = {"-c", "echo out; echo err >&2; exit 4"},
                                                .stdin_mode = Stdio::null,
                                                .stdout_mode = Stdio::null,
                                                .stderr_mode = Stdio::null});
    ASSERT_TRUE(completion) << completion.error().message();
    EXPECT_EQ(completion->status.code, 4);
    EXPECT_TRUE(completion->stdout_bytes.empty());

    auto refused = server::jobs::run(Command{.program = "true", .stdin_mode = Stdio::pipe});
    ASSERT_FALSE(refused);
}

TEST(Process, ChildGetsOnlyStandardDescriptors) {
    // A descriptor this process opened without close-on-exec would be inherited by a plain fork/exec.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    // The shell has finished starting (no loader file open any more) once it writes; it then spins on
    // builtins only until it is killed.
    auto child = Child::spawn(shell("echo ready; while :; do :; done"));
    ::close(leaky);
    ASSERT_TRUE(child) << child.error().message();

    std::stop_source stop;
    std::set<std::string> descriptors;
    auto completion = child->wait(WaitOptions{.on_stdout_line =
                                                  [&](std::string_view) {
                                                      descriptors = open_descriptors(child->pid());
                                                      stop.request_stop();
                                                  },
                                              .stop = stop.get_token()});
    ASSERT_TRUE(completion) << completion.error().message();
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(completion->stopped);
    EXPECT_EQ(completion->status.signal, SIGKILL);
}

TEST(Process, StopRequestedBeforeTheWaitIsNotLost) {
    auto child = Child::spawn(Command{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error().message();
    std::stop_source stop;
    stop.request_stop();
    auto completion = child->wait(WaitOptions{.stop = stop.get_token()});
    ASSERT_TRUE(completion) << completion.error().message();
    EXPECT_TRUE(completion->stopped);
    EXPECT_EQ(completion->status.signal, SIGKILL);
}

TEST(Process, ChildStartsWithDefaultSignalsAndEmptyMask) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &previous);
    sigset_t block, previous_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &previous_mask);

    Lines lines;
    auto completion = server::jobs::run(
        Command{.program = "grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}}, lines.options());

    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGTERM, &previous, nullptr);
    ASSERT_TRUE(completion) << completion.error().message();
    ASSERT_EQ(lines.out.size(), 2u);
    for (const std::string& line : lines.out) {
        SCOPED_TRACE(line);
        // Bits of signals 1 to 31; glibc's spawn leaves its own two internal signals (32, 33) ignored.
        EXPECT_EQ(std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7FFFFFFFu, 0u);
    }
}

TEST(Process, SignalsReachTheChildThroughItsDescriptor) {
    auto child = Child::spawn(Command{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error().message();
    std::thread signaller([&] { EXPECT_TRUE(child->send_signal(SIGTERM)); });
    auto completion = child->wait();
    signaller.join();
    ASSERT_TRUE(completion) << completion.error().message();
    EXPECT_EQ(completion->status.signal, SIGTERM);
    // Once reaped, the descriptor still names the old process, never a new one with the same id.
    EXPECT_FALSE(child->send_signal(SIGTERM));
}

TEST(Process, ChildDroppedUnwaitedIsKilledAndReaped) {
    pid_t pid;
    {
        auto child = Child::spawn(shell("sleep 30"));
        ASSERT_TRUE(child) << child.error().message();
        pid = child->pid();
    }
    // Gone by the time the owner is: a zombie would still answer kill(pid, 0).
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, ChildDiesWithTheThreadThatStartedIt) {
    // The child outlives nothing: when its starting thread ends (as every thread does when the program is
    // killed), it gets SIGKILL.
    std::optional<server::jobs::ChildHandles> handles;
    std::thread([&] {
        auto child = Child::spawn(Command{.program = "sleep", .args = {"30"}});
        ASSERT_TRUE(child) << child.error().message();
        handles = std::move(*child).release();
    }).join();
    ASSERT_TRUE(handles);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PIDFD, static_cast<id_t>(handles->pidfd.get()), &info, WEXITED), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGKILL);
}
