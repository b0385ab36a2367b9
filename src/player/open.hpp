#pragma once
// The native player's entry: the package loaded, its frames laid out on one global numbering, the frame
// cache thread started and the window loop run until the user quits, then everything torn down.

#include <cstdint>
#include <filesystem>

#include "support/error.hpp"

namespace player::open {

// The player: loads the package, starts the cache thread, runs the window loop on the calling (main)
// thread until the user quits, then stops the cache thread and removes the package's temporary directory.
// A window or surface that cannot be made is an error, and so is losing the display. SIGINT, SIGTERM and
// SIGHUP are caught from before the first file is made until after the last is removed: one caught before
// the windows open fails start-up with "interrupted by {}", one caught later ends the loop like a close
// request; either way the teardown runs whole.
// The pictures are drawn by helper processes of `helper_program` (frame_helper.hpp): this program.
support::Status open_player(const std::filesystem::path& package, std::uint32_t lookahead,
                            std::uint32_t lookback, bool twin_view,
                            const std::filesystem::path& helper_program = "/proc/self/exe");

// The moments of open_player between which its work is checked for a caught signal. Each is announced to
// the hook, on the main thread, so that a test can act at that moment (signal the process, say).
enum class StartPhase { Loaded, FirstFrame, Timeline, CacheStarted, LoopCreated, WindowsOpen, LoopEnded };
using PhaseHook = void (*)(StartPhase);
// No hook by default; null removes it.
void set_phase_hook(PhaseHook hook);
void announce(StartPhase phase);

} // namespace player::open
