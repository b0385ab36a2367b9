#include "player/x11_errors.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <string_view>
#include <unistd.h>

namespace player::window {

namespace {

// Only the main thread sets and restores these; Xlib calls the handlers on that thread.
XErrorHandler previous = nullptr;
XIOErrorHandler previous_io = nullptr;
void (*teardown)(void*) = nullptr;
void* teardown_data = nullptr;

int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// Xlib calls this for every display of the process (SDL opens two), before it would exit itself.
[[noreturn]] int end_on_lost_connection(Display*) {
    if (teardown)
        teardown(teardown_data);
    constexpr std::string_view line = "error: lost the connection to the display\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    // No exit handlers and no static destructors: nothing of the player runs any more, and whatever the
    // libraries still hold goes with the process.
    ::_exit(1);
}

} // namespace

void ignore_x_errors() {
    previous = XSetErrorHandler(ignore_x_error);
    previous_io = XSetIOErrorHandler(end_on_lost_connection);
}

void restore_x_errors() {
    XSetErrorHandler(previous);
    XSetIOErrorHandler(previous_io);
}

void set_lost_display_teardown(void (*run)(void*), void* data) {
    teardown = run;
    teardown_data = data;
}

bool x_window_destroyed(const SDL_SysWMmsg& message, SDL_Window* window) {
    if (message.subsystem != SDL_SYSWM_X11 || message.msg.x11.event.type != DestroyNotify)
        return false;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11 &&
           message.msg.x11.event.xdestroywindow.window == info.info.x11.window;
}

} // namespace player::window
