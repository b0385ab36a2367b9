// The editor service's routes, WebSocket session and live builds through the running service.

#include "service_fixture.hpp"

#include "engine/animdef.hpp"
#include "server/export/scene_builder.hpp"
#include "server/service/live_build.hpp"
#include "server/service/watcher.hpp"

namespace {

using namespace service_test;

// The rows also fix the order of checks. "/ws" without a token is 401, but with the right token it
// reaches the handshake check and gets 400. Paths outside the API, such as "/missing.js", "/ls/"
// and "/../CMakeLists.txt", answer 404 without any token, so a 404 there says nothing about
// authorization.
TEST_F(Service, TokenCheckAndStaticFiles) {
    struct Case {
        std::string target;
        unsigned status;
    };
    // The wrong tokens sit close to the right one: one differs in its last character, one is a
    // character short. "%2D" must be decoded to "-" before the comparison, and a token given twice
    // is a bad request even though both copies are right.
    const std::vector<Case> cases = {
        {"/ls", 401},
        {"/ls?token=", 401},
        {"/ls?token=secret-token-1235", 401},
        {"/ls?token=secret-token-123", 401},
        {"/ls?token=secret-token-1234&token=secret-token-1234", 400},
        {"/ls?token=secret-token-1234", 200},
        {"/ls?token=secret%2Dtoken-1234", 200},
        {"/ws", 401},
        {"/ws?token=secret-token-1234", 400}, // a plain GET is no WebSocket handshake
        {"/", 200},
        {"/index.html", 200},
        {"/ls/", 404},
        {"/missing.js", 404},
        {"/../CMakeLists.txt", 404},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The target goes out exactly as written in the table, without with_token, because the
        // token itself is what varies here.
        const Answer answer = request(http::verb::get, c.target);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(answer.body, "");
        }
        if (c.target == "/") {
            EXPECT_EQ(answer.content_type, "text/html");
        }
    }
}

