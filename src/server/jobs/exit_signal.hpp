#pragma once
// The signal the program is to end by, asked for by the command that caught it and acted on at exit.

namespace server::jobs {

// Asks the program to end by `signal` (SIGINT or SIGTERM that a command caught and acted on) once the
// command has returned and the runtime has stopped, so that the caller sees the status of a program
// ended by that signal.
void end_by_signal(int signal);

// The signal asked for, or 0.
int ending_signal();

} // namespace server::jobs
