// The editor service under faults and hostile clients, through the running service on loopback: private
// build documents, builds that hold no thread, stops that are seen at once, whole saves, refused NULs,
// JSON body rules, frame and time limits, and malformed HTTP.

#include "service_fixture.hpp"
#include "service_process.hpp"

#include <csignal>
#include <future>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace service_test;
using service_process::eventually;
using service_process::process_alive;

bool closed_by_peer(tcp::socket& socket, int wait_ms) {
    pollfd fd{socket.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, wait_ms) <= 0)
        return false;
    char byte;
    return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(Service, EachServiceKeepsItsBuildDocumentsPrivate) {
    use_fake_builder();
    write_file(project_ / "scenes/a.sh", writes(document("first")));
    write_file(project_ / "scenes/b.sh", writes(document("second")));
    // Links where documents once lay in the shared temporary directory: no build may write through them.
    write_file(temp_ / "victim", "keep me");
    for (int n = 0; n < 8; ++n)
        std::filesystem::create_symlink(temp_ / "victim",
                                        temp_ / ("pelliwarp_" + std::to_string(n) + "_tree.json"));

    config::ProjectConfig config;
    auto other =
        service::launch_service({.token = std::string(token),
                                 .config = config,
                                 .web_dist = std::filesystem::canonical(service::configured_web_dist()),
                                 .helper_program = PELLIWARP_BINARY},
                                *runtime_);
    ASSERT_TRUE(other) << other.error().message();
    auto first = open_socket();
    auto second = open_socket_at(io_, (*other)->bound_port());
    const auto from_first = build_messages(first, "scenes/a.sh");
    const auto from_second = build_messages(second, "scenes/b.sh");
    ASSERT_EQ(from_first.size(), 2u);
    ASSERT_EQ(from_second.size(), 2u);
    EXPECT_NE(from_first[0].find(R"("name":"first")"), std::string::npos) << from_first[0];
    EXPECT_NE(from_second[0].find(R"("name":"second")"), std::string::npos) << from_second[0];
    EXPECT_EQ(from_first[1], R"({"type":"done","exit_code":0})");
    EXPECT_EQ(read_file(temp_ / "victim"), "keep me");

    // One directory per service, private and emptied after each build.
    const auto dirs = build_dirs();
    ASSERT_EQ(dirs.size(), 2u);
    for (const auto& dir : dirs) {
        struct stat info {};
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
    other->reset();
    service_.reset();
    EXPECT_TRUE(build_dirs().empty());
}

TEST_F(Service, UnusableTemporaryDirectoryIsTheBuildsStartError) {
    write_file(temp_ / "not-a-directory", "");
    ::setenv("TMPDIR", (temp_ / "not-a-directory").c_str(), 1);
    auto ws = open_socket();
    const auto messages = build_messages(ws, "scenes/any.pwpy");
    ::setenv("TMPDIR", temp_.c_str(), 1);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with(
        R"({"type":"error","text":"Failed to start python3: failed to create temp dir: )"))
        << messages[0];
    EXPECT_EQ(messages[1], R"({"type":"done","exit_code":null})");
}

// 50 editors each running a build that sleeps and 20 exports whose builds sleep, 20 reads of a FIFO:
// nothing of it holds a thread, so the routes answer and a further build runs at once.
TEST_F(Service, SleepingBuildsAndExportsHoldNoThread) {
    launch({.max_export_jobs = 20});
    use_fake_builder();
    write_file(project_ / "scenes/sleep.sh", "echo started >> started.log\necho started\nexec sleep 60\n");
    write_file(project_ / "scenes/quick.sh", writes(document("quick")));
    write_file(project_ / "talk.pwsq", R"({"scene_files": ["scenes/sleep.sh"]})");
    ASSERT_EQ(::mkfifo((project_ / "fifo").c_str(), 0644), 0);

    std::vector<websocket::stream<tcp::socket>> editors;
    for (int i = 0; i < 50; ++i) {
        editors.push_back(open_socket());
        editors.back().write(asio::buffer(std::string(R"({"type": "run", "path": "scenes/sleep.sh"})")));
    }
    std::vector<tcp::socket> exports;
    for (int i = 0; i < 20; ++i) {
        exports.push_back(connect());
        const std::string body = i % 2 ? R"({"seq_path": "talk.pwsq", "filename": "t", "fps": 1})"
                                       : R"({"seq_path": "talk.pwsq", "filename": "t", "fps": 1,)"
                                         R"( "frame_selection": "all_frames"})";
        http::request<http::string_body> req{http::verb::post,
                                             with_token(i % 2 ? "/export-player" : "/export-pdf"), 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
        http::write(exports.back(), req);
    }
    const auto started = [&] {
        const std::string log = read_file(project_ / "started.log");
        return std::count(log.begin(), log.end(), '\n');
    };
    ASSERT_TRUE(eventually([&] { return started() == 70; }, std::chrono::seconds(60))) << started();

    std::vector<std::future<Answer>> fifo_reads;
    for (int i = 0; i < 20; ++i)
        fifo_reads.push_back(std::async(std::launch::async, [this] { return get("/file?path=fifo"); }));
    // Every request answers within the client's 10 s read limit.
    EXPECT_EQ(get("/ls").status, 200u);
    for (auto& read : fifo_reads) {
        const Answer answer = read.get();
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.body, "could not read file");
    }
    auto another = open_socket();
    const auto messages = build_messages(another, "scenes/quick.sh");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with(R"({"type":"tree")"));
    EXPECT_EQ(messages[1], R"({"type":"done","exit_code":0})");
    EXPECT_EQ(get("/frame/1").status, 200u);
}

