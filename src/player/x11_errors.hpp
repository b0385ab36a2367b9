#pragma once
// The X connection while the player's windows exist. Xlib's default handlers end the process with exit(1):
// on the first protocol error (a BadWindow for a window that is already going away, say) and when the
// connection is lost (the window killed by xkill, the server ending), from inside the event loop, skipping
// every cleanup while the cache thread still runs. Kept out of window.cpp: Xlib's header defines macros
// (Status, None, Bool) that collide with ordinary names.

struct SDL_SysWMmsg;
struct SDL_Window;

namespace player::window {

// Replaces the process's X error handlers until restore_x_errors puts the earlier ones back: protocol
// errors are ignored; a lost connection runs the teardown set below, writes "error: lost the connection to
// the display" and ends the process with status 1 at once. Nothing else can be done then: Xlib cannot go
// on, and SDL would go on calling it (and crash) before the event loop could see the loss. Needs no
// display, so it is harmless when the window system is not X11.
void ignore_x_errors();
void restore_x_errors();

// What a lost connection still owes (`run(data)` on the main thread, from inside Xlib); null for nothing.
void set_lost_display_teardown(void (*run)(void*), void* data);

// Whether `message` tells that another client destroyed `window`.
bool x_window_destroyed(const SDL_SysWMmsg& message, SDL_Window* window);

} // namespace player::window
