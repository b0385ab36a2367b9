#include "player/window.hpp"

#include <SDL.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "player/open.hpp"
#include "player/x11_errors.hpp"
#include "support/c_handle.hpp"
#include "support/interrupt.hpp"
#include "support/utf8.hpp"

namespace player::window {

namespace {

std::atomic<bool> loop_exists{false};

// Drivers that show nothing: SDL falls back to them without a display, which would make a player that
// runs without anyone seeing it.
bool is_invisible_driver(std::string_view name) {
    return name == "offscreen" || name == "dummy" || name == "evdev";
}

// Why no display could be opened: the display the environment names (SDL's own words only say which of
// its drivers failed last).
std::unexpected<support::Error> no_display() {
    const auto named = [](const char* variable) -> std::string_view {
        const char* value = std::getenv(variable);
        return value ? value : "";
    };
    if (const auto display = named("DISPLAY"); !display.empty())
        return support::fail("cannot open display {}", support::utf8::to_display_text(display));
    if (const auto display = named("WAYLAND_DISPLAY"); !display.empty())
        return support::fail("cannot open Wayland display {}", support::utf8::to_display_text(display));
    return support::fail("no display to open: DISPLAY is not set");
}

support::Status start_video() {
    // The player's interrupt handling stays in place: SDL would swap in handlers of its own while it starts
    // and remove them when it quits, leaving moments in which a signal ends the process.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    const char* chosen = std::getenv("SDL_VIDEODRIVER");
    if (chosen && *chosen) {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            return support::fail(SDL_GetError());
        return {};
    }
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        const char* name = SDL_GetVideoDriver(i);
        if (!name || is_invisible_driver(name))
            continue;
        // Above the environment, where SDL_VIDEODRIVER may be set but empty.
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, name, SDL_HINT_OVERRIDE);
        const bool started = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        SDL_ResetHint(SDL_HINT_VIDEODRIVER);
        if (started)
            return {};
    }
    return no_display();
}

// The cache holds frames of one size: of two clean windows (the presenter window turned clean with N)
// only the first opened asks for frames, and the other draws its frames itself, as a presenter view does,
// instead of both emptying the cache at every request of the other size.
bool feeds_cache(const open::PlayerApp& app, std::uint32_t window_id) {
    for (const auto& [id, window] : app.windows)
        if (!window.notes)
            return id == window_id;
    return false;
}

} // namespace

support::Result<EventLoop> EventLoop::create() {
    if (loop_exists.exchange(true))
        return support::fail("an event loop already exists in this process");
    // Before SDL starts: its X11 driver installs a handler of its own that passes every error on to the one
    // it found, and puts that one back when it shuts down, so its whole lifetime is covered.
    ignore_x_errors();
    if (auto started = start_video(); !started) {
        restore_x_errors();
        loop_exists = false;
        return std::unexpected(std::move(started).error());
    }
    // Every X event, for the destruction of a window by another client, which SDL does not report.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    return EventLoop();
}

EventLoop::~EventLoop() {
    if (!live_)
        return;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    SDL_Quit();
    restore_x_errors();
    loop_exists = false;
}

support::Status EventLoop::create_window(open::PlayerApp& app, const std::string& title, std::uint32_t width,
                                         std::uint32_t height, std::optional<std::pair<int, int>> position,
                                         bool notes) {
    const int x = position ? position->first : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
    const int y = position ? position->second : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
    std::shared_ptr<SDL_Window> window(SDL_CreateWindow(title.c_str(), x, y, static_cast<int>(width),
                                                        static_cast<int>(height), SDL_WINDOW_RESIZABLE),
                                       support::Releaser<SDL_Window, SDL_DestroyWindow>{});
    if (!window)
        return support::fail("failed to create window: {}", SDL_GetError());
    if (!SDL_GetWindowSurface(window.get()))
        return support::fail("failed to create surface: {}", SDL_GetError());
    const std::uint32_t id = SDL_GetWindowID(window.get());
    app.windows.insert_or_assign(
        id, open::PlayerWindow{.window = std::move(window), .notes = notes, .scratch = {}});
    return {};
}

void EventLoop::request_redraw_all(const open::PlayerApp& app) {
    for (const auto& [id, window] : app.windows)
        redraw_.insert(id);
}

support::Status EventLoop::resume(open::PlayerApp& app) {
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(0, &mode) != 0)
        return support::fail("failed to create window: {}", SDL_GetError());
    // SDL reports the desktop mode in physical pixels already.
    const auto width = static_cast<std::uint32_t>(std::max(mode.w, 0));
    const auto height = static_cast<std::uint32_t>(std::max(mode.h, 0));
    PW_CHECK(create_window(app, main_title, width / 2, height / 2, std::nullopt, false));
    if (app.twin_view)
        PW_CHECK(create_window(app, presenter_title, width / 2, height / 2,
                               std::pair{static_cast<int>(width / 8), static_cast<int>(height / 8)}, true));
    // The first picture does not wait for the window system to ask.
    request_redraw_all(app);
    return {};
}