// The builder floods its output and the editor reads nothing: the channel and the socket fill up, yet a
// stop kills the builder at once and its document goes.
TEST_F(Service, StopIsSeenWhileTheEditorReadsNothing) {
    use_fake_builder();
    write_file(project_ / "scenes/flood.sh", "echo $$ > flood.pid\nexec yes flood\n");
    auto ws = open_socket();
    ws.write(asio::buffer(std::string(R"({"type": "run", "path": "scenes/flood.sh"})")));
    ASSERT_TRUE(eventually([&] { return !read_file(project_ / "flood.pid").empty(); }));
    const pid_t pid = std::stoi(read_file(project_ / "flood.pid"));
    // Long enough for the pipes, the channel and the socket's buffers to fill.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(process_alive(pid));
    ws.write(asio::buffer(std::string(R"({"type": "terminate"})")));
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, std::chrono::seconds(10)));
    const auto dirs = build_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(dirs[0]); }, std::chrono::seconds(10)));

    // What had been sent before the stop still arrives, then the end.
    bool done = false;
    for (int i = 0; i < 10'000'000 && !done; ++i) {
        const std::string message = next(ws);
        ASSERT_FALSE(message.empty());
        if (message.starts_with(R"({"type":"config")") || message.starts_with(R"({"type":"file_changed")"))
            continue;
        done = message == R"({"type":"done","exit_code":null})";
        if (!done) {
            ASSERT_EQ(message, R"({"type":"output","text":"flood"})");
        }
    }
    EXPECT_TRUE(done);
}

