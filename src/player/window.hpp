#pragma once
// The player's windows and event loop (SDL on the main thread): opening the main and presenter windows,
// the key table, redraws of the clean and presenter views, and the wake-ups of the playback clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "player/playback.hpp"
#include "support/error.hpp"

union SDL_Event;

namespace player::window {

inline constexpr const char* main_title = "PelliWarp Player";
inline constexpr const char* presenter_title = "PelliWarp Player \u2014 Presenter";

class EventLoop {
public:
    // Starts the window system: the driver SDL_VIDEODRIVER names, else the first real display driver
    // that works (never an invisible one, so a missing display is an error). One loop at a time. On X11,
    // protocol errors are ignored from here on (a window that goes away while the player quits must not
    // end the process before it has cleaned up).
    // SIGINT, SIGTERM and SIGHUP stay with the caller's support::InterruptScope: a signal it notes ends the
    // loop like a close request.
    // On X11 a lost connection ends the process at once, after the teardown given to
    // set_lost_display_teardown (player/x11_errors.hpp).
    static support::Result<EventLoop> create();

    EventLoop(EventLoop&& other) noexcept : live_(std::exchange(other.live_, false)) {}
    EventLoop& operator=(EventLoop&&) = delete;
    ~EventLoop();

    // Opens the windows; the error of the first that could not be made (the loop then ends).
    support::Status resume(open::PlayerApp& app);
    // One turn of the loop: waits for an event until the clock's next wake-up (when `wait` is set and
    // no redraw is pending), handles every queued event, draws the windows asked for and runs the clock.
    // False once the loop has ended: a close request, Escape, a window destroyed by another client or a
    // noted signal.
    bool run_once(open::PlayerApp& app, bool wait);
    // resume, then turns until the loop ends; the windows are closed before it returns. Fails when a
    // window could not be opened.
    support::Status run(open::PlayerApp& app);

    // Opens a window of that inner size (physical pixels), at that position when given, and stores it in
    // the app. Fails with "failed to create window: {}" or "failed to create surface: {}".
    static support::Status create_window(open::PlayerApp& app, const std::string& title, std::uint32_t width,
                                         std::uint32_t height, std::optional<std::pair<int, int>> position,
                                         bool notes);

    void request_redraw_all(const open::PlayerApp& app);

private:
    EventLoop() : live_(true) {}
    // False when the event ends the loop.
    bool handle(open::PlayerApp& app, const SDL_Event& event);
    bool handle_key(open::PlayerApp& app, std::uint32_t window_id, int scancode);
    bool ended() const;
    void draw(open::PlayerApp& app, std::uint32_t window_id);

    // The longest wait between two looks at the signal flag.
    static constexpr long long signal_check_ms = 100;

    bool live_;
    std::set<std::uint32_t> redraw_;
    std::optional<std::chrono::steady_clock::time_point> wake_at_;
};

} // namespace player::window
