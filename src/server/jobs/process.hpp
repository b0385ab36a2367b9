#pragma once
// Child processes (ffmpeg, the Python scene builder): started so that nothing of this process leaks into
// them (descriptors above 2 are closed, signal dispositions and mask are reset) and so that they die with
// the thread that started them (a parent-death signal), both output pipes read at the same time, stopped
// through a process descriptor, and always reaped.
//
// Child::wait and run block: they are meant for a thread that may wait (the command line's jobs, tests).
// The editor service awaits its children on its event loop instead (process_async.hpp).

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"

namespace server::jobs {

using support::UniqueFd;

// Where one of the child's standard streams goes.
enum class Stdio {
    inherit, // this process's own stream
    null,    // /dev/null
    pipe,    // a pipe that Child::wait reads (not allowed for standard input)
};

struct Command {
    std::string program{};           // looked up in the directories of PATH unless it contains a slash
    std::vector<std::string> args{}; // the arguments after the program name
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::pipe;
    Stdio stderr_mode = Stdio::pipe;
    // "NAME=value" entries replacing or adding to this process's environment in the child.
    std::vector<std::string> environment{};
    // The child leads a process group of its own, and whatever it starts stays in it: the group is killed
    // with the child when the child is stopped or abandoned, and when it exits (so nothing it started
    // outlives it, nor holds its pipes open).
    bool own_group = false;
};

// Called with each line of a piped stream as soon as it is complete. A line ends at "\n"; the "\n" and one
// "\r" directly before it are removed, any other "\r" stays. Characters after the last "\n" form a last
// line at the end of the stream; an empty remainder forms none. Lines are bytes as written (not checked
// for UTF-8). A line longer than max_line_bytes keeps its first bytes (cut before a UTF-8 sequence that
// would not fit) followed by cut_marker; the rest of it is read and dropped.
using LineHandler = std::function<void(std::string_view line)>;

inline constexpr std::size_t max_line_bytes = 64 * 1024;
// What follows the kept part of a cut line: " [… {dropped} more bytes cut]".
std::string cut_marker(std::uint64_t dropped);

// Cuts a stream's bytes into the lines described above, as they arrive. It holds at most one chunk and
// max_line_bytes of an unfinished line.
class LineSplitter {
public:
    void feed(std::string_view chunk);
    // The next complete line, if one has arrived; valid until the next call.
    std::optional<std::string_view> next();
    // At the end of the stream: the characters after the last "\n", if any (a "\r" at their end stays).
    std::optional<std::string> finish();

private:
    // The line's first max_line_bytes and its marker, in cut_line_.
    std::string_view cut(std::string_view line, std::uint64_t dropped);

    std::string pending_;
    std::size_t start_ = 0; // where the next line begins in pending_
    std::size_t scan_ = 0;  // pending_ holds no "\n" between start_ and scan_
    std::uint64_t cut_ = 0; // bytes of the unfinished line already dropped
    bool dropping_ = false; // the unfinished line is cut: bytes up to its "\n" are dropped as they come
    std::string cut_line_;
};

struct WaitOptions {
    LineHandler on_stdout_line{};
    LineHandler on_stderr_line{};
    bool capture_stdout = false; // keep every byte in Completion::stdout_bytes
    bool capture_stderr = false;
    // When stop is requested the child is killed (SIGKILL), lines not yet handed over are dropped, and
    // the wait returns once it has been reaped. A request made before the wait starts counts too.
    std::stop_token stop{};
    // Stops the same way once this reads true; it is looked at every 100 ms (a signal handler's flag,
    // which cannot request a stop itself).
    const std::atomic<bool>* interrupted = nullptr;
};

struct ExitStatus {
    std::optional<int> code{}; // exit code when the child exited normally
    int signal = 0;            // signal that ended it, else 0

    bool success() const { return code == 0; }
};

struct Completion {
    ExitStatus status{};
    bool stopped = false; // ended through WaitOptions::stop
    std::string stdout_bytes{};
    std::string stderr_bytes{};
};

ExitStatus exit_status_of(const siginfo_t& info);

// A started child's descriptors, for an owner that reads and reaps it in its own way.
struct ChildHandles {
    pid_t pid = -1;
    bool own_group = false; // the child leads its own process group
    UniqueFd pidfd;
    UniqueFd stdout_pipe; // empty unless piped
    UniqueFd stderr_pipe;
};

class Child {
public:
    // Starts the command. The error's message is the system's message alone ("No such file or
    // directory"), so that callers can put their own words around it.
    //
    // The child gets SIGKILL when the thread that started it ends (Linux ties the parent-death signal to
    // the thread), so spawn from threads that live as long as the child may: the runtime's pools, the
    // main thread.
    static support::Result<Child> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child that was never waited for is killed and reaped.
    ~Child();

    pid_t pid() const { return pid_; }

    // Sends a signal through the process descriptor, so it can never reach a recycled process id.
    // Safe to call from another thread while wait() runs. Returns the system's message on failure.
    support::Status send_signal(int signal) const;

    // Reads the piped streams to their end and waits for the child to end, whichever comes last. Call
    // once. The error (system message) means the wait itself failed; the child is reaped regardless.
    support::Result<Completion> wait(const WaitOptions& options = {});

    // Hands the descriptors over; the new owner must reap the child. This object is left empty.
    ChildHandles release() &&;

private:
    Child() = default;
    void abandon() noexcept;

    pid_t pid_ = -1;
    bool own_group_ = false;
    UniqueFd pidfd_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    bool reaped_ = false;
};

// Kills the child through its process descriptor and, when it leads a group of its own, the whole group.
// Call only while the child is not reaped (a zombie counts as not reaped): then its id, and so its group's,
// cannot have been reused.
void kill_child(int pidfd, pid_t pid, bool own_group);

// Collects the child once it has ended: none while it runs (when `block` is false). A child that leads its
// own group has the group killed before it is reaped.
support::Result<std::optional<ExitStatus>> collect(int pidfd, pid_t pid, bool own_group, bool block);

// spawn + wait.
support::Result<Completion> run(const Command& command, const WaitOptions& options = {});

} // namespace server::jobs
