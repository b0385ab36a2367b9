#pragma once
// The process: runtime start, then the main body (logging, rendering resources, command line, one
// subcommand) on the main thread.

#include <span>

namespace server {

// Returns the process's exit status.
int main(int argc, char** argv);

// Runs on the calling thread, which must be the main thread (`play` owns windows there).
class Runtime;
int main_body(Runtime& runtime, std::span<const char* const> argv);

// Asks the program to end by `signal` (SIGINT or SIGTERM that a command caught and acted on) once the
// command has returned and the runtime has stopped, so that the caller sees the status of a program
// ended by that signal.
void end_by_signal(int signal);

} // namespace server
