#pragma once
// The scene builder's command line and the build counter, shared by the live builds and the export builds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/jobs/job_scope.hpp"
#include "server/jobs/process.hpp"

namespace server::lancher {

// Takes the next build number (every live and export build takes one).
std::uint64_t next_run_id();

// python3 -m pelliwarp [--prologue P] [--debug] SCRIPT OUTPUT FPS, standard output and error piped,
// standard input empty, in a process group of its own.
jobs::Command build_python_cmd(const std::string& script,
                               const std::optional<std::filesystem::path>& prologue, std::uint32_t fps,
                               bool debug, const std::filesystem::path& output);

// When python3 cannot import `pelliwarp` by itself, adds this source tree's stand-in builder to the
// command's PYTHONPATH. The first call asks python3 (a child awaited on the event loop, belonging to
// `scope` when given); the answer is kept for the process.
boost::asio::awaitable<void> add_builder_path(jobs::Command& command, jobs::JobScope* scope);

} // namespace server::lancher
