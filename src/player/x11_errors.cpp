#include "player/x11_errors.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <atomic>

namespace player::window {

namespace {

// Only the main thread's one event loop sets and restores the handlers; Xlib calls them on that thread.
XErrorHandler previous = nullptr;
XIOErrorHandler previous_io = nullptr;
std::atomic<bool> lost{false};

int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// Replaces Xlib's message and precedes the exit handler below; the player reports the loss itself.
int note_lost_connection(Display*) {
    lost.store(true);
    return 0;
}

// Returning from here, instead of exit(1), leaves the display marked dead: later calls on it return at once.
void keep_running(Display*, void*) {
    lost.store(true);
}

bool x11_info(SDL_Window* window, SDL_SysWMinfo& info) {
    SDL_VERSION(&info.version);
    return window && SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11;
}

} // namespace

void ignore_x_errors() {
    lost.store(false);
    previous = XSetErrorHandler(ignore_x_error);
    previous_io = XSetIOErrorHandler(note_lost_connection);
}

void restore_x_errors() {
    XSetErrorHandler(previous);
    XSetIOErrorHandler(previous_io);
}

void watch_x_connection(SDL_Window* window) {
    SDL_SysWMinfo info;
    if (x11_info(window, info))
        XSetIOErrorExitHandler(info.info.x11.display, keep_running, nullptr);
}

bool x_connection_lost() {
    return lost.load();
}

bool x_window_destroyed(const SDL_SysWMmsg& message, SDL_Window* window) {
    if (message.subsystem != SDL_SYSWM_X11 || message.msg.x11.event.type != DestroyNotify)
        return false;
    SDL_SysWMinfo info;
    return x11_info(window, info) && message.msg.x11.event.xdestroywindow.window == info.info.x11.window;
}

} // namespace player::window
