// The player's windows on SDL's offscreen driver, driven by pushed events.

#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "common/eventually.hpp"
#include "common/files.hpp"
#include "player/create.hpp"

#include "common/zip_fixtures.hpp"
#include "player/window.hpp"
#include "player_fixtures.hpp"
#include "text/resources.hpp"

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

// Both windows clean and of different sizes: only the main window asks the cache for frames, so the cache
// keeps one size; the other window draws its frames itself.
TEST_F(WindowTest, OnlyOneCleanWindowFeedsTheCache) {
    auto [sender, receiver] = player::open::make_request_channel();
    app_.request_tx = std::move(sender);
    open(true);
    // Only the keys move the position.
    app_.fps = 0;
    app_.last_step = std::chrono::steady_clock::now();
    std::uint32_t main = 0, presenter = 0;
    for (const auto& [id, window] : app_.windows)
        (window.notes ? presenter : main) = id;
    ASSERT_LT(main, presenter);
    SDL_SetWindowSize(handle(presenter), 120, 90);
    push_key(presenter, SDL_SCANCODE_N);
    ASSERT_TRUE(loop_->run_once(app_, false));
    ASSERT_FALSE(app_.windows.at(presenter).notes);
    int w = 0, h = 0;
    SDL_GetWindowSize(handle(main), &w, &h);
    ASSERT_NE(w, 120);
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        push_key(main, SDL_SCANCODE_RIGHT); // every window redraws, the presenter's last
        ASSERT_TRUE(loop_->run_once(app_, false));
        const auto request = receiver.receive_newest();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->width, static_cast<std::uint32_t>(w));
        EXPECT_EQ(request->height, static_cast<std::uint32_t>(h));
        EXPECT_EQ(request->frame, app_.current);
    }
    // The presenter window's picture is its own frame, drawn at its size.
    EXPECT_EQ(pixel(presenter, 60, 45), 0xFF0000u);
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

// ---- The program itself ----

namespace fs = std::filesystem;