TEST_F(Service, SavesReplaceTheFileWhole) {
    // The mode of the old file stays; a link stays and the file it leads to is replaced.
    write_file(project_ / "private.txt", "old");
    std::filesystem::permissions(project_ / "private.txt", std::filesystem::perms(0600));
    write_file(project_ / "real.txt", "old");
    std::filesystem::create_symlink("real.txt", project_ / "link.txt");
    EXPECT_EQ(request(http::verb::put, with_token("/file?path=private.txt"), "new").status, 204u);
    EXPECT_EQ(request(http::verb::put, with_token("/file?path=link.txt"), "through").status, 204u);
    EXPECT_EQ(read_file(project_ / "private.txt"), "new");
    EXPECT_EQ(std::filesystem::status(project_ / "private.txt").permissions(), std::filesystem::perms(0600));
    EXPECT_TRUE(std::filesystem::is_symlink(project_ / "link.txt"));
    EXPECT_EQ(read_file(project_ / "real.txt"), "through");

    // Readers during saves see the old text or the new one, never a part.
    const std::string a(512 * 1024, 'a'), b(512 * 1024, 'b');
    write_file(project_ / "big.txt", a);
    auto saver = std::async(std::launch::async, [&] {
        for (int i = 0; i < 10; ++i)
            request(http::verb::put, with_token("/file?path=big.txt"), i % 2 ? a : b);
    });
    for (int i = 0; i < 20; ++i) {
        const Answer answer = get("/file?path=big.txt");
        EXPECT_TRUE(answer.body == a || answer.body == b) << answer.body.size();
    }
    saver.get();

    // A save that fails midway (here at a file-size limit) leaves the old text and nothing else.
    write_file(project_ / "scenes/kept.pwpy", "old text");
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const Answer failed = request(http::verb::put, with_token("/file?path=scenes/kept.pwpy"), a);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "File too large (os error 27)");
    EXPECT_EQ(read_file(project_ / "scenes/kept.pwpy"), "old text");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(project_ / "scenes"), {}), 1);
}

TEST_F(Service, PathsAndNamesHoldingNulAreRefused) {
    write_file(project_ / "made.txt", "before");
    struct Case {
        http::verb method;
        std::string target;
        std::string body;
    };
    const std::vector<Case> cases = {
        {http::verb::get, "/file?path=pelliwarp.toml%00.txt", ""},
        {http::verb::put, "/file?path=made.txt%00.bak", "after"},
        {http::verb::put, "/file?path=pelliwarp.toml%00", "fps = 99\n"},
        {http::verb::post, "/new-file", R"({"dir": "", "name": "made.txt\u0000x"})"},
        {http::verb::post, "/new-file", R"({"dir": "scenes\u0000", "name": "x"})"},
        {http::verb::post, "/new-dir", R"({"dir": "", "name": "d\u0000"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        const Answer answer = request(c.method, with_token(c.target), c.body, "application/json");
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.body, "invalid path");
    }
    EXPECT_EQ(read_file(project_ / "made.txt"), "before");
    EXPECT_EQ(read_file(project_ / "pelliwarp.toml"), "fps = 24\nprologue = \"prologue.py\"\n");
    EXPECT_FALSE(std::filesystem::exists(project_ / "d"));
}

