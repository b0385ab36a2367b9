// The player's windows on SDL's offscreen driver, driven by pushed events.

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "player/create.hpp"

#include "player/window.hpp"
#include "player_fixtures.hpp"
#include "renderer_core/resources.hpp"

namespace {

using namespace player_fixtures;
using player::window::EventLoop;

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        renderer_core::resources::Resources::init();
        ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
        // Window surfaces in memory: no GL library is loaded (and leaked by its drivers) for them.
        ::setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
        auto made = EventLoop::create();
        ASSERT_TRUE(made) << made.error().message();
        loop_.emplace(std::move(*made));
    }
    void TearDown() override {
        app_.windows.clear();
        loop_.reset();
        ::unsetenv("SDL_VIDEODRIVER");
        ::unsetenv("SDL_FRAMEBUFFER_ACCELERATION");
    }

    // Opens the windows and draws their first picture.
    void open(bool twin_view) {
        app_.twin_view = twin_view;
        ASSERT_TRUE(loop_->resume(app_));
        ASSERT_TRUE(loop_->run_once(app_, false));
    }

    void push_key(std::uint32_t window, SDL_Scancode key) {
        SDL_Event event{};
        event.type = SDL_KEYDOWN;
        event.key.windowID = window;
        event.key.state = SDL_PRESSED;
        event.key.keysym.scancode = key;
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }

    std::uint32_t main_window() const { return app_.windows.begin()->first; }
    SDL_Window* handle(std::uint32_t id) { return app_.windows.at(id).window.get(); }

    std::uint32_t pixel(std::uint32_t id, int x, int y) {
        SDL_Surface* surface = SDL_GetWindowSurface(handle(id));
        std::uint32_t value = 0;
        SDL_ConvertPixels(1, 1, surface->format->format,
                          static_cast<char*>(surface->pixels) + y * surface->pitch + x * 4, surface->pitch,
                          SDL_PIXELFORMAT_RGB888, &value, 4);
        return value & 0xFFFFFF;
    }

    // Ten red frames with a cue at 2 and a note for each step.
    player::open::PlayerApp app_ = make_app(
        {document({scene_json(10, "[2]", false, R"([[0, 0, "before"], [0, 1, "after"]])", "#ff0000")})});
    std::optional<EventLoop> loop_;
};

TEST_F(WindowTest, OpensTheWindowsAndDrawsThem) {
    open(true);
    ASSERT_EQ(app_.windows.size(), 2u);
    SDL_DisplayMode mode;
    ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &mode), 0);
    int presenters = 0;
    for (const auto& [id, window] : app_.windows) {
        SCOPED_TRACE(SDL_GetWindowTitle(window.window.get()));
        int w = 0, h = 0;
        SDL_GetWindowSize(window.window.get(), &w, &h);
        EXPECT_EQ(w, mode.w / 2);
        EXPECT_EQ(h, mode.h / 2);
        if (window.notes) {
            ++presenters;
            EXPECT_STREQ(SDL_GetWindowTitle(window.window.get()), player::window::presenter_title);
            EXPECT_EQ(pixel(id, w - 1, h - 1), 0x121212u); // the notes strip
        } else {
            EXPECT_STREQ(SDL_GetWindowTitle(window.window.get()), "PelliWarp Player");
            EXPECT_EQ(pixel(id, w / 2, h / 2), 0xFF0000u);
        }
    }
    EXPECT_EQ(presenters, 1);
}

TEST_F(WindowTest, KeysMoveThePlaybackPosition) {
    open(false);
    // A clock period longer than the test, starting now: only the keys move the position.
    app_.fps = 0;
    app_.last_step = std::chrono::steady_clock::now();
    const auto id = main_window();
    push_key(id, SDL_SCANCODE_RIGHT); // paused: play forward, one step now
    ASSERT_TRUE(loop_->run_once(app_, false));
    EXPECT_EQ(app_.current, 1u);
    EXPECT_FALSE(app_.paused);
    push_key(id, SDL_SCANCODE_PAGEDOWN); // playing: jump to the next cue
    ASSERT_TRUE(loop_->run_once(app_, false));
    EXPECT_EQ(app_.current, 2u);
    EXPECT_TRUE(app_.paused);
    push_key(id, SDL_SCANCODE_END);
    ASSERT_TRUE(loop_->run_once(app_, false));
    EXPECT_EQ(app_.current, 9u);
    push_key(id, SDL_SCANCODE_HOME);
    push_key(id, SDL_SCANCODE_A); // any other key does nothing
    ASSERT_TRUE(loop_->run_once(app_, false));
    EXPECT_EQ(app_.current, 0u);
    EXPECT_TRUE(app_.paused);
}

