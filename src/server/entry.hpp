#pragma once
// The process: runtime start, then the main body (logging, rendering resources, command line, one
// subcommand) on the main thread.

#include <span>

namespace server::jobs {
class Runtime;
} // namespace server::jobs

namespace server {

// Returns the process's exit status.
int main(int argc, char** argv);

// Runs on the calling thread, which must be the main thread (`play` owns windows there).
int main_body(jobs::Runtime& runtime, std::span<const char* const> argv);

} // namespace server