TEST_F(Service, JsonBodiesNeedAJsonTypeThenJsonThenTheirShape) {
    struct Case {
        std::string content_type;
        std::string body;
        unsigned status;
        std::string answer_start;
    };
    const std::vector<Case> cases = {
        {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
        {"application/json", "not json", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"dir": "", "name": "x"} garbage)", 400,
         "Failed to parse the request body as JSON: "},
        {"application/json", R"({"dir": 1, "name": "x"})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"application/json", R"({"dir": ""})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name`"},
        {"text/plain", R"({"dir": "", "name": "x"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", R"({"dir": "", "name": "x"})", 415, "Expected request with"},
        {"text/json", R"({"dir": "", "name": "x"})", 415, "Expected request with"},
        {"Application/JSON", R"({"dir": "", "name": "a"})", 204, ""},
        {"application/vnd.api+json", R"({"dir": "", "name": "b"})", 204, ""},
        {"application/json; charset=utf-8", R"({"dir": "", "name": "c"})", 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type + " " + c.body);
        const Answer answer = request(http::verb::post, with_token("/new-file"), c.body, c.content_type);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body.starts_with(c.answer_start)) << answer.body;
    }
    for (const char* name : {"a", "b", "c"})
        EXPECT_TRUE(std::filesystem::exists(project_ / name)) << name;
}

TEST_F(Service, WebSocketFramesOver16MiBEndTheConnection) {
    use_fake_builder();
    write_file(project_ / "scenes/quick.sh", writes(document("quick")));
    struct Case {
        std::size_t size;
        bool stays;
    };
    for (const Case c : {Case{16 * 1024 * 1024, true}, Case{16 * 1024 * 1024 + 1, false}}) {
        SCOPED_TRACE(c.size);
        auto ws = open_socket();
        EXPECT_EQ(next(ws), R"({"type":"config","fps":24})");
        ws.auto_fragment(false);
        ws.binary(true);
        beast::error_code error;
        ws.write(asio::buffer(std::string(c.size, 'x')), error);
        if (c.stays) {
            ASSERT_FALSE(error) << error.message();
            ws.binary(false);
            const auto messages = build_messages(ws, "scenes/quick.sh");
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back(), R"({"type":"done","exit_code":0})");
        } else {
            beast::flat_buffer buffer;
            beast::error_code read_error;
            ws.read(buffer, read_error);
            EXPECT_TRUE(read_error) << beast::buffers_to_string(buffer.data());
        }
    }
}

TEST_F(Service, SlowAndIdleClientsAreCutOff) {
    launch({.request_timeout = std::chrono::milliseconds(1500),
            .write_timeout = std::chrono::seconds(10),
            .idle_timeout = std::chrono::milliseconds(1500)});
    // One header byte now and then: the header must be complete within the request time limit.
    tcp::socket slow = connect();
    asio::write(slow, asio::buffer(with_token("GET /ls") + " HTTP/1.1\r\n"));
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        boost::system::error_code ignored;
        asio::write(slow, asio::buffer(std::string("X")), ignored);
        closed = closed_by_peer(slow, 250);
    }
    EXPECT_TRUE(closed);

    // A kept-alive connection that sends nothing more is closed after the idle time.
    tcp::socket idle = connect();
    http::request<http::string_body> req{http::verb::get, with_token("/ls"), 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(idle, req);
    const auto res = read_answer(idle);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.keep_alive());
    EXPECT_TRUE(closed_by_peer(idle, 10'000));
}

// Connections that have not shown the token are capped, and room beyond them is kept for requests that
// carry it: a client there without the token, or beyond both caps, is answered 503 at once rather than
// left waiting, and connections that send nothing are closed after a short while.
TEST_F(Service, OpenConnectionsAreCappedWithRoomForTheToken) {
    launch({.first_byte_timeout = std::chrono::seconds(4), .max_connections = 4, .token_reserve = 1});
    const std::string with_the_token = with_token("GET /ls") + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const auto ask = [&](const std::string& request, tcp::socket& socket) {
        asio::write(socket, asio::buffer(request));
        beast::error_code error;
        const auto res = read_answer(socket, error);
        return error ? 0u : res.result_int();
    };
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(connect());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        // In the room kept for the token, a request without it is refused.
        tcp::socket guest = connect();
        EXPECT_EQ(ask("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", guest), 503u);
    }
    // With the token it is served (once the refused connection has gone), and the connection stays.
    tcp::socket trusted = connect();
    ASSERT_TRUE(eventually([&] {
        trusted = connect();
        return ask(with_the_token, trusted) == 200u;
    }));
    // Beyond both caps: 503 before the client has sent anything.
    tcp::socket over = connect();
    beast::error_code error;
    const auto res = read_answer(over, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(res.result_int(), 503);
    // The trusted connection goes on; the idle ones are closed after their first-byte deadline.
    EXPECT_EQ(ask(with_the_token, trusted), 200u);
    for (auto& socket : idle)
        EXPECT_TRUE(closed_by_peer(socket, 10'000));
}

TEST_F(Service, MalformedRequestsAreAnsweredThenClosed) {
    struct Case {
        std::string name;
        std::string head;
        unsigned status;
    };
    const std::string ls = with_token("/ls");
    const std::vector<Case> cases = {
        {"bad request line", "GARBAGE\r\n\r\n", 400},
        {"bad version", "GET " + ls + " HTTP/9\r\n\r\n", 400},
        {"bad length", "PUT /file HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        {"two lengths", "PUT /file HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"length and chunked",
         "PUT /file HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"bad chunk",
         "PUT " + with_token("/file?path=x") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"oversized header", "GET " + ls + " HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::socket socket = connect();
        boost::system::error_code ignored;
        asio::write(socket, asio::buffer(c.head), ignored);
        beast::error_code error;
        const auto res = read_answer(socket, error);
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_FALSE(res.keep_alive());
        EXPECT_TRUE(closed_by_peer(socket, 10'000));
    }
}

TEST_F(Service, SmallerFaults) {
    use_fake_builder();
    write_file(project_ / "scenes/doc.sh", writes(document("doc")));
    // A builder that leaves a directory where its document should be: no document, so no tree and no error.
    write_file(project_ / "scenes/dir.sh", "rm -f \"$out\"\nmkdir \"$out\"\n");
    auto ws = open_socket();
    EXPECT_EQ(build_messages(ws, "scenes/dir.sh"),
              std::vector<std::string>{R"({"type":"done","exit_code":0})"});
    ASSERT_EQ(build_messages(ws, "scenes/doc.sh").size(), 2u);

    // Path parameters are percent-decoded like the rest of the path.
    EXPECT_EQ(get("/frame/%31").status, 200u);
    EXPECT_EQ(get("/tree/%31").body, get("/tree/1").body);
    EXPECT_TRUE(get("/frame/%00").body.starts_with("Invalid URL"));

    // A range as long as a frame number allows renders in bounded batches until it is cancelled.
    auto frames = std::async(std::launch::async, [this] {
        tcp::socket socket = connect();
        timeval timeout{60, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        http::request<http::string_body> req{http::verb::get, with_token("/frames?from=0&to=4294967295"), 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        beast::error_code error;
        http::read(socket, buffer, parser, error);
        EXPECT_FALSE(error) << error.message();
        return Answer{static_cast<unsigned>(parser.get().result_int()), parser.get().body(), ""};
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(request(http::verb::post, with_token("/cancel-frames")).status, 204u);
    const Answer answer = frames.get();
    EXPECT_EQ(answer.status, 200u);
    // The frames rendered before the cancel, from the first on (none on a machine too busy to start).
    EXPECT_TRUE(answer.body == "[]" || answer.body.starts_with(R"([{"n":0,"png":")"))
        << answer.body.substr(0, 100);
}

} // namespace

namespace {

// CPU time (user and system) the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // utime and stime are fields 14 and 15; the stream starts at field 3.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// With 64 descriptors and 80 clients that never finish their header, accepting fails for want of
// descriptors: the service pauses instead of spinning, and serves again once the clients are gone.
TEST(ServiceProcessLimits, OutOfDescriptorsTheServicePausesThenRecovers) {
    const test_common::TempDir dir("descriptors");
    const std::filesystem::path& scratch = dir.path();
    std::filesystem::create_directory(scratch / "project");
    write_file(scratch / "project/pelliwarp.toml", "fps = 24\n");
    {
        service_process::ServiceProcess service(scratch / "project", "ulimit -n 64", "tok", scratch / "log");
        asio::io_context io;
        std::vector<tcp::socket> clients;
        for (int i = 0; i < 80; ++i) {
            clients.push_back(connect_to(io, service.port()));
            asio::write(clients.back(), asio::buffer(std::string("GET /ls?token=tok HTTP/1.1\r\n")));
        }
        const double before = cpu_seconds(service.pid());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // A spinning accept loop would use about a core; the pauses leave it close to nothing.
        EXPECT_LT(cpu_seconds(service.pid()) - before, 1.0);
        clients.clear();
        bool served = false;
        for (int attempt = 0; attempt < 20 && !served; ++attempt) {
            tcp::socket socket = connect_to(io, service.port());
            asio::write(socket,
                        asio::buffer(std::string("GET /ls?token=tok HTTP/1.1\r\nHost: localhost\r\n\r\n")));
            beast::error_code error;
            const auto res = read_answer(socket, error);
            served = !error && res.result_int() == 200;
        }
        EXPECT_TRUE(served) << service.log_text();
    }
}

} // namespace