// The player program started with `arguments` and these extra environment variables, signals at their
// defaults (a test runner may ignore SIGINT), standard error into a file, files it writes limited (a
// gigabyte by default).
class PlayerProcess {
public:
    PlayerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  const fs::path& error_file, rlim_t file_size_limit = 1ull << 30) {
        std::vector<std::string> env = environment;
        for (char** variable = environ; *variable; ++variable)
            env.emplace_back(*variable); // the first of two equal names wins
        std::vector<char*> argv{const_cast<char*>(PELLIWARP_BINARY)};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : env)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // A gigabyte per file at most, whatever happens.
        rlimit old_limit{};
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        const rlimit limit{file_size_limit, old_limit.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const int spawned =
            posix_spawn(&pid_, PELLIWARP_BINARY, &actions, &attributes, argv.data(), envp.data());
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            pid_ = -1;
    }
    ~PlayerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    bool running() const {
        siginfo_t info{};
        return pid_ > 0 &&
               ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    // The number of threads the process runs now.
    std::size_t threads() const {
        std::error_code ignored;
        const fs::path tasks = fs::path("/proc") / std::to_string(pid_) / "task";
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(tasks, ignored), {}));
    }

    // The exit status, or -1 when a signal ended it or it did not end within the guard (then it is killed).
    int wait(std::chrono::seconds guard = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// A package at `package` of one document with this text, at 30 frames per second.
bool write_package(const fs::path& package, const std::string& text) {
    const auto doc = package.parent_path() / "doc.json";
    std::ofstream(doc) << text;
    return player::create::create_package({doc}, 30, package).has_value();
}

// Polls `done` every millisecond until it holds or the guard runs out.
bool eventually(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(120)) {
    return test_common::eventually(done, guard, std::chrono::milliseconds(1));
}

using test_common::read_file;

const std::vector<std::string> offscreen_environment = {
    "SDL_VIDEODRIVER=offscreen", "SDL_FRAMEBUFFER_ACCELERATION=0", "ASAN_OPTIONS=detect_leaks=0",
    "PELLIWARP_WORKER_THREADS=1"};

// Quitting while the cache thread's pool renders frames: the pool and the thread are stopped and joined
// before the program ends, every time. The quit comes as SIGINT or SIGTERM, which the window system turns
// into a close request once the windows are open.
TEST(PlayerProgram, QuitsCleanlyWhileFramesRender) {
    TempDir dir;
    std::string nodes, children;
    for (int i = 0; i < 400; ++i) {
        nodes += fmt::format(R"({}{{"kind": "text", "x": {{"k": [[0, {}], [299, 900]]}}, "y": {}, "w": 120,
            "h": 20, "children": [{}]}}, {{"kind": "tspan", "text": "moving text {}"}})",
                             i ? "," : "", i % 40 * 20, i / 40 * 24, 2 * i + 1, i);
        children += fmt::format("{}{}", i ? "," : "", 2 * i);
    }
    const std::string heavy = fmt::format(R"({{"scenes": [{{"name": "s", "width": 1920, "height": 1080,
        "background": "#202020", "frames": 300, "nodes": [{}], "children": [{}]}}]}})",
                                          nodes, children);
    const auto package = dir.path() / "heavy.pwpkg";
    std::ofstream(package) << zip_fixtures::make_zip(
        {{"scenes/s0.json", heavy},
         {"pwpackage.json", R"({"scenes":["scenes/s0.json"],"fps":30,"image_map":{}})"}});
    const auto tmp = dir.path() / "tmp";
    fs::create_directories(tmp);

    constexpr std::size_t pool_threads = 8;
    auto environment = offscreen_environment;
    environment.push_back("TMPDIR=" + tmp.string());
    environment.push_back(fmt::format("PELLIWARP_RENDER_THREADS={}", pool_threads));
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        PlayerProcess player({"play", package.string(), "--lookahead", "120", "--lookback", "120"},
                             environment, dir.path() / "stderr");
        ASSERT_GT(player.pid(), 0);
        // The temporary directory appears while the package loads; the pool's workers start with the first
        // cache request, after the windows have opened. Most of them having appeared marks the rendering
        // (a thread of the libraries that ends after loading must not hide it). On a busy machine this poll
        // may first see the directory after the pool has started: the count then is bounded by the one
        // before the directory appeared, plus the few threads loading itself may start.
        std::size_t loading_threads = 0;
        std::size_t before_loading = 0;
        ASSERT_TRUE(eventually([&] {
            const std::size_t now = player.threads();
            if (fs::is_empty(tmp) && player.running()) {
                before_loading = now;
                return false;
            }
            loading_threads = before_loading == 0 ? now : std::min(now, before_loading + 2);
            return true;
        }));
        ASSERT_TRUE(eventually([&] {
            return player.threads() >= loading_threads + pool_threads - 3 || !player.running();
        })) << loading_threads
            << " threads while loading, " << player.threads() << " now";
        ASSERT_TRUE(player.running()) << read_file(dir.path() / "stderr");
        std::this_thread::sleep_for(std::chrono::milliseconds(run % 5 * 60));
        ::kill(player.pid(), run % 2 ? SIGTERM : SIGINT);
        EXPECT_EQ(player.wait(), 0) << read_file(dir.path() / "stderr");
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// SIGINT or SIGTERM while the images are still being extracted: the partly extracted directory is removed
// and the program reports the interruption.
TEST(PlayerProgram, InterruptedLoadingRemovesTheDirectory) {
    TempDir dir;
    const auto package = dir.path() / "big.pwpkg";
    std::ofstream(package) << zip_fixtures::make_zip(
        {{"scenes/s0.json", document({scene_json(3)})},
         {"images/big.png", std::string(256u << 20, '\0')},
         {"pwpackage.json", R"({"scenes":["scenes/s0.json"],"fps":30,"image_map":{}})"}});
    const auto tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    auto environment = offscreen_environment;
    environment.push_back("TMPDIR=" + tmp.string());
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        PlayerProcess player({"play", package.string()}, environment, dir.path() / "stderr");
        ASSERT_GT(player.pid(), 0);
        // Some of the image is on disk.
        ASSERT_TRUE(eventually([&] {
            std::error_code ignored;
            for (const auto& entry : fs::recursive_directory_iterator(tmp, ignored))
                if (entry.is_regular_file(ignored) && entry.file_size(ignored) > 0)
                    return true;
            return !player.running();
        }));
        ::kill(player.pid(), signal);
        // The work answers the signal and reports it; on a machine so loaded that removing what was
        // extracted outlasts the grace a signal leaves the work, the program is ended by the signal itself
        // (-1 here), its temporary files removed all the same.
        const int status = player.wait();
        if (status != -1) {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(read_file(dir.path() / "stderr"),
                      fmt::format("error: interrupted by {}\n", signal == SIGINT ? "SIGINT" : "SIGTERM"));
        }
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// SIGINT while thousands of images are extracted into hundreds of nested directories: extraction ends at
// once, whether it is making directories or files, and the directory is removed.
TEST(PlayerProgram, InterruptedExtractionOfManyNamesEndsAtOnce) {
    TempDir dir;
    std::vector<zip_fixtures::Entry> entries{
        {"scenes/s0.json", document({scene_json(3)})},
        {"pwpackage.json", R"({"scenes":["scenes/s0.json"],"fps":30,"image_map":{}})"}};
    std::string nested;
    for (int level = 0; level < 30; ++level)
        nested += "d/";
    for (int i = 0; i < 9'998; ++i)
        entries.push_back({fmt::format("images/{}/{}{}.png", i % 32, nested, i), "", false});
    const auto package = dir.path() / "many.pwpkg";
    std::ofstream(package) << zip_fixtures::make_zip(entries);
    const auto tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    auto environment = offscreen_environment;
    environment.push_back("TMPDIR=" + tmp.string());
    PlayerProcess player({"play", package.string()}, environment, dir.path() / "stderr");
    ASSERT_GT(player.pid(), 0);
    // The first directory below the temporary one.
    ASSERT_TRUE(eventually([&] {
        std::error_code ignored;
        for (const auto& made : fs::directory_iterator(tmp, ignored))
            if (fs::exists(made.path() / "images", ignored))
                return true;
        return !player.running();
    }));
    ::kill(player.pid(), SIGINT);
    EXPECT_EQ(player.wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(read_file(dir.path() / "stderr"), "error: interrupted by SIGINT\n");
    EXPECT_TRUE(fs::is_empty(tmp));
}

// A file-size limit (prlimit --fsize) makes writing an image past it fail with EFBIG instead of killing the
// program: one error line, status 1, the directory removed.
TEST(PlayerProgram, FileSizeLimitIsOneErrorLine) {
    TempDir dir;
    const auto package = dir.path() / "big.pwpkg";
    std::ofstream(package) << zip_fixtures::make_zip(
        {{"scenes/s0.json", document({scene_json(3)})},
         {"images/big.png", std::string(3u << 20, '\0')},
         {"pwpackage.json", R"({"scenes":["scenes/s0.json"],"fps":30,"image_map":{}})"}});
    const auto tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    auto environment = offscreen_environment;
    environment.push_back("TMPDIR=" + tmp.string());
    PlayerProcess player({"play", package.string()}, environment, dir.path() / "stderr", 1u << 20);
    ASSERT_GT(player.pid(), 0);
    EXPECT_EQ(player.wait(), 1);
    EXPECT_EQ(read_file(dir.path() / "stderr"), "error: File too large\n");
    EXPECT_TRUE(fs::is_empty(tmp));
}

// No display to open: the error names the display asked for, and nothing is left behind.
TEST(PlayerProgram, MissingDisplayIsNamed) {
    TempDir dir;
    const auto package = dir.path() / "p.pwpkg";
    ASSERT_TRUE(write_package(package, document({scene_json(3)})));
    const auto tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    PlayerProcess player({"play", package.string()},
                         {"DISPLAY=:4093", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=", "TMPDIR=" + tmp.string(),
                          "XDG_RUNTIME_DIR=" + dir.path().string(), "ASAN_OPTIONS=detect_leaks=0"},
                         dir.path() / "stderr");
    ASSERT_GT(player.pid(), 0);
    EXPECT_EQ(player.wait(), 1);
    EXPECT_EQ(read_file(dir.path() / "stderr"), "error: cannot open display :4093\n");
    EXPECT_TRUE(fs::is_empty(tmp));
}

// A surface the window system cannot make (an 8-bit X screen): the program fails with status 1 and its
// error line, and leaves nothing behind.
TEST(PlayerProgram, FailingSurfaceExitsWithStatusOne) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xvfb-run is not installed";
    TempDir dir;
    const auto package = dir.path() / "p.pwpkg";
    ASSERT_TRUE(write_package(package, document({scene_json(10)})));
    const auto tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    // The player's own status, written down inside xvfb-run (whose status may be its own cleanup's); TMPDIR
    // for the player only, as xvfb-run keeps a directory of its own there.
    const std::string command =
        fmt::format("cd '{}' && unset SDL_VIDEODRIVER SDL_FRAMEBUFFER_ACCELERATION && timeout 90 xvfb-run -a "
                    "-s '-screen 0 640x480x8' sh -c 'TMPDIR=tmp ASAN_OPTIONS=detect_leaks=0 \"$0\" play "
                    "p.pwpkg 2>stderr; "
                    "echo $? >status' '{}' >/dev/null 2>&1",
                    dir.path().string(), PELLIWARP_BINARY);
    std::system(command.c_str());
    EXPECT_EQ(read_file(dir.path() / "status"), "1\n");
    EXPECT_TRUE(read_file(dir.path() / "stderr").starts_with("error: failed to create surface: "))
        << read_file(dir.path() / "stderr");
    EXPECT_TRUE(fs::is_empty(tmp));
}

// The real program under a virtual X server, keys sent by xdotool: the presenter key, a step, then
// Escape ends the player with status 0 and leaves no temporary directory behind.
TEST(PlayerProgram, PlaysUnderXvfbAndQuitsOnEscape) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    TempDir dir;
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

// The display going away under a running player: the X server ending or the connection killed (xkill)
// ends it with status 1 and one error line, another client destroying its window ends it like a close
// request; every time the cache thread is joined and the temporary directory removed. The moment comes
// once the presenter window exists: the main window is then final (SDL may remake a window for its
// surface) and mapped (SDL waits without end for a window it is making to be mapped).
TEST(PlayerProgram, LosingTheDisplayOrTheWindowEndsCleanly) {
    if (std::system("(command -v Xvfb && command -v xdotool && command -v xwininfo && command -v xkill) "
                    ">/dev/null") != 0)
        GTEST_SKIP() << "Xvfb, xdotool, xwininfo or xkill is not installed";
    TempDir dir;
    const auto package = dir.path() / "p.pwpkg";
    ASSERT_TRUE(write_package(package, document({scene_json(300, "[]", true)})));
    const auto tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const auto script = dir.path() / "run.sh";
    // A server of our own, so that it can be ended; -displayfd picks a free display number.
    std::ofstream(script) << R"sh(cd "$1"
rm -f display status stderr
Xvfb -displayfd 3 -screen 0 800x600x24 3>display >/dev/null 2>&1 & xpid=$!
i=0; while [ ! -s display ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
export DISPLAY=":$(cat display)"
unset SDL_VIDEODRIVER SDL_FRAMEBUFFER_ACCELERATION
TMPDIR="$1/tmp" ASAN_OPTIONS=detect_leaks=0 "$2" play --twin-view p.pwpkg 2>stderr & pid=$!
i=0; while ! xwininfo -root -tree | grep -q Presenter && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
id=$(xwininfo -root -tree | grep '"PelliWarp Player":' | awk '{print $1}')
case "$3" in
  server) kill $xpid ;;
  xkill) xkill -id "$id" >/dev/null 2>&1 ;;
  close) xdotool windowclose "$id" ;;
esac
timeout 60 tail --pid=$pid -f /dev/null
kill -KILL $pid 2>/dev/null
wait $pid; echo $? >status
kill $xpid 2>/dev/null; wait $xpid 2>/dev/null
)sh";
    struct Case {
        std::string mode;
        std::string status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"server", "1\n", "error: lost the connection to the display\n"},
        {"xkill", "1\n", "error: lost the connection to the display\n"},
        {"close", "0\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string command =
            fmt::format("timeout 120 sh '{}' '{}' '{}' {} >/dev/null 2>&1", script.string(),
                        dir.path().string(), PELLIWARP_BINARY, c.mode);
        std::system(command.c_str());
        EXPECT_EQ(read_file(dir.path() / "status"), c.status);
        EXPECT_EQ(read_file(dir.path() / "stderr"), c.error);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

} // namespace

