#include "server/jobs/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include "server/jobs/pidfd.hpp"

extern char** environ;

namespace server::jobs {

namespace {

// How often a wait looks at WaitOptions::interrupted.
constexpr int interrupt_poll_ms = 100;

// The system's message alone: callers put their own words around it.
std::unexpected<support::Error> system_error(int error_number) {
    return std::unexpected(support::Error(support::errno_text(error_number)));
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A descriptor below 3 (possible when this process runs with a standard stream closed) would be
// overwritten or closed by the child's own dup2 actions, so pipe ends are kept at 3 or above.
support::Status lift_above_standard_streams(UniqueFd& fd) {
    if (fd.get() > 2)
        return {};
    int lifted = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0)
        return system_error(errno);
    fd.reset(lifted);
    return {};
}

support::Result<Pipe> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return system_error(errno);
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    PW_CHECK(lift_above_standard_streams(pipe.read));
    PW_CHECK(lift_above_standard_streams(pipe.write));
    return pipe;
}

// Blocks until the child has ended and collects it.
support::Result<ExitStatus> reap(int pidfd, pid_t pid, bool own_group) {
    auto status = PW_TRY(collect(pidfd, pid, own_group, true));
    return *status;
}

// One piped stream of the child while it is being read.
struct Stream {
    UniqueFd fd;
    const LineHandler* on_line;
    std::string* capture; // null when the bytes are not kept
    LineSplitter lines;

    void feed(std::string_view chunk) {
        if (capture)
            capture->append(chunk);
        if (!*on_line)
            return;
        lines.feed(chunk);
        while (auto line = lines.next())
            (*on_line)(*line);
    }

    void finish() {
        if (*on_line) {
            if (auto last = lines.finish())
                (*on_line)(*last);
        }
        fd.reset();
    }
};

struct WakeUp {
    int eventfd;
    void operator()() const noexcept {
        std::uint64_t one = 1;
        (void)!::write(eventfd, &one, sizeof one);
    }
};

constexpr std::size_t read_chunk_size = 64 * 1024;

// What the child does between fork and exec. Everything it touches was prepared before the fork: in a
// process with other threads it may only make async-signal-safe calls, so nothing here allocates.
struct ChildSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    int stdio[3]; // what goes to descriptor 0, 1 and 2; -1 keeps this process's own
    int report;   // write end of the pipe that carries an errno back when exec fails
    pid_t parent;
    bool own_group;
};

// Tells the parent why the child could not become the program, and ends it.
[[noreturn]] void report_failure(int report, int error_number) {
    (void)!::write(report, &error_number, sizeof error_number);
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildSetup& setup) {
    auto fail = [&](int error_number) { report_failure(setup.report, error_number); };
    // The child must not outlive this process: SIGKILL when the starting thread ends. The parent may have
    // ended before the request took effect; then nothing would ever send it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail(errno);
    if (::getppid() != setup.parent)
        ::_exit(127);
    if (setup.own_group && ::setpgid(0, 0) != 0)
        fail(errno);
    // Ignored signals stay ignored across exec; caught ones revert by themselves.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        (void)::sigaction(signal, &default_action, nullptr); // fails harmlessly for KILL, STOP and libc's own
    for (int target = 0; target < 3; ++target) {
        if (setup.stdio[target] >= 0 && ::dup2(setup.stdio[target], target) < 0)
            fail(errno);
    }
    // Descriptors opened without O_CLOEXEC anywhere in this process (by a library, or by another thread
    // between its open and fcntl) must not reach the program; the report pipe closes on exec by itself.
    const auto report = static_cast<unsigned>(setup.report);
    if (::close_range(3, report - 1, 0) != 0 || ::close_range(report + 1, ~0u, 0) != 0) {
        if (errno != ENOSYS)
            fail(errno);
        // Kernels before 5.9: one descriptor at a time, up to the descriptor limit.
        struct rlimit limit {};
        const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                ? limit.rlim_cur
                                : 65536;
        for (rlim_t fd = 3; fd < last; ++fd) {
            if (fd != report)
                ::close(static_cast<int>(fd));
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(setup.program, setup.argv, setup.envp);
    report_failure(setup.report, errno);
}

} // namespace

std::string cut_marker(std::uint64_t dropped) {
    return " [\u2026 " + std::to_string(dropped) + " more bytes cut]";
}

void LineSplitter::feed(std::string_view chunk) {
    if (dropping_) {
        const std::size_t end = chunk.find('\n');
        cut_ += end == std::string_view::npos ? chunk.size() : end;
        if (end == std::string_view::npos)
            return;
        chunk.remove_prefix(end); // the "\n" ends the cut line
        dropping_ = false;
    }
    pending_.append(chunk);
}

std::string_view LineSplitter::cut(std::string_view line, std::uint64_t dropped) {
    std::size_t keep = std::min(line.size(), max_line_bytes);
    if (keep < line.size()) {
        // Back to the start of a UTF-8 sequence, so the kept part ends with a whole character.
        std::size_t start = keep;
        while (start > 0 && keep - start < 3 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80)
            --start;
        if ((static_cast<unsigned char>(line[start]) & 0xC0) != 0x80)
            keep = start;
    }
    cut_line_.assign(line.substr(0, keep));
    cut_line_ += cut_marker(dropped + (line.size() - keep));
    return cut_line_;
}

std::optional<std::string_view> LineSplitter::next() {
    const std::size_t end = pending_.find('\n', scan_);
    if (end == std::string::npos) {
        // Keep the unfinished line at the front, so the buffer holds no more than one line.
        pending_.erase(0, start_);
        start_ = 0;
        if (pending_.size() > max_line_bytes) {
            // Its first bytes stay; the rest, now and until its end, is only counted.
            cut_ += pending_.size() - max_line_bytes;
            pending_.resize(max_line_bytes);
            dropping_ = true;
        }
        scan_ = pending_.size();
        return std::nullopt;
    }
    std::string_view line(pending_.data() + start_, end - start_);
    start_ = scan_ = end + 1;
    const std::uint64_t dropped = std::exchange(cut_, 0);
    if (!line.empty() && line.back() == '\r' && dropped == 0)
        line.remove_suffix(1);
    if (dropped > 0 || line.size() > max_line_bytes)
        return cut(line, dropped);
    return line;
}

std::optional<std::string> LineSplitter::finish() {
    std::string rest = pending_.substr(start_);
    pending_.clear();
    start_ = scan_ = 0;
    dropping_ = false;
    const std::uint64_t dropped = std::exchange(cut_, 0);
    if (dropped > 0 || rest.size() > max_line_bytes)
        return std::string(cut(rest, dropped));
    if (rest.empty())
        return std::nullopt;
    return rest;
}

ExitStatus exit_status_of(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED)
        status.code = info.si_status;
    else
        status.signal = info.si_status;
    return status;
}

