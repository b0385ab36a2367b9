/*
 * Runs work in a pool of child processes, talking to each over a socket pair; both the caller's
 * side and the child's loop are here. HelperPool::call takes a slot, starts a process in it if
 * needed, sends the request, and passes on notes until an answer comes. A message is an 8-byte
 * little-endian length and that many bytes, and what a helper sends begins with a byte for its
 * kind. In the child, serve_helper reads one setup message, then answers requests one at a time
 * until the socket closes. The pool's mutex guards the slot lists and the setup, while a slot in
 * use is worked by the thread that acquired it.
 */
#include "support/helpers.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/memory_budget.hpp"

// Passed to posix_spawn, so a helper inherits this process's environment.
extern char** environ;

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// The number under which the child finds its socket. It must stay below 10, where `lifted` starts,
// or moving the socket here could overwrite a descriptor still to be moved.
constexpr int helper_socket = 3;
constexpr std::size_t header_bytes = 8;
// A line a helper writes to its standard error, and the part of the last one kept for the error.
constexpr std::size_t max_error_line = 4096;
constexpr std::string_view error_prefix = "error: ";
// These three are the first byte of what a helper sends. Messages from the pool carry no such
// byte.
constexpr char answer_ok = 1;
constexpr char answer_error = 0;
constexpr char answer_note = 2;
// How often a call that may be abandoned looks at its flag.
constexpr std::chrono::milliseconds abandon_interval{100};

// The length in little-endian order whatever the machine: 258 becomes the bytes 2, 1 and six
// zeros.
std::string header(std::uint64_t size) {
    std::string out(header_bytes, '\0');
    for (std::size_t i = 0; i < header_bytes; ++i)
        out[i] = static_cast<char>(size >> (8 * i) & 0xff);
    return out;
}

// The inverse of `header`; `bytes` must hold at least 8 bytes.
std::uint64_t header_size(const std::string& bytes) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < header_bytes; ++i)
        size |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    return size;
}