// The limit is inclusive: 2097152 bytes (2 * 1024 * 1024) are stored, while an announced length of
// 2097153, one more, is refused with 413.
TEST_F(Service, BodyLimitFromHeaderAndAtTheEdge) {
    // Only the header is sent: the answer comes before any body.
    tcp::socket socket = connect();
    // The method is part of the string given to with_token, so the result is the start of the
    // request line and only the HTTP version has to follow. The request is written by hand because
    // a client library would send the body along with the header.
    const std::string head = with_token("PUT /file?path=big.txt") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                    "Content-Length: 2097153\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    beast::error_code error;
    // If the service waited for the announced body before answering, this read would get no
    // answer, since nothing more is sent.
    const auto res = read_answer(socket, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(res.result_int(), 413);
    // A refused upload must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(project_ / "big.txt"));

    const std::string limit(2 * 1024 * 1024, 'a');
    EXPECT_EQ(request(http::verb::put, with_token("/file?path=big.txt"), limit).status, 204u);
    EXPECT_EQ(std::filesystem::file_size(project_ / "big.txt"), limit.size());
}

// The rows run in order against one project, and later ones rely on earlier ones. The first
// "/new-dir" creates assets, so the second gets 409. The file made by "/new-file" is then filled
// by a PUT, read back, and shows up in the "/ls" row. Moving or adding a row that creates
// something changes that exact listing, in which directories come before files.
TEST_F(Service, FileApi) {
    struct Case {
        http::verb method;
        std::string target;
        std::string body;
        unsigned status;
        // An empty string means the body is left unchecked, not that it must be empty. Rows with
        // 500 or 422 use it where only the status matters.
        std::string answer; // checked when not empty
    };
    const std::string json = "application/json";
    std::string deep_toml = "a"; // nesting that would overflow the TOML reader's stack on reload
    // Counting starts at 1 because the string already holds the first "a". The result is one
    // dotted key of 50,000 parts, each a nested table to a TOML reader.
    for (int i = 1; i < 50000; ++i)
        deep_toml += ".a";
    deep_toml += " = 1\n";
    const std::vector<Case> cases = {
        {http::verb::get, "/file?path=../pelliwarp.toml", "", 400, "invalid path"},
        {http::verb::get, "/file?path=/etc/hosts", "", 400, "invalid path"},
        {http::verb::put, "/file?path=scenes/../../x", "x", 400, "invalid path"},
        {http::verb::get, "/file?path=missing.txt", "", 404, "file not found"},
        {http::verb::get, "/file?path=scenes", "", 500, "could not read file"},
        {http::verb::get, "/file", "", 400, "Failed to deserialize query string: missing field `path`"},
        {http::verb::post, "/new-dir", R"({"dir": "", "name": "assets"})", 204, ""},
        {http::verb::post, "/new-dir", R"({"dir": "", "name": "assets"})", 409, "already exists"},
        {http::verb::post, "/new-dir", R"({"dir": "", "name": "x/y"})", 400, "invalid path"},
        {http::verb::post, "/new-dir", R"({"dir": "", "name": ".."})", 400, "invalid path"},
        {http::verb::post, "/new-dir", R"({"dir": "/tmp", "name": "q"})", 400, "invalid path"},
        {http::verb::post, "/new-dir", R"({"dir": "nowhere", "name": "q"})", 500, ""},
        {http::verb::post, "/new-file", R"({"dir": "assets", "name": "a.pwpy"})", 204, ""},
        {http::verb::post, "/new-file", R"({"name": "a.pwpy", "dir": "assets"})", 409, "already exists"},
        {http::verb::put, "/file?path=assets/a.pwpy", "print('hi')\n", 204, ""},
        {http::verb::get, "/file?path=assets/a.pwpy", "", 200, "print('hi')\n"},
        {http::verb::get, "/ls", "", 200,
         R"([{"name":"assets","is_dir":true,"children":[{"name":"a.pwpy","is_dir":false}]},)"
         R"({"name":"scenes","is_dir":true,"children":[]},{"name":"pelliwarp.toml","is_dir":false},)"
         R"({"name":"prologue.py","is_dir":false}])"},
        {http::verb::put, "/file?path=pelliwarp.toml", deep_toml, 422, ""},
        {http::verb::put, "/file?path=pelliwarp.toml", "fps = [", 422, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        // Any body that is not empty is sent as JSON, even the plain text of a PUT, so these rows
        // also show that "/file" stores the bytes whatever type is declared.
        const Answer answer = request(c.method, with_token(c.target), c.body, c.body.empty() ? "" : json);
        EXPECT_EQ(answer.status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.body, c.answer);
        }
    }
    // The 422 reports that the saved project file could not be loaded, not that the save was
    // refused: the broken text of the last row is on disk.
    EXPECT_EQ(read_file(project_ / "pelliwarp.toml"), "fps = [");
}

// The second message arrives on a connection that was already open, so a save of the project file
// is pushed to clients without their asking. The first config has to be read before it, as
// messages come in order.
TEST_F(Service, SocketSendsConfigOnConnectAndAfterProjectSave) {
    auto ws = open_socket();
    EXPECT_EQ(next(ws), R"({"type":"config","fps":24})");
    EXPECT_EQ(request(http::verb::put, with_token("/file?path=pelliwarp.toml"), "fps = 30\n").status, 204u);
    EXPECT_EQ(next(ws), R"({"type":"config","fps":30})");
    ws.close(websocket::close_code::normal);
}

TEST_F(Service, WatcherReportsOutsideChangesButNotTheEditorsSaves) {
    auto ws = open_socket();
    EXPECT_EQ(next(ws), R"({"type":"config","fps":24})");
    EXPECT_EQ(request(http::verb::put, with_token("/file?path=scenes/a.pwpy"), "x = 1\n").status, 204u);
    // The directory is created while the service is running, so the watcher has to notice files in
    // directories that did not exist when it started. The directory itself is not expected as a
    // message.
    std::filesystem::create_directory(project_ / "new");
    write_file(project_ / "new" / "outside.txt", "changed");
    // The editor's own save comes first in time, yet only the outside write is reported.
    EXPECT_EQ(next(ws), R"({"type":"file_changed","path":"new/outside.txt"})");
    ws.close(websocket::close_code::normal);
}

// The same connection goes from no animation at all, where the frame, tree and bounds routes
// answer 404, to a finished build whose frames they serve. The requests after the build depend on
// it having ended, which is why the test reads up to "done" first.
TEST_F(Service, RunBuildsTheSceneAndServesItsFrames) {
    for (const char* target :
         {"/frame/0", "/frames?from=0&to=1", "/tree/0", "/trees?from=0&to=0", "/node-bounds"}) {
        SCOPED_TRACE(target);
        const Answer answer = get(target);
        EXPECT_EQ(answer.status, 404u);
        EXPECT_EQ(answer.body, "no animation");
    }
    // The script covers the edges of splitting output into lines: "first" ends in a carriage
    // return that must be stripped, and "warning" has no newline at all, yet must still be sent
    // when the pipe ends. The rectangle's start=5 is what puts 5 beside 0 in the key frames.
    write_file(project_ / "scenes" / "s.pwpy", "import sys\n"
                                               "print('first\\r')\n"
                                               "print('second')\n"
                                               "sys.stderr.write('warning')\n"
                                               "with Scene(name='one'):\n"
                                               "    rect(1, 2, 3, 4, start=5)\n");
    auto ws = open_socket();
    EXPECT_EQ(next(ws), R"({"type":"config","fps":24})");
    ws.write(asio::buffer(std::string(R"({"path": "scenes/s.pwpy", "type": "run"})")));
    auto messages = until(ws, R"({"type":"done")");
    std::vector<std::string> expected = {
        R"({"type":"output","text":"first"})",
        R"({"type":"output","text":"second"})",
        R"({"type":"error","text":"warning"})",
        R"({"type":"tree","key_frames":[0,5],"cue_frames":[],"notes":[],"frame_count":24,)"
        R"("scenes":[{"name":"one","key_frames":[0,5],"cue_frames":[],"flow":false,"notes":[],"frame_count":24,)"
        R"("info":[]}]})",
        R"({"type":"done","exit_code":0})",
    };
    // The two pipes interleave freely; each keeps its order, and both end before the tree.
    std::vector<std::string> lines(messages.begin(), messages.end() - 2);
    std::sort(lines.begin(), lines.end());
    // The last two expected messages, the tree and "done", are left out of the sorting because
    // their place matters; they are compared by position below.
    std::vector<std::string> expected_lines(expected.begin(), expected.end() - 2);
    std::sort(expected_lines.begin(), expected_lines.end());
    EXPECT_EQ(lines, expected_lines);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], expected[3]);
    EXPECT_EQ(messages.back(), expected[4]);

    const Answer frame = get("/frame/3?scale=0.5");
    EXPECT_EQ(frame.status, 200u);
    EXPECT_EQ(frame.content_type, "image/png");
    // These are the eight bytes of the PNG signature. The same bytes in Base64 begin
    // "iVBORw0KGgo", which the "/frames" row below looks for.
    EXPECT_EQ(frame.body.substr(0, 8), "\x89PNG\r\n\x1a\n");

    struct Case {
        std::string target;
        unsigned status;
        std::string starts;
    };
    // Ranges include both ends: from=2&to=2 gives one frame, and only a "to" below "from" is
    // invalid. The bounds are asked at frame 6 because the rectangle starts at 5, and they repeat
    // its arguments 1, 2, 3, 4. A scene number of 7 is no error for "/tree/0", although the
    // animation has one scene.
    const std::vector<Case> cases = {
        {"/frame/abc", 400, "Invalid URL"},
        {"/frame/1?scale=big", 400, "Failed to deserialize query string"},
        {"/frames?from=5", 400, "Failed to deserialize query string"},
        {"/frames?from=5&to=4", 400, "invalid range"},
        {"/frames?from=2&to=2", 200, R"([{"n":2,"png":"iVBORw0KGgo)"},
        {"/tree/0?scene=7", 200, "{"},
        {"/trees?from=4&to=3", 400, "invalid range"},
        {"/trees?from=3&to=4", 200, R"([{"n":3,"scene":{)"},
        {"/node-bounds?frame=6", 200, R"({"0":{"x":1.0,"y":2.0,"width":3.0,"height":4.0}})"},
        {"/node-bounds?frame=x", 400, "Failed to deserialize query string"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Answer answer = get(c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body.starts_with(c.starts)) << answer.body.substr(0, 200);
    }
    // After a cancel the tree batches fail until a frame batch starts again.
    EXPECT_EQ(request(http::verb::post, with_token("/cancel-frames")).status, 204u);
    EXPECT_EQ(get("/trees?from=0&to=0").body, "cancelled");
    EXPECT_EQ(get("/frames?from=0&to=0").status, 200u);
    EXPECT_EQ(get("/trees?from=0&to=0").status, 200u);
    ws.close(websocket::close_code::normal);
}

