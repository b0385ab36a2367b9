#include "server/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace server::process {

namespace {

// The system's message alone: callers put their own words around it.
std::unexpected<support::Error> system_error(int error_number) {
    return std::unexpected(support::Error(std::strerror(error_number)));
}

// posix_spawn attribute and file-action objects, destroyed on every return path.
struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

struct SpawnFileActions {
    posix_spawn_file_actions_t actions;
    SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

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

ExitStatus exit_status_of(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED)
        status.code = info.si_status;
    else
        status.signal = info.si_status;
    return status;
}

// Blocks until the child has ended and collects it.
support::Result<ExitStatus> reap(int pidfd) {
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
        if (errno != EINTR)
            return system_error(errno);
    }
    return exit_status_of(info);
}

// One piped stream of the child while it is being read.
struct Stream {
    UniqueFd fd;
    const LineHandler* on_line;
    std::string* capture; // null when the bytes are not kept
    std::string pending;  // the start of a line whose "\n" has not arrived yet

    void emit_complete_line(std::string_view line) const {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        (*on_line)(line);
    }

    void feed(std::string_view chunk) {
        if (capture)
            capture->append(chunk);
        if (!*on_line)
            return;
        std::size_t start = 0;
        for (std::size_t end; (end = chunk.find('\n', start)) != std::string_view::npos; start = end + 1) {
            std::string_view piece = chunk.substr(start, end - start);
            if (pending.empty()) {
                emit_complete_line(piece);
            } else {
                pending.append(piece);
                emit_complete_line(pending);
                pending.clear();
            }
        }
        pending.append(chunk.substr(start));
    }

    void finish() {
        // The last line has no "\n", so a "\r" at its end is part of it.
        if (*on_line && !pending.empty())
            (*on_line)(pending);
        pending.clear();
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

} // namespace

support::Result<Child> Child::spawn(const Command& command) {
    SpawnFileActions files;
    Pipe out, err;
    auto route = [&](Stdio mode, int target, Pipe& pipe) -> support::Status {
        int rc = 0;
        switch (mode) {
        case Stdio::inherit:
            break;
        case Stdio::null:
            rc = posix_spawn_file_actions_addopen(&files.actions, target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::pipe:
            if (target == 0)
                return support::fail("standard input cannot be a pipe");
            pipe = PW_TRY(make_pipe());
            rc = posix_spawn_file_actions_adddup2(&files.actions, pipe.write.get(), target);
            break;
        }
        if (rc != 0)
            return system_error(rc);
        return {};
    };
    Pipe unused;
    PW_CHECK(route(command.stdin_mode, 0, unused));
    PW_CHECK(route(command.stdout_mode, 1, out));
    PW_CHECK(route(command.stderr_mode, 2, err));
    // Descriptors opened without O_CLOEXEC anywhere in this process (by a library, or by another thread
    // between its open and fcntl) must not reach the child.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3); rc != 0)
        return system_error(rc);

    SpawnAttributes attributes;
    sigset_t all_signals, no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
    posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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

    pid_t pid = -1;
    if (int rc = posix_spawnp(&pid, command.program.c_str(), &files.actions, &attributes.attributes,
                              argv.data(), envp.empty() ? environ : envp.data());
        rc != 0)
        return system_error(rc);

    Child child;
    child.pid_ = pid;
    child.stdout_ = std::move(out.read);
    child.stderr_ = std::move(err.read);
    // The child is not reaped before this point, so its id cannot have been reused.
    child.pidfd_.reset(pidfd_open(pid, 0));
    if (!child.pidfd_) {
        int error_number = errno;
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        child.reaped_ = true;
        return system_error(error_number);
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)), reaped_(std::exchange(other.reaped_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        abandon();
        pid_ = std::exchange(other.pid_, -1);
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
    try {
        std::thread([child = std::move(*this)]() mutable { (void)child.wait(); }).detach();
    } catch (const std::system_error&) {
        // No thread to drain and reap with: the child stays a zombie until this process ends.
    }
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

        if (poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR)
                continue;
            int error_number = errno;
            // The background reaper takes the pipes too, so the child can still write and end.
            stdout_ = std::move(streams[0].fd);
            stderr_ = std::move(streams[1].fd);
            abandon();
            return system_error(error_number);
        }

        if (stop_event && fds[stop_index].revents != 0) {
            result.stopped = true;
            for (Stream& stream : streams)
                stream.fd.reset();
            if (!exited && !send_signal(SIGKILL)) {
                // It cannot be signalled; collect it later without waiting here.
                abandon();
                return result;
            }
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
            auto status = reap(pidfd_.get());
            reaped_ = true;
            if (!status)
                return std::unexpected(std::move(status).error());
            result.status = *status;
            exited = true;
        }
    }

    if (!reaped_) {
        auto status = reap(pidfd_.get());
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

} // namespace server::process