std::string exit_text(int status) {
    if (WIFSIGNALED(status))
        return fmt::format("ended by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
    return fmt::format("exited with status {}", WEXITSTATUS(status));
}

std::string seconds_text(std::chrono::milliseconds limit) {
    // Three significant digits: 1500 ms gives "1.5 s" and 12345 ms gives "12.3 s".
    return fmt::format("{:.3g} s", static_cast<double>(limit.count()) / 1000.0);
}

// Blocking reads and writes of whole messages, for the helper's side.
bool read_exactly(int fd, char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream counts as failure even after part of a message, which is of no use to the
        // helper.
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// An empty message gives an empty string; nullopt means that the stream ended or failed.
std::optional<std::string> read_message(int fd) {
    std::string head(header_bytes, '\0');
    if (!read_exactly(fd, head.data(), header_bytes))
        return std::nullopt;
    std::string body;
    body.resize(header_size(head));
    if (!read_exactly(fd, body.data(), body.size()))
        return std::nullopt;
    return body;
}

} // namespace

// ---- The pool's side ----

namespace {
// The floor for a helper's budget and for the answer size the pool accepts, 384 MiB.
constexpr std::uint64_t least_helper_budget = std::uint64_t{384} << 20;
} // namespace

HelperOptions program_helpers(std::filesystem::path program, std::string_view kind, std::size_t count,
                              std::chrono::milliseconds deadline) {
    // spawn appends this process's id after these arguments, for serve_helper to compare with its
    // parent's.
    return {.program = std::move(program),
            .arguments = {std::string(helper_argument), std::string(kind)},
            .count = count,
            .deadline = deadline,
            .max_answer_bytes = std::max(memory_budget_limit(), least_helper_budget)};
}

std::uint64_t helper_memory_limit(std::uint64_t budget, std::uint64_t held) {
    constexpr std::uint64_t allowance = std::uint64_t{512} << 20;
    // A budget of 100 MiB with 50 MiB held gives 384 + 512 + 50 = 946 MiB.
    return std::max(budget, least_helper_budget) + allowance + held;
}

std::uint64_t helper_memory_budget(std::size_t count) {
    const std::uint64_t limit = memory_budget_limit();
    // An equal share, raised to the floor but not above the whole limit. With a limit of 4096 MiB,
    // 4 helpers get 1024 each and 16 get 384 rather than 256; with a limit of 200 MiB each gets
    // 200.
    return std::min(limit, std::max(limit / std::max<std::size_t>(count, 1), least_helper_budget));
}

// A slot of the pool. It outlives the processes it runs one after another, and its pid is -1
// between them.
struct HelperPool::Helper {
    // Atomic because HelperPool::running reads it while another thread may be using the slot.
    std::atomic<pid_t> pid{-1};
    UniqueFd socket; // non-blocking
    UniqueFd errors; // the helper's standard error, non-blocking
    std::string partial_line;
    std::string error_line; // the last "error: …" line's message
    // The generation of the setup when the process was started; call replaces a process whose
    // number is out of date.
    std::uint64_t setup_generation = 0;
    // The tag of the last call answered with success, or 0 when there is none to build on.
    std::uint64_t tag = 0;

    bool running() const { return pid.load() > 0; }

    // Lines of the helper's standard error go on to this process's, but for its error line, which is kept.
    void drain_errors() {
        char chunk[4096];
        // Ends because the pipe is non-blocking: an empty pipe gives EAGAIN instead of waiting.
        for (;;) {
            const ssize_t n = ::read(errors.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            partial_line.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            // From "ab\ncd", "ab\n" is handed on and "cd" stays until the rest of its line comes.
            for (std::size_t end; (end = partial_line.find('\n', start)) != std::string::npos;
                 start = end + 1)
                take_line(std::string_view(partial_line).substr(start, end + 1 - start));
            partial_line.erase(0, start);
            // Keeps a helper that writes no line ends from growing the buffer without bound; the
            // piece is treated as a line.
            if (partial_line.size() > max_error_line) {
                take_line(partial_line);
                partial_line.clear();
            }
        }
    }

    void take_line(std::string_view line) {
        if (line.starts_with(error_prefix)) {
            line.remove_prefix(error_prefix.size());
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.remove_suffix(1);
            // A later error line replaces an earlier one.
            error_line.assign(line.substr(0, max_error_line));
        } else {
            (void)write_all(STDERR_FILENO, line);
        }
    }

    // Whether the helper still runs; one that ended is reaped.
    bool alive() {
        int status = 0;
        const pid_t id = pid.load();
        if (id <= 0)
            return false;
        // waitpid gives 0 while the child still runs.
        if (::waitpid(id, &status, WNOHANG) != id)
            return true;
        // The child has just been reaped, so the kernel may reuse its id; it must be dropped
        // before anything can signal it.
        forget();
        return false;
    }

    // What ended a helper: its own error line (which names the work), or its exit status.
    struct Ending {
        std::string text;
        // Tells call to return the text as it is, without naming the work a second time.
        bool own_line = false;
    };

    // Kills and reaps the helper.
    Ending end() {
        const pid_t id = pid.load();
        if (id <= 0)
            return {"it was not running"};
        ::kill(id, SIGKILL);
        // A helper that ended by itself stays a zombie until this wait, so the kill did not reach
        // another process and the status is still its own.
        int status = 0;
        while (::waitpid(id, &status, 0) < 0 && errno == EINTR) {
        }
        // After the wait, all that the helper itself wrote is in the pipe, and its last line may
        // lack a line end.
        drain_errors();
        if (!partial_line.empty())
            take_line(std::exchange(partial_line, {}));
        // Built before forget clears the error line.
        Ending ending =
            error_line.empty() ? Ending{"its helper process " + exit_text(status)} : Ending{error_line, true};
        forget();
        return ending;
    }

    // Neither signals nor waits, so the process must already be reaped.
    void forget() {
        pid.store(-1);
        socket.reset();
        errors.reset();
        partial_line.clear();
        error_line.clear();
        tag = 0;
    }
};

namespace {

// Owns a posix_spawn attribute set and file actions.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        ::posix_spawnattr_init(&attributes);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A descriptor moved above the helper's standard ones, so that no move onto 0 to 3 overwrites another.
Result<UniqueFd> lifted(int fd) {
    // Gives the lowest free number from 10 up, close-on-exec, so that a process started meanwhile
    // by another thread does not inherit the copy.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (moved < 0)
        return fail_errno();
    return UniqueFd(moved);
}

Status spawn(HelperPool::Helper& helper, const HelperOptions& options) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return fail_errno();
    UniqueFd ours(pair[0]);
    UniqueFd theirs = PW_TRY(lifted(pair[1]));
    ::close(pair[1]);
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0)
        return fail_errno();
    UniqueFd errors(error_pipe[0]);
    UniqueFd error_end = PW_TRY(lifted(error_pipe[1]));
    ::close(error_pipe[1]);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        return fail_errno();
    UniqueFd null_in = PW_TRY(lifted(null_fd));
    ::close(null_fd);

    // The child carries out the file actions in the order added: three descriptors are put in
    // place, then everything from 4 up is closed. Standard output is not redirected, so a helper
    // shares this process's.
    SpawnSetup setup;
    ::posix_spawn_file_actions_adddup2(&setup.actions, null_in.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, error_end.get(), STDERR_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), helper_socket);
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, helper_socket + 1);
    // Blocked and ignored signals would otherwise carry over into the helper. Process group 0 puts
    // it in a group of its own, so a Ctrl-C at the terminal is not sent to it.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
    ::posix_spawnattr_setflags(&setup.attributes,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> words;
    words.push_back(options.program.native());
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    words.push_back(std::to_string(::getpid()));
    // Points into `words`, which must not change from here until the spawn.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so fail_errno would not fit.
    if (const int failed = ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attributes,
                                         argv.data(), environ);
        failed != 0)
        return fail(errno_text(failed));
    // Affects only this process's ends; the helper's end of the socket stays blocking, as its
    // simple read loop needs.
    if (::fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0 || ::fcntl(errors.get(), F_SETFL, O_NONBLOCK) != 0) {
        // Kept because kill and waitpid may change errno. The child must be reaped here, as the
        // slot has not yet been given its pid.
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(errno_text(error));
    }
    helper.socket = std::move(ours);
    helper.errors = std::move(errors);
    // Stored last, so the slot counts as running only once it has its descriptors.
    helper.pid.store(pid);
    // Returning closes this process's copy of the helper's socket end, so that the helper's death
    // shows as end of stream.
    return {};
}