TEST_F(Service, TerminateStopsALongBuild) {
    // The flush is needed because Python buffers its output when it goes to a pipe: without it
    // "started" would stay in the script through the whole sleep, and the test could not tell when
    // the build was running.
    write_file(project_ / "scenes" / "slow.pwpy",
               "import time\nprint('started', flush=True)\ntime.sleep(60)\n");
    write_file(project_ / "scenes" / "fail.pwpy", "import sys\nsys.exit(3)\n");
    auto ws = open_socket();
    EXPECT_EQ(next_from_build(ws), R"({"type":"config","fps":24})");
    ws.write(asio::buffer(std::string(R"({"type": "run", "path": "scenes/slow.pwpy", "debug": true})")));
    // Waiting for this line makes sure the script is already running, so the terminate below stops
    // a live build and not one still being started.
    EXPECT_EQ(next_from_build(ws), R"({"type":"output","text":"started"})");
    // Unreadable messages are dropped and the connection stays.
    for (const char* text :
         {"{}", R"({"type": "Run", "path": "x"})", R"({"type": "run", "path": 1})", "nonsense"})
        ws.write(asio::buffer(std::string(text)));
    // An unknown field does not make a message unreadable, unlike the four above: a missing type,
    // a type in the wrong case, a path that is not a string, and text that is not JSON.
    ws.write(asio::buffer(std::string(R"({"type": "terminate", "extra": 1})")));
    // A build that was stopped has no exit code of its own, hence null. The next run, on the same
    // connection, ends by itself with sys.exit(3) and reports 3.
    EXPECT_EQ(next_from_build(ws), R"({"type":"done","exit_code":null})");

    ws.write(asio::buffer(std::string(R"({"type": "run", "path": "scenes/fail.pwpy"})")));
    EXPECT_EQ(next_from_build(ws), R"({"type":"done","exit_code":3})");
    ws.close(websocket::close_code::normal);
}

