#include "player/x11_errors.hpp"

#include <X11/Xlib.h>

namespace player::window {

namespace {

int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// Only the main thread's one event loop sets and restores it.
XErrorHandler previous = nullptr;

} // namespace

void ignore_x_errors() {
    previous = XSetErrorHandler(ignore_x_error);
}

void restore_x_errors() {
    XSetErrorHandler(previous);
}

} // namespace player::window