// `answered` also stands for a step that went well, so send and wait return it too.
enum class Exchange { answered, ended, late, stopped, too_large };

// One request and its answer, within `deadline` and until the pool stops.
class Conversation {
public:
    Conversation(HelperPool::Helper& helper, int stop, const std::atomic<bool>* abandon,
                 std::chrono::milliseconds limit)
        : helper_(helper), stop_(stop), abandon_(abandon), limit_(limit), deadline_(Clock::now() + limit) {}

    // The helper said something: its time starts again.
    void restart() { deadline_ = Clock::now() + limit_; }

    Exchange send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL makes a helper that has gone show up as an error instead of a SIGPIPE
            // that would end this process.
            const ssize_t n = ::send(helper_.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                return Exchange::ended;
            // The socket's buffer is full. Waiting also drains the helper's error pipe, so a
            // helper blocked on writing there can get back to reading.
            if (const Exchange waited = wait(POLLOUT); waited != Exchange::answered)
                return waited;
        }
        return Exchange::answered;
    }

    Exchange receive(std::string& out, std::uint64_t cap) {
        std::string head;
        if (const Exchange got = receive_bytes(head, header_bytes); got != Exchange::answered)
            return got;
        const std::uint64_t size = header_size(head);
        // Tested before any memory is reserved for the body. The body stays unread, so the
        // conversation cannot go on after this.
        if (size > cap)
            return Exchange::too_large;
        return receive_bytes(out, static_cast<std::size_t>(size));
    }