// Calls changed_paths directly with made-up events, so no real watcher or timing is involved. The
// files must exist on disk all the same, because the result depends on what a path is: an existing
// directory is skipped, while the missing "gone" is still reported.
TEST(Watcher, ChangedPathsAreRelativeAndSkipTheEditorsRecentSaves) {
    const test_common::TempDir dir("watcher");
    const std::filesystem::path root = dir.path() / "root";
    std::filesystem::create_directories(root / "d");
    write_file(root / "a.txt", "a");
    write_file(root / "d" / "b.txt", "b");
    write_file(root / ".b.Xy12Zw.txt", "a hidden file of the user's own");
    // The name begins with the whole of root's own path, so a check that only compared the
    // strings' beginnings would take this file to be inside root.
    const std::filesystem::path outside = root.string() + "-outside";
    write_file(outside, "o");
    // The link lies inside root but leads out of it. The expected path is the absolute one of its
    // target, since no path relative to root fits.
    std::filesystem::create_symlink(outside, root / "outside");

    using Kind = service::WatchEvent::Kind;
    // Taken once, so the ages in the table are fixed relative to each other: a save at now counts
    // as recent, one two seconds earlier as expired.
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        std::string name;
        service::WatchResult result;
        std::map<std::filesystem::path, std::chrono::steady_clock::time_point> saves;
        std::vector<std::string> expected;
        // A recent save stays in the list after it has matched, as one save can cause several
        // events, so 1 is left. The expired save is dropped, which leaves 0.
        std::size_t saves_left;
    };
    const std::vector<Case> cases = {
        {"created", service::WatchEvent{Kind::created, {root / "a.txt"}}, {}, {"a.txt"}, 0},
        {"three in order",
         service::WatchEvent{Kind::modified, {root / "d/b.txt", root / "a.txt", root / "gone"}},
         {},
         {"d/b.txt", "a.txt", "gone"},
         0},
        {"directory skipped", service::WatchEvent{Kind::created, {root / "d"}}, {}, {}, 0},
        {"other kinds dropped", service::WatchEvent{Kind::other, {root / "a.txt"}}, {}, {}, 0},
        {"errors dropped", support::Error("overflow"), {}, {}, 0},
        {"link outside", service::WatchEvent{Kind::created, {root / "outside"}}, {}, {outside.string()}, 0},
        {"recent save",
         service::WatchEvent{Kind::modified, {root / "a.txt"}},
         {{root / "a.txt", now}},
         {},
         1},
        // A save writes a temporary file beside the file it replaces: a trace of the same save.
        {"temporary file of a recent save",
         service::WatchEvent{Kind::modified, {root / ".a.Xy12Zw.txt", root / "a.txt"}},
         {{root / "a.txt", now}},
         {},
         1},
        {"hidden file of no save",
         service::WatchEvent{Kind::created, {root / ".b.Xy12Zw.txt"}},
         {},
         {".b.Xy12Zw.txt"},
         0},
        // An export's temporary file is gone by the time its events are read: the export's own file counts.
        {"vanished temporary file of no save",
         service::WatchEvent{Kind::modified, {root / ".c.Xy12Zw.pdf", root / "c.pdf"}},
         {},
         {"c.pdf"},
         0},
        {"old save",
         service::WatchEvent{Kind::modified, {root / "a.txt"}},
         {{root / "a.txt", now - std::chrono::seconds(2)}},
         {"a.txt"},
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        service::RecentSaves saves;
        saves.saves = c.saves;
        EXPECT_EQ(service::changed_paths(c.result, saves, root), c.expected);
        // Checked after the call above, because changed_paths is what removes expired entries from
        // the list.
        EXPECT_EQ(saves.saves.size(), c.saves_left);
    }
    // Removing root deletes the link but not the file it points to, so that file is removed
    // separately.
    std::filesystem::remove_all(root);
    std::filesystem::remove(outside);
}

