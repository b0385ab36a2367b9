#pragma once
// Helper processes: work on a stranger's data that may never return or may take gigabytes (a library call
// caught in a loop) runs in a child process that can be ended and replaced, so that it costs its caller
// one error, never a thread, a core or the caller's shutdown.
//
// A HelperPool keeps at most `count` helpers, each the program (or any program that serves the same
// messages) started with the pool's arguments, talking over a socket on its descriptor 3: first the pool's
// setup message, then one request at a time, each answered before the next is sent. Messages are an
// 8-byte little-endian length and that many bytes; an answer's first byte says whether it holds a result
// or an error's message, or is a note sent while the work goes on (its progress), which the caller is
// handed and which starts the deadline afresh.
//
// A call that is not answered within the pool's deadline (of its request or its last note), or whose helper
// ends (a helper ends itself with one "error: …" line on its standard error when its watchdog's limits are
// passed), kills and reaps that helper and fails with one error: that line's message, else what ended the
// helper. The next call that needs a helper starts a new one. A helper that ended between calls is replaced
// without an error. Helpers run in a process group of their own (a terminal's Ctrl-C reaches the program,
// which stops them) and end themselves as soon as the program's end of their socket closes, however the
// program ended; destroying the pool kills and reaps them all.
//
// Calls block: make them from threads that may wait (a render pool, a cache thread), never from an event
// loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"

namespace support {

// The first argument that starts the program as a helper (never shown in its help).
inline constexpr std::string_view helper_argument = "--helper-process";

struct HelperOptions {
    // The program and the arguments after its name; the pool adds the id of this process last, which
    // the helper passes to serve_helper.
    std::filesystem::path program = "/proc/self/exe";
    std::vector<std::string> arguments;
    std::size_t count = 1;
    // How long a call waits for its answer once its request (or the helper's last note) is sent.
    std::chrono::milliseconds deadline{std::chrono::seconds(30)};
    // The most bytes of one answer.
    std::uint64_t max_answer_bytes = std::uint64_t{1} << 30;
};

// Helpers of this program's own kind `kind` (started with helper_argument and the kind), that answer with
// at most one picture each.
HelperOptions program_helpers(std::filesystem::path program, std::string_view kind, std::size_t count,
                              std::chrono::milliseconds deadline);

// The memory budget of each of `count` helpers that draw one picture at a time: the process's budget
// shared among them, down to what one picture at the picture limit takes with its working copies, never
// more than the whole; and what a helper may hold beside it (code, libraries, fonts).
std::uint64_t helper_memory_budget(std::size_t count);
// The resident memory a helper with `budget` may reach, holding `held` more (its documents): the budget,
// never counted as less than one picture at the limit takes (a small budget refuses pictures with its own
// message first), plus what code, libraries and fonts take.
std::uint64_t helper_memory_limit(std::uint64_t budget, std::uint64_t held);

class HelperPool {
public:
    explicit HelperPool(HelperOptions options);
    // Kills and reaps every helper; no call may be in progress.
    ~HelperPool();
    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

    // The first message of every helper started from now on; helpers started with an earlier one are
    // replaced at their next call.
    void set_setup(std::string setup);

    // Sends `make(known)` to a free helper (waiting for one) and returns its answer. `known` is true when
    // the helper's last successful answer was to a request of the same nonzero `tag` (it has what that
    // request sent: the request may leave it out). `what` names the work in the errors ("frame 3 takes
    // more than the limit of 30 s"). Once `abandon` reads true (looked at every 100 ms) the call is given
    // up as stop() gives it up. The helper's notes go to `note`, on the calling thread, as they come.
    Result<std::string> call(std::string_view what, std::uint64_t tag,
                             const std::function<std::string(bool known)>& make,
                             const std::atomic<bool>* abandon = nullptr,
                             const std::function<void(std::string_view note)>& note = {});

    // Ends every call in progress and every later one with an error at once, their helpers killed.
    void stop();

    // Helpers running now, for tests and the pool's own bounds.
    std::size_t running() const;

    struct Helper;

private:
    Helper* acquire();
    void release(Helper* helper);

    HelperOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable free_;
    std::vector<std::unique_ptr<Helper>> helpers_;
    std::vector<Helper*> idle_;
    std::string setup_;
    std::uint64_t setup_generation_ = 0;
    bool stopped_ = false;
    UniqueFd stop_read_; // readable once stop() is called
    UniqueFd stop_write_;
};

// The helper's side: started with `parent` (the id the pool added last), it ends when that process closes
// its socket (at once, whatever `handle` is doing), reads the setup message and hands it to `setup`, then
// answers every request with `handle`. Returns the process's exit status. A setup that fails makes every
// answer its error.
int serve_helper(std::string_view parent, const std::function<Status(std::string_view setup)>& setup,
                 const std::function<Result<std::string>(std::string_view request)>& handle);

// Sends `bytes` as a note on the request being answered, from any thread of a helper (serve_helper's
// `handle` or a thread it waits for). False when there is no such request or the pool's end is closed.
bool send_helper_note(std::string_view bytes);

// serve_helper for a helper object's `setup` and `handle`.
template <class Helper> int serve_helper(std::string_view parent, Helper& helper) {
    return serve_helper(
        parent, [&](std::string_view setup) { return helper.setup(setup); },
        [&](std::string_view request) -> Result<std::string> { return helper.handle(request); });
}

// Little-endian numbers and length-prefixed bytes, for the messages of helpers.
class MessageWriter {
public:
    MessageWriter& u8(std::uint8_t value);
    MessageWriter& u32(std::uint32_t value);
    MessageWriter& u64(std::uint64_t value);
    MessageWriter& f32(float value);
    MessageWriter& bytes(std::string_view value);
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Reads what a MessageWriter wrote, in the same order; a message too short fails every later read.
class MessageReader {
public:
    explicit MessageReader(std::string_view in) : in_(in) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    float f32();
    std::string_view bytes();
    // False once a read went past the end.
    bool ok() const { return ok_; }

private:
    bool take(void* out, std::size_t size);
    std::string_view in_;
    bool ok_ = true;
};

} // namespace support