private:
    Exchange receive_bytes(std::string& out, std::size_t size) {
        out.clear();
        out.reserve(size);
        char chunk[65536];
        // Asks for no more than is missing, so that the start of a following message stays in the
        // socket.
        while (out.size() < size) {
            const ssize_t n =
                ::recv(helper_.socket.get(), chunk, std::min(sizeof chunk, size - out.size()), 0);
            if (n > 0) {
                out.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                return Exchange::ended;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return Exchange::ended;
            if (const Exchange waited = wait(POLLIN); waited != Exchange::answered)
                return waited;
        }
        return Exchange::answered;
    }

    // Until the socket is ready for `events`; the helper's error lines are read meanwhile.
    Exchange wait(short events) {
        for (;;) {
            // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a `late` before time.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0)
                return Exchange::late;
            pollfd fds[3] = {{.fd = helper_.socket.get(), .events = events, .revents = 0},
                             {.fd = helper_.errors.get(), .events = POLLIN, .revents = 0},
                             {.fd = stop_, .events = POLLIN, .revents = 0}};
            // With a flag to watch and 250 ms left, the polls last 100, 100 and 50 ms. Without
            // one, the large slice only keeps the value within poll's int.
            const std::int64_t slice = abandon_ ? abandon_interval.count() : 1'000'000;
            const int ready = ::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left.count(), slice)));
            if (ready < 0 && errno != EINTR)
                return Exchange::ended;
            // Looked at before the socket, so stopping wins over an answer that is ready. After
            // EINTR the revents are still zero, and the loop goes round again.
            if (fds[2].revents != 0 || (abandon_ && abandon_->load()))
                return Exchange::stopped;
            if (fds[1].revents & POLLIN)
                helper_.drain_errors();
            if (fds[0].revents != 0)
                return Exchange::answered; // ready, or hung up: the next call says which
        }
    }

    HelperPool::Helper& helper_;
    int stop_;
    const std::atomic<bool>* abandon_;
    std::chrono::milliseconds limit_;
    Clock::time_point deadline_;
};

} // namespace

HelperPool::HelperPool(HelperOptions options) : options_(std::move(options)) {
    // With a count of 0, acquire would wait for a slot that cannot come.
    options_.count = std::max<std::size_t>(options_.count, 1);
    int ends[2];
    // If the pipe cannot be made, stop_read_ stays empty and acquire turns down each call.
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        stop_read_.reset(ends[0]);
        stop_write_.reset(ends[1]);
    }
}

HelperPool::~HelperPool() {
    // Wakes calls in progress but does not wait for them; they must have returned before the pool
    // is destroyed.
    stop();
    for (const auto& helper : helpers_)
        helper->end();
}

void HelperPool::set_setup(std::string setup) {
    std::lock_guard lock(mutex_);
    setup_ = std::move(setup);
    // Running helpers are left alone here; each is replaced when its slot is next used, as its
    // generation no longer matches.
    ++setup_generation_;
}

void HelperPool::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_)
        return;
    stopped_ = true;
    const char byte = 1;
    // The byte is not read by anyone, so the pipe stays readable and every conversation, present
    // or later, sees it.
    if (stop_write_)
        (void)!::write(stop_write_.get(), &byte, 1);
    // Wakes the threads that wait for a slot; they then get nullptr from acquire.
    free_.notify_all();
}

std::size_t HelperPool::running() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(helpers_.begin(), helpers_.end(),
                                                  [](const auto& helper) { return helper->running(); }));
}

HelperPool::Helper* HelperPool::acquire() {
    std::unique_lock lock(mutex_);
    // A slot can be had when one is idle or when the pool may still grow.
    free_.wait(lock, [&] { return stopped_ || !idle_.empty() || helpers_.size() < options_.count; });
    if (stopped_ || !stop_read_)
        return nullptr;
    if (!idle_.empty()) {
        // The slot released last goes out first, so under light load the same few processes are
        // used again.
        Helper* helper = idle_.back();
        idle_.pop_back();
        return helper;
    }
    // Adds only the slot; call starts the process. The unique_ptr keeps its address fixed while
    // the vector grows.
    helpers_.push_back(std::make_unique<Helper>());
    return helpers_.back().get();
}

void HelperPool::release(Helper* helper) {
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(helper);
    }
    free_.notify_one();
}