void kill_child(int pidfd, pid_t pid, bool own_group) {
    if (own_group && pid > 0)
        (void)::kill(-pid, SIGKILL);
    (void)pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
}

support::Result<std::optional<ExitStatus>> collect(int pidfd, pid_t pid, bool own_group, bool block) {
    // Looked at first and reaped after the group is killed: until then the child's id is taken, so the
    // group's id cannot name another group.
    const int peek = own_group ? WNOWAIT : 0;
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | peek | (block ? 0 : WNOHANG)) != 0) {
        if (errno != EINTR)
            return system_error(errno);
    }
    if (info.si_pid == 0)
        return std::nullopt; // still running
    if (own_group) {
        (void)::kill(-pid, SIGKILL);
        siginfo_t reaped{};
        while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &reaped, WEXITED) != 0) {
            if (errno != EINTR)
                return system_error(errno);
        }
    }
    return exit_status_of(info);
}

support::Result<Child> Child::spawn(const Command& command) {
    Pipe out, err;
    UniqueFd null_in, null_out;
    auto route = [&](Stdio mode, int target, Pipe& pipe) -> support::Result<int> {
        switch (mode) {
        case Stdio::inherit:
            return -1;
        case Stdio::null: {
            UniqueFd& null = target == 0 ? null_in : null_out;
            if (!null) {
                null.reset(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
                if (!null)
                    return system_error(errno);
                PW_CHECK(lift_above_standard_streams(null));
            }
            return null.get();
        }
        case Stdio::pipe:
            if (target == 0)
                return support::fail("standard input cannot be a pipe");
            pipe = PW_TRY(make_pipe());
            return pipe.write.get();
        }
        return -1;
    };
    Pipe unused;
    const int stdin_fd = PW_TRY(route(command.stdin_mode, 0, unused));
    const int stdout_fd = PW_TRY(route(command.stdout_mode, 1, out));
    const int stderr_fd = PW_TRY(route(command.stderr_mode, 2, err));

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // This process's environment with the command's overrides in place of same-named entries.
    std::vector<char*> envp;
    if (!command.environment.empty()) {
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text(*entry);
            const auto overridden = [&](const std::string& over) {
                const std::size_t eq = over.find('=');
                return text.size() > eq && text.substr(0, eq + 1) == std::string_view(over).substr(0, eq + 1);
            };
            if (std::none_of(command.environment.begin(), command.environment.end(), overridden))
                envp.push_back(*entry);
        }
        for (const std::string& over : command.environment)
            envp.push_back(const_cast<char*>(over.c_str()));
        envp.push_back(nullptr);
    }

    Pipe report = PW_TRY(make_pipe());
    const ChildSetup setup{command.program.c_str(),
                           argv.data(),
                           envp.empty() ? environ : envp.data(),
                           {stdin_fd, stdout_fd, stderr_fd},
                           report.write.get(),
                           ::getpid(),
                           command.own_group};
    // The child starts with signals blocked, so no handler of this process (such as the service's own for
    // SIGINT and SIGTERM, which would write to a pipe it shares with this process) runs in it before its
    // dispositions are reset. Signals whose default is to be ignored stay unblocked: blocked, a SIGCHLD
    // from another child would be queued for this process instead of dropped, and interrupt a thread
    // elsewhere in a socket call with a time limit.
    sigset_t all, previous;
    sigfillset(&all);
    for (const int ignored_by_default : {SIGCHLD, SIGCONT, SIGURG, SIGWINCH})
        sigdelset(&all, ignored_by_default);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0)
        run_child(setup);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return system_error(fork_error);

    report.write.reset();
    int exec_error = 0;
    ssize_t got;
    while ((got = ::read(report.read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return system_error(got == sizeof exec_error ? exec_error : EIO);
    }

    Child child;
    child.pid_ = pid;
    child.own_group_ = command.own_group;
    child.stdout_ = std::move(out.read);
    child.stderr_ = std::move(err.read);
    // The child is not reaped before this point, so its id cannot have been reused.
    child.pidfd_.reset(pidfd_open(pid, 0));
    if (!child.pidfd_) {
        int error_number = errno;
        if (command.own_group)
            ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        child.reaped_ = true;
        return system_error(error_number);
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), own_group_(other.own_group_), pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildHandles Child::release() && {
    reaped_ = true; // the new owner reaps it
    return ChildHandles{std::exchange(pid_, -1), own_group_, std::move(pidfd_), std::move(stdout_),
                        std::move(stderr_)};
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        abandon();
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = other.own_group_;
        pidfd_ = std::move(other.pidfd_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        reaped_ = std::exchange(other.reaped_, true);
    }
    return *this;
}

Child::~Child() {
    abandon();
}

void Child::abandon() noexcept {
    if (reaped_ || !pidfd_)
        return;
    // Nothing will read the child's output or wait for it any more: it is killed and collected here, so
    // no child outlives its owner and no thread is left behind to reap it.
    stdout_.reset();
    stderr_.reset();
    kill_child(pidfd_.get(), pid_, own_group_);
    (void)reap(pidfd_.get(), pid_, own_group_);
    reaped_ = true;
}

support::Status Child::send_signal(int signal) const {
    if (pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) != 0)
        return system_error(errno);
    return {};
}

support::Result<Completion> Child::wait(const WaitOptions& options) {
    // A stop request wakes poll through an eventfd; the callback runs at once when the request came first.
    UniqueFd stop_event;
    std::optional<std::stop_callback<WakeUp>> stop_callback;
    if (options.stop.stop_possible()) {
        stop_event.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop_event) {
            int error_number = errno;
            abandon();
            return system_error(error_number);
        }
        stop_callback.emplace(options.stop, WakeUp{stop_event.get()});
    }

    Completion result;
    std::array<Stream, 2> streams{
        Stream{std::move(stdout_),
               &options.on_stdout_line,
               options.capture_stdout ? &result.stdout_bytes : nullptr,
               {}},
        Stream{std::move(stderr_),
               &options.on_stderr_line,
               options.capture_stderr ? &result.stderr_bytes : nullptr,
               {}},
    };

    auto buffer = std::make_unique_for_overwrite<char[]>(read_chunk_size);
    bool exited = false;
    for (;;) {
        std::array<pollfd, 4> fds;
        std::array<Stream*, 4> stream_of{};
        nfds_t count = 0;
        for (Stream& stream : streams) {
            if (!stream.fd)
                continue;
            stream_of[count] = &stream;
            fds[count++] = {stream.fd.get(), POLLIN, 0};
        }
        if (count == 0 && exited)
            break;
        nfds_t pidfd_index = count;
        if (!exited)
            fds[count++] = {pidfd_.get(), POLLIN, 0};
        nfds_t stop_index = count;
        if (stop_event)
            fds[count++] = {stop_event.get(), POLLIN, 0};

        const int timeout_ms = options.interrupted ? interrupt_poll_ms : -1;
        const int ready = poll(fds.data(), count, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            int error_number = errno;
            abandon();
            return system_error(error_number);
        }

        const bool interrupted = options.interrupted && options.interrupted->load(std::memory_order_relaxed);
        if (interrupted || (stop_event && fds[stop_index].revents != 0)) {
            result.stopped = true;
            for (Stream& stream : streams)
                stream.fd.reset();
            if (!exited)
                kill_child(pidfd_.get(), pid_, own_group_); // reaped below
            break;
        }

        for (nfds_t i = 0; i < pidfd_index; ++i) {
            if (fds[i].revents == 0)
                continue;
            Stream& stream = *stream_of[i];
            ssize_t n = ::read(stream.fd.get(), buffer.get(), read_chunk_size);
            if (n > 0)
                stream.feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
            else if (n == 0 || errno != EINTR)
                stream.finish(); // end of stream; a read error ends the stream the same way
        }

        if (!exited && fds[pidfd_index].revents != 0) {
            auto status = reap(pidfd_.get(), pid_, own_group_);
            reaped_ = true;
            if (!status)
                return std::unexpected(std::move(status).error());
            result.status = *status;
            exited = true;
        }
    }

    if (!reaped_) {
        auto status = reap(pidfd_.get(), pid_, own_group_);
        reaped_ = true;
        if (!status)
            return std::unexpected(std::move(status).error());
        result.status = *status;
    }
    return result;
}

support::Result<Completion> run(const Command& command, const WaitOptions& options) {
    Child child = PW_TRY(Child::spawn(command));
    return child.wait(options);
}

} // namespace server::jobs