TEST_F(WindowTest, NotesKeyTurnsOnlyThatWindowIntoAPresenterView) {
    open(true);
    std::uint32_t clean = 0;
    for (const auto& [id, window] : app_.windows)
        if (!window.notes)
            clean = id;
    push_key(clean, SDL_SCANCODE_N);
    ASSERT_TRUE(loop_->run_once(app_, false));
    for (const auto& [id, window] : app_.windows)
        EXPECT_TRUE(window.notes) << id;
    int w = 0, h = 0;
    SDL_GetWindowSize(handle(clean), &w, &h);
    EXPECT_EQ(pixel(clean, w - 1, h - 1), 0x121212u);
    push_key(clean, SDL_SCANCODE_N);
    ASSERT_TRUE(loop_->run_once(app_, false));
    EXPECT_FALSE(app_.windows.at(clean).notes);
}

TEST_F(WindowTest, CleanRedrawsTellTheCacheThreadWherePlaybackStands) {
    auto [sender, receiver] = player::open::make_request_channel();
    app_.request_tx = std::move(sender);
    app_.current = 3;
    app_.reverse = true;
    open(false);
    int w = 0, h = 0;
    SDL_GetWindowSize(handle(main_window()), &w, &h);
    // The presenter view sends nothing: after N, at another frame, the newest request is still the first.
    app_.current = 5;
    push_key(main_window(), SDL_SCANCODE_N);
    ASSERT_TRUE(loop_->run_once(app_, false));
    app_.request_tx = player::open::RequestSender(nullptr);
    const auto request = receiver.receive_newest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->frame, 3u);
    EXPECT_EQ(request->width, static_cast<std::uint32_t>(w));
    EXPECT_EQ(request->height, static_cast<std::uint32_t>(h));
    EXPECT_FALSE(request->forward);
    EXPECT_FALSE(receiver.receive_newest());
}

TEST_F(WindowTest, FullscreenAndEscape) {
    open(false);
    const auto id = main_window();
    push_key(id, SDL_SCANCODE_F5);
    ASSERT_TRUE(loop_->run_once(app_, false));
    EXPECT_EQ(SDL_GetWindowFlags(handle(id)) & SDL_WINDOW_FULLSCREEN_DESKTOP, SDL_WINDOW_FULLSCREEN_DESKTOP);
    push_key(id, SDL_SCANCODE_ESCAPE); // leaves fullscreen only
    ASSERT_TRUE(loop_->run_once(app_, false));
    EXPECT_EQ(SDL_GetWindowFlags(handle(id)) & SDL_WINDOW_FULLSCREEN, 0u);
    push_key(id, SDL_SCANCODE_ESCAPE);
    EXPECT_FALSE(loop_->run_once(app_, false));
}

TEST_F(WindowTest, CloseRequestEndsTheLoop) {
    open(false);
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = SDL_WINDOWEVENT_CLOSE;
    event.window.windowID = main_window();
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    EXPECT_FALSE(loop_->run_once(app_, false));
}

TEST_F(WindowTest, OneLoopAtATime) {
    auto second = EventLoop::create();
    ASSERT_FALSE(second);
}

// The real program under a virtual X server, keys sent by xdotool: the presenter key, a step, then
// Escape ends the player with status 0 and leaves no temporary directory behind.
TEST(PlayerProgram, PlaysUnderXvfbAndQuitsOnEscape) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    ScratchDir dir;
    const auto doc = dir.path() / "doc.json";
    std::ofstream(doc) << document({scene_json(10, "[3]", false, R"([[0, 0, "hello"]])")});
    const auto package = dir.path() / "p.pwpkg";
    ASSERT_TRUE(player::create::create_package({doc}, 30, package));
    const auto tmp = dir.path() / "tmp";
    std::filesystem::create_directories(tmp);
    const auto script = dir.path() / "run.sh";
    // The window is found by its class (the program's name); focus makes xdotool's keys reach it.
    std::ofstream(script) << R"(cd "$1"
unset SDL_VIDEODRIVER SDL_FRAMEBUFFER_ACCELERATION
TMPDIR="$1/tmp" ASAN_OPTIONS=detect_leaks=0 "$2" play --twin-view p.pwpkg & pid=$!
id=$(timeout 30 xdotool search --sync --class pelliwarp | head -1)
xdotool windowfocus --sync "$id"
xdotool key n key Right
sleep 0.3
xdotool key Escape
timeout 30 tail --pid=$pid -f /dev/null
wait $pid
)";
    const std::string command = fmt::format("timeout 90 xvfb-run -a sh '{}' '{}' '{}' >/dev/null 2>&1",
                                            script.string(), dir.path().string(), PELLIWARP_BINARY);
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

} // namespace