Result<std::string> HelperPool::call(std::string_view what, std::uint64_t tag,
                                     const std::function<std::string(bool known)>& make,
                                     const std::atomic<bool>* abandon,
                                     const std::function<void(std::string_view note)>& note) {
    Helper* helper = acquire();
    if (!helper)
        return fail("{} was given up: the helper processes are stopping", what);
    // Gives the slot back on every way out, an exception from `make` or `note` included.
    struct Release {
        HelperPool& pool;
        Helper* helper;
        ~Release() { pool.release(helper); }
    } release{*this, helper};

    std::string setup;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = setup_generation_;
        if (helper->setup_generation != generation || !helper->running())
            setup = setup_;
    }
    if (helper->running() && (helper->setup_generation != generation || !helper->alive()))
        (void)helper->end();
    const bool fresh = !helper->running();
    if (fresh) {
        if (auto started = spawn(*helper, options_); !started)
            return fail("failed to start a helper process for {}: {}", what, started.error().message());
        helper->setup_generation = generation;
    }

    // `make` learns whether this process's last call succeeded with the same tag. Two successes
    // with tag 7 give false, then true; an error answer between them makes the second false again.
    // Tag 0 does not match.
    std::string request = make(tag != 0 && helper->tag == tag);
    // Set again only on success.
    helper->tag = 0;
    // An old message must not be given as the reason for a failure of this call.
    helper->error_line.clear();
    // The clock starts here, after `make`; the start-up and setup of a fresh helper count towards
    // the limit.
    Conversation conversation(*helper, stop_read_.get(), abandon, options_.deadline);
    Exchange outcome = Exchange::answered;
    // Setup gets no reply of its own: a failed one comes back as the error answer to the request.
    if (fresh)
        outcome = conversation.send(header(setup.size()) + setup);
    std::string answer;
    if (outcome == Exchange::answered)
        outcome = conversation.send(header(request.size()));
    if (outcome == Exchange::answered)
        outcome = conversation.send(request);
    // Frees the request's memory while the helper works on it.
    request = {};
    while (outcome == Exchange::answered) {
        outcome = conversation.receive(answer, options_.max_answer_bytes);
        if (outcome != Exchange::answered || answer.empty() || answer.front() != answer_note)
            break;
        // The limit is thus on silence, not on the whole call: with 10 s and notes at 8 s and 16
        // s, the call may last until 26 s.
        conversation.restart();
        if (note)
            note(std::string_view(answer).substr(1));
    }
    if (outcome == Exchange::answered && !answer.empty()) {
        if (answer.front() == answer_ok) {
            helper->tag = tag;
            answer.erase(0, 1);
            return answer;
        }
        // An error answer leaves the process running for later calls, as the conversation is still
        // in step.
        return fail(answer.substr(1));
    }
    // After a broken or unfinished exchange, leftover bytes could be taken for the next answer, so
    // the process is not kept.
    const Helper::Ending ending = helper->end();
    switch (outcome) {
    case Exchange::late:
        return fail("{} takes more than the limit of {}", what, seconds_text(options_.deadline));
    case Exchange::stopped:
        return fail("{} was given up", what);
    case Exchange::too_large:
        return fail("{} has an answer of more than {} bytes", what, options_.max_answer_bytes);
    // The helper ended, or its answer lacked even the kind byte.
    default:
        if (ending.own_line)
            return fail(ending.text);
        return fail("{} failed: {}", what, ending.text);
    }
}

// ---- The helper's side ----

namespace {

// Ends this process once the pool's end of the socket is closed, however the pool's process ended: a
// helper caught in its work never reads the socket to see it. (A parent-death signal would follow the
// thread that started the helper, not the process.)
class OrphanWatch {
public:
    OrphanWatch() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            std::_Exit(1);
        wake_read_.reset(ends[0]);
        wake_write_.reset(ends[1]);
        // Started last, since the thread reads wake_read_.
        thread_ = std::thread([this] { run(); });
    }
    ~OrphanWatch() {
        // Wakes the thread from its poll without end; the join would otherwise not return.
        const char byte = 1;
        (void)!::write(wake_write_.get(), &byte, 1);
        thread_.join();
    }
    OrphanWatch(const OrphanWatch&) = delete;
    OrphanWatch& operator=(const OrphanWatch&) = delete;

private:
    void run() const {
        // The socket is only polled and not read here, so no bytes are taken from read_message.
        pollfd fds[2] = {{.fd = helper_socket, .events = POLLRDHUP, .revents = 0},
                         {.fd = wake_read_.get(), .events = POLLIN, .revents = 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno == EINTR)
                continue;
            if (fds[1].revents != 0)
                return;
            // _Exit runs no destructors or exit handlers, which could clash with the work still
            // going on in other threads.
            if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
                std::_Exit(1);
        }
    }

    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::thread thread_;
};

// The socket's writes, whole messages at a time: notes may come from several threads.
std::mutex socket_mutex;
// Guarded by socket_mutex; it limits notes to the time between a request and its answer.
bool answering = false; // a request is being answered

