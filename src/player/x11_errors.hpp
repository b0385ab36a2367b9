#pragma once
// The X connection while the player's windows exist. Xlib's default handlers end the process: on the first
// protocol error (a BadWindow for a window that is already going away, say) and when the connection is
// lost (the window killed by xkill, the server ending), from inside the event loop, skipping every cleanup.
// Kept out of window.cpp: Xlib's header defines macros (Status, None, Bool) that collide with ordinary
// names.

struct SDL_Window;
struct SDL_SysWMmsg;

namespace player::window {

// Replaces the process's X error handlers until restore_x_errors puts the earlier ones back: protocol
// errors are ignored, and a lost connection is only noted. Needs no display, so it is harmless when the
// window system is not X11.
void ignore_x_errors();
void restore_x_errors();

// Keeps Xlib from ending the process when the connection of `window`'s display is lost (Xlib asks this per
// display, so it needs a window to find it); the loop then sees x_connection_lost. Nothing on other window
// systems.
void watch_x_connection(SDL_Window* window);
bool x_connection_lost();

// Whether `message` tells that another client destroyed `window`.
bool x_window_destroyed(const SDL_SysWMmsg& message, SDL_Window* window);

} // namespace player::window