// A frame whose drawing never ends (a library caught in a loop) costs that frame: its helper process ends
// at its limit and is replaced, the player runs on, and SIGTERM ends it within moments with its helpers.
TEST(PlayerProgram, AFrameThatNeverEndsCostsThatFrame) {
    TempDir dir;
    const auto package = dir.path() / "p.pwpkg";
    ASSERT_TRUE(write_package(package, R"({"scenes": [{"name": "s", "width": 64, "height": 48,
        "background": "#204060", "frames": 30, "nodes": [], "children": []}]})"));
    const auto tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    auto environment = offscreen_environment;
    environment.push_back("TMPDIR=" + tmp.string());
    environment.push_back("PELLIWARP_TEST_STALL_FRAME=1");
    PlayerProcess player({"play", package.string(), "--lookahead", "5", "--lookback", "0"}, environment,
                         dir.path() / "stderr");
    ASSERT_GT(player.pid(), 0);
    const auto helpers = [&] {
        std::vector<pid_t> children;
        std::error_code ignored;
        for (const auto& task :
             fs::directory_iterator(fs::path("/proc") / std::to_string(player.pid()) / "task", ignored)) {
            std::ifstream list(task.path() / "children");
            for (pid_t child; list >> child;)
                children.push_back(child);
        }
        return children;
    };
    // Ended, or waiting only for its reaper.
    const auto gone = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string id, name, state;
        return !(stat >> id >> name >> state) || state == "Z";
    };
    // The cache asks for frame 1, which never ends: its helper ends itself past its limit and a new one
    // takes its place, while the player runs on.
    std::set<pid_t> seen;
    const auto started_playing = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started_playing < std::chrono::seconds(2)) {
        for (const pid_t helper : helpers())
            seen.insert(helper);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(seen.empty()) << read_file(dir.path() / "stderr");
    EXPECT_TRUE(eventually([&] { return std::ranges::any_of(seen, gone); }, std::chrono::seconds(60)));
    ASSERT_TRUE(player.running()) << read_file(dir.path() / "stderr");
    const std::vector<pid_t> running = helpers();
    const auto started = std::chrono::steady_clock::now();
    ::kill(player.pid(), SIGTERM);
    EXPECT_EQ(player.wait(), 0) << read_file(dir.path() / "stderr");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    for (const pid_t helper : running)
        EXPECT_TRUE(eventually([&] { return gone(helper); }, std::chrono::seconds(2))) << helper;
    EXPECT_TRUE(fs::is_empty(tmp));
}