// The caller holds socket_mutex, as head and body are separate writes. The length includes the
// kind byte: 5 bytes of content give a length of 6.
bool send_message(char kind, std::string_view bytes) {
    std::string head = header(bytes.size() + 1);
    head += kind;
    return write_all(helper_socket, head) && write_all(helper_socket, bytes);
}

} // namespace

bool send_helper_note(std::string_view bytes) {
    std::lock_guard lock(socket_mutex);
    // A note sent between requests would be read by the next call as one of its own.
    return answering && send_message(answer_note, bytes);
}

// Returns 2 when the parent's id is not a number, 1 when that process is no longer the parent, and
// 0 once the socket has closed or an answer cannot be sent.
int serve_helper(std::string_view parent, const std::function<Status(std::string_view setup)>& setup,
                 const std::function<Result<std::string>(std::string_view request)>& handle) {
    pid_t parent_id = 0;
    if (std::from_chars(parent.data(), parent.data() + parent.size(), parent_id).ec != std::errc())
        return 2;
    if (::getppid() != parent_id)
        return 1;
    // Lives until the function returns, so the work in `setup` and `handle` is watched too.
    const OrphanWatch orphan_watch;
    const std::optional<std::string> setup_message = read_message(helper_socket);
    if (!setup_message)
        return 0;
    // A failure does not end the helper: each request is then answered with this error, and
    // `handle` is not called.
    const Status ready = setup(*setup_message);
    while (const std::optional<std::string> request = read_message(helper_socket)) {
        {
            std::lock_guard lock(socket_mutex);
            answering = true;
        }
        std::optional<Result<std::string>> result;
        if (ready)
            result.emplace(handle(*request));
        // Held from clearing the flag until the answer is sent, so no note can follow the answer.
        std::lock_guard lock(socket_mutex);
        answering = false;
        // `ready` is tested first, because `result` is empty when the setup failed.
        const bool sent = !ready                ? send_message(answer_error, ready.error().message())
                          : result->has_value() ? send_message(answer_ok, **result)
                                                : send_message(answer_error, result->error().message());
        if (!sent)
            return 0;
    }
    return 0;
}

// ---- Messages ----

MessageWriter& MessageWriter::u8(std::uint8_t value) {
    out_ += static_cast<char>(value);
    return *this;
}

// Lowest byte first whatever the machine, matching MessageReader::u32.
MessageWriter& MessageWriter::u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out_ += static_cast<char>(value >> (8 * i) & 0xff);
    return *this;
}

MessageWriter& MessageWriter::u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out_ += static_cast<char>(value >> (8 * i) & 0xff);
    return *this;
}

MessageWriter& MessageWriter::f32(float value) {
    // Sends the exact bit pattern, so no rounding happens on the way.
    return u32(std::bit_cast<std::uint32_t>(value));
}

MessageWriter& MessageWriter::bytes(std::string_view value) {
    // The length takes 8 bytes even for an empty value; "ab" takes 10 in all.
    u64(value.size());
    out_ += value;
    return *this;
}

bool MessageReader::take(void* out, std::size_t size) {
    // One failure is final: ok_ stays false, and later reads give zeros even where enough bytes
    // are left.
    if (!ok_ || in_.size() < size) {
        ok_ = false;
        // Lets the integer readers ignore the result, as they then work on zeros and not on unset
        // memory.
        std::memset(out, 0, size);
        return false;
    }
    std::memcpy(out, in_.data(), size);
    in_.remove_prefix(size);
    return true;
}

std::uint8_t MessageReader::u8() {
    std::uint8_t value;
    take(&value, 1);
    return value;
}

std::uint32_t MessageReader::u32() {
    unsigned char bytes[4];
    take(bytes, 4);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
}

std::uint64_t MessageReader::u64() {
    unsigned char bytes[8];
    take(bytes, 8);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

float MessageReader::f32() {
    return std::bit_cast<float>(u32());
}

std::string_view MessageReader::bytes() {
    const std::uint64_t size = u64();
    // Compared as 64 bits before the size is narrowed below. A failure also gives an empty view,
    // so only ok_ tells it from an empty value.
    if (!ok_ || in_.size() < size) {
        ok_ = false;
        return {};
    }
    // Points into the message being read and is not a copy, so the message must outlive it.
    const std::string_view out = in_.substr(0, static_cast<std::size_t>(size));
    in_.remove_prefix(static_cast<std::size_t>(size));
    return out;
}

} // namespace support