bool EventLoop::handle_key(open::PlayerApp& app, std::uint32_t window_id, int scancode) {
    const auto window = app.windows.find(window_id);
    switch (scancode) {
    case SDL_SCANCODE_RIGHT:
    case SDL_SCANCODE_PAGEDOWN:
        app.press_forward();
        request_redraw_all(app);
        return true;
    case SDL_SCANCODE_LEFT:
    case SDL_SCANCODE_PAGEUP:
        app.press_backward();
        request_redraw_all(app);
        return true;
    case SDL_SCANCODE_HOME:
        app.go_home();
        request_redraw_all(app);
        return true;
    case SDL_SCANCODE_END:
        app.go_end();
        request_redraw_all(app);
        return true;
    case SDL_SCANCODE_N:
        if (window != app.windows.end()) {
            window->second.notes = !window->second.notes;
            redraw_.insert(window_id);
        }
        return true;
    case SDL_SCANCODE_ESCAPE:
        if (window != app.windows.end() &&
            (SDL_GetWindowFlags(window->second.window.get()) & SDL_WINDOW_FULLSCREEN) != 0) {
            SDL_SetWindowFullscreen(window->second.window.get(), 0);
            return true;
        }
        return false;
    case SDL_SCANCODE_F5:
        if (window != app.windows.end())
            SDL_SetWindowFullscreen(window->second.window.get(), SDL_WINDOW_FULLSCREEN_DESKTOP);
        return true;
    default:
        return true;
    }
}

bool EventLoop::handle(open::PlayerApp& app, const SDL_Event& event) {
    switch (event.type) {
    case SDL_QUIT:
        return false;
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            return false;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            redraw_.insert(event.window.windowID);
            return true;
        default:
            return true;
        }
    case SDL_KEYDOWN:
        return handle_key(app, event.key.windowID, event.key.keysym.scancode);
    case SDL_SYSWMEVENT:
        // A window that another client destroyed ends the player as closing it does.
        for (const auto& [id, window] : app.windows)
            if (event.syswm.msg && x_window_destroyed(*event.syswm.msg, window.window.get()))
                return false;
        return true;
    default:
        return true;
    }
}

void EventLoop::draw(open::PlayerApp& app, std::uint32_t window_id) {
    const auto found = app.windows.find(window_id);
    if (found == app.windows.end())
        return;
    open::PlayerWindow& window = found->second;
    int pixel_width = 0;
    int pixel_height = 0;
    SDL_GetWindowSizeInPixels(window.window.get(), &pixel_width, &pixel_height);
    if (pixel_width <= 0 || pixel_height <= 0)
        return;
    // The window surface follows the window's size; SDL remakes it after a resize.
    SDL_Surface* surface = SDL_GetWindowSurface(window.window.get());
    if (!surface || surface->w <= 0 || surface->h <= 0)
        return;
    const auto width = static_cast<std::uint32_t>(surface->w);
    const auto height = static_cast<std::uint32_t>(surface->h);
    const std::size_t pixels = std::size_t{width} * height;

    // A surface of 0x00RRGGBB words without row padding takes the picture directly.
    const bool direct =
        surface->format->format == SDL_PIXELFORMAT_RGB888 && surface->pitch == static_cast<int>(width * 4);
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0)
        return;
    std::span<std::uint32_t> buffer;
    if (direct) {
        buffer = {static_cast<std::uint32_t*>(surface->pixels), pixels};
    } else {
        window.scratch.resize(pixels);
        buffer = window.scratch;
    }
    const bool drawn = window.notes ? app.draw_presenter_view(width, height, buffer)
                                    : app.draw_clean_view(width, height, buffer);
    if (drawn && !direct)
        SDL_ConvertPixels(surface->w, surface->h, SDL_PIXELFORMAT_RGB888, window.scratch.data(),
                          static_cast<int>(width * 4), surface->format->format, surface->pixels,
                          surface->pitch);
    if (SDL_MUSTLOCK(surface))
        SDL_UnlockSurface(surface);
    if (!drawn)
        return;
    SDL_UpdateWindowSurface(window.window.get());
    if (feeds_cache(app, window_id))
        app.request_tx.send(
            {.frame = app.current, .width = width, .height = height, .forward = !app.reverse});
}

bool EventLoop::ended() const {
    return support::InterruptScope::flag().load();
}

bool EventLoop::run_once(open::PlayerApp& app, bool wait) {
    if (ended())
        return false;
    SDL_Event event;
    bool have = false;
    if (wait && redraw_.empty()) {
        // Bounded, so that a signal noted while SDL waits on (and retries) its own descriptor ends the loop
        // within that time.
        long long ms = signal_check_ms;
        if (wake_at_) {
            const auto left = *wake_at_ - std::chrono::steady_clock::now();
            // Rounded up: waking a little early would only spin until the step is due.
            ms = std::min<long long>(ms, std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        have = ms > 0 ? SDL_WaitEventTimeout(&event, static_cast<int>(ms)) != 0 : SDL_PollEvent(&event) != 0;
    } else {
        have = SDL_PollEvent(&event) != 0;
    }
    while (have) {
        if (ended() || !handle(app, event))
            return false;
        have = SDL_PollEvent(&event) != 0;
    }
    if (ended())
        return false;
    const std::set<std::uint32_t> pending = std::exchange(redraw_, {});
    for (const std::uint32_t id : pending)
        draw(app, id);
    const auto tick = app.clock_tick(std::chrono::steady_clock::now());
    if (tick.stepped)
        request_redraw_all(app);
    wake_at_ = tick.wake_at;
    return true;
}

support::Status EventLoop::run(open::PlayerApp& app) {
    support::Status opened = resume(app);
    if (opened) {
        open::announce(open::StartPhase::WindowsOpen);
        while (run_once(app, true)) {
        }
    }
    // Windows go before the window system does.
    app.windows.clear();
    return opened;
}

} // namespace player::window