// Scene b starts at frame 100, the length of scene a, so its cues 0 and 20 become 100 and 120, and
// its note [5,1] becomes [105,4]: 5 + 100 and 1 + 3. The joined cue list is sorted without
// duplicates, and the joined notes are ordered by frame alone, so "late" stays before "early" on
// frame 7. The list of each scene keeps its own numbers, order and duplicates.
TEST(Lancher, TreeMessageNumbersCuesAndNotesAcrossScenes) {
    // Scene cues count before removing duplicates: the second scene's note moves by 3 cues, not 2.
    auto animation = engine::animdef::AnimationDef::from_json(
        R"({"scenes": [{"name": "a", "width": 10, "height": 10, "background": "white", "frames": 100,)"
        R"("cues": [10, 99, 10], "notes": [[7, 1, "late"], [7, 0, "early"]]},)"
        R"({"name": "b", "width": 10, "height": 10, "background": "white", "frames": 50,)"
        R"("cues": [0, 20], "notes": [[5, 1, "text"], [0, 0, "same"]]}]})");
    ASSERT_TRUE(animation) << animation.error().message();
    std::string tree;
    ASSERT_TRUE(lancher::write_tree(*animation, tree, [](std::size_t) { return true; }));
    EXPECT_EQ(
        tree,
        R"({"type":"tree","key_frames":[0,100],"cue_frames":[10,99,100,120],)"
        R"("notes":[[7,1,"late"],[7,0,"early"],[100,3,"same"],[105,4,"text"]],"frame_count":150,"scenes":[)"
        R"({"name":"a","key_frames":[0],"cue_frames":[10,99,10],"flow":false,)"
        R"("notes":[[7,1,"late"],[7,0,"early"]],"frame_count":100,"info":[]},)"
        R"({"name":"b","key_frames":[0],"cue_frames":[0,20],"flow":false,)"
        R"("notes":[[5,1,"text"],[0,0,"same"]],"frame_count":50,"info":[]}]})");
}

// The script, the output file and the number come last, in that order, with the options before
// them. A missing prologue or debug set to false adds no argument at all, but a number of 0 is
// still passed as "0".
TEST(Lancher, BuilderCommandLine) {
    const auto plain = lancher::build_python_cmd("scenes/a.pwpy", std::nullopt, 0, false, "/tmp/t.json");
    EXPECT_EQ(plain.program, "python3");
    EXPECT_EQ(plain.args, (std::vector<std::string>{"-m", "pelliwarp", "scenes/a.pwpy", "/tmp/t.json", "0"}));
    const auto full =
        lancher::build_python_cmd("a.pwpy", std::filesystem::path("/p/prologue.py"), 30, true, "o");
    EXPECT_EQ(full.args, (std::vector<std::string>{"-m", "pelliwarp", "--prologue", "/p/prologue.py",
                                                   "--debug", "a.pwpy", "o", "30"}));
}

} // namespace
