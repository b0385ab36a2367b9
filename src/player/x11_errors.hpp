#pragma once
// X protocol errors while the player's windows exist. Xlib's default handler ends the process on the
// first one (a BadWindow for a window that is already going away, say), skipping every cleanup. Kept out
// of window.cpp: Xlib's header defines macros (Status, None, Bool) that collide with ordinary names.

namespace player::window {

// Replaces the process's X error handler with one that ignores the error, until restore_x_errors puts
// the earlier one back. Needs no display, so it is harmless when the window system is not X11.
void ignore_x_errors();
void restore_x_errors();

} // namespace player::window
