#include "server/export/scene_builder.hpp"

#include <atomic>
#include <cstdlib>

#include <boost/asio/awaitable.hpp>

#include "server/jobs/net.hpp"
#include "server/jobs/process_async.hpp"

namespace server::lancher {

namespace {

std::atomic<std::uint64_t> build_counter{0};

// The fallback location of the scene builder: this source tree's stand-in package.
const std::string& builder_python_path() {
    static const std::string path = PELLIWARP_PYTHON_DIR;
    return path;
}

// Whether `python3 -m pelliwarp` finds the package without help: 0 not asked yet, 1 yes, 2 no.
std::atomic<int> builder_importable{0};

} // namespace

std::uint64_t next_run_id() {
    return build_counter.fetch_add(1, std::memory_order_relaxed);
}

jobs::Command build_python_cmd(const std::string& script,
                               const std::optional<std::filesystem::path>& prologue, std::uint32_t fps,
                               bool debug, const std::filesystem::path& output) {
    jobs::Command command;
    command.program = "python3";
    command.args = {"-m", "pelliwarp"};
    // In a group of its own the builder reads no terminal: standard input is empty.
    command.stdin_mode = jobs::Stdio::null;
    command.own_group = true;
    if (prologue) {
        command.args.push_back("--prologue");
        command.args.push_back(prologue->native());
    }
    if (debug)
        command.args.push_back("--debug");
    command.args.push_back(script);
    command.args.push_back(output.native());
    command.args.push_back(std::to_string(fps));
    return command;
}

asio::awaitable<void> add_builder_path(jobs::Command& command, jobs::JobScope* scope) {
    if (builder_importable.load() == 0) {
        jobs::Command probe{
            "python3", {"-c", "import pelliwarp"}, jobs::Stdio::null, jobs::Stdio::null, jobs::Stdio::null};
        auto probing = jobs::async_run(std::move(probe), {.scope = scope});
        auto done = co_await std::move(probing);
        // Several first builds may ask at once; they all get the same answer.
        builder_importable.store(done && done->status.success() ? 1 : 2);
    }
    if (builder_importable.load() == 1)
        co_return;
    const char* current = std::getenv("PYTHONPATH");
    command.environment.push_back(
        "PYTHONPATH=" + (current && *current ? std::string(current) + ":" : std::string()) +
        builder_python_path());
}

} // namespace server::lancher
