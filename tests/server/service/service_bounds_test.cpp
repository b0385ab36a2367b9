// The editor service against builders and clients that ask for too much: long output lines, builders whose
// helpers hold the pipes, frame ranges whose clients leave, pictures over the size limit, file answers
// nobody reads, and the smaller protocol faults. Through the running service on loopback.

#include "service_fixture.hpp"
#include "service_process.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "server/jobs/process.hpp"
#include "server/render/picture_limit.hpp"
#include "server/service/budget.hpp"
#include "support/memory_budget.hpp"

namespace {

using namespace service_test;
using service_process::eventually;
using service_process::process_alive;

// A field of /proc/{pid}/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":"))
            return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

pid_t read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// One request written on a connection of its own, left unread: the answer waits on the service's side.
tcp::socket send_only(asio::io_context& io, std::uint16_t port, const std::string& target) {
    tcp::socket socket = connect_to(io, port);
    http::request<http::string_body> req{http::verb::get, with_token(target), 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    return socket;
}

// A builder prints lines far over the limit: each reaches the editor cut and marked, the rest of the
// output still arrives, and the build ends with its tree.
TEST_F(Service, LongBuilderLinesAreCutAndTheBuildGoesOn) {
    use_fake_builder();
    write_file(project_ / "scenes/long.sh", "head -c 3000000 /dev/zero | tr '\\0' x\necho\n"
                                            "head -c 200000 /dev/zero | tr '\\0' y >&2\n"
                                            "echo after\n" +
                                                writes(document("long")));
    auto ws = open_socket();
    const auto messages = build_messages(ws, "scenes/long.sh");
    const std::size_t max = server::jobs::max_line_bytes;
    ASSERT_EQ(messages.size(), 5u);
    const std::vector<std::string> expected = {R"({"type":"output","text":")" + std::string(max, 'x') +
                                                   server::jobs::cut_marker(3000000 - max) + R"("})",
                                               R"({"type":"error","text":")" + std::string(max, 'y') +
                                                   server::jobs::cut_marker(200000 - max) + R"("})",
                                               R"({"type":"output","text":"after"})"};
    // Standard output and error are two streams: their lines interleave in any order.
    EXPECT_TRUE(std::is_permutation(messages.begin(), messages.begin() + 3, expected.begin()));
    EXPECT_TRUE(messages[3].starts_with(R"({"type":"tree")"));
    EXPECT_EQ(messages[4], R"({"type":"done","exit_code":0})");
}

// A builder starts helpers that inherit its pipes and outlive it: the build ends with the builder; helpers
// in its group are killed, one that left the group only loses the pipes after the grace period. A stop
// of the editor's build kills the whole group at once.
TEST_F(Service, BuildsEndWithTheirBuilderNotItsHelpers) {
    use_fake_builder();
    write_file(project_ / "scenes/helper.sh",
               "sleep 300 &\necho $! > helper.pid\n" + writes(document("helper")) + "exit 0\n");
    write_file(project_ / "scenes/escaped.sh",
               // The helper has left the group once it has written its id.
               "setsid sh -c 'echo $$ > escaped.pid; exec sleep 300' &\n"
               "while [ ! -s escaped.pid ]; do sleep 0.05; done\n" +
                   writes(document("escaped")) + "exit 0\n");
    write_file(project_ / "scenes/hang.sh", "sleep 300 &\necho $! > hang.pid\nexec sleep 300\n");
    auto ws = open_socket();
    struct Case {
        std::string script;
        std::string pid_file;
        bool helper_killed;
    };
    const Case cases[] = {{"scenes/helper.sh", "helper.pid", true},
                          {"scenes/escaped.sh", "escaped.pid", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The client's 10 s read limit is far below the helper's 300 s.
        const auto messages = build_messages(ws, c.script);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_TRUE(messages[0].starts_with(R"({"type":"tree")"));
        EXPECT_EQ(messages[1], R"({"type":"done","exit_code":0})");
        const pid_t helper = read_pid(project_ / c.pid_file);
        ASSERT_GT(helper, 0);
        if (c.helper_killed) {
            EXPECT_TRUE(eventually([&] { return !process_alive(helper); }));
        } else {
            EXPECT_TRUE(process_alive(helper));
            ::kill(helper, SIGKILL);
        }
    }

    // A stop that comes once the builder has exited (while a helper that left its group holds the pipes)
    // keeps the build.
    write_file(project_ / "scenes/late.sh",
               "echo $$ > late.pid\nsetsid sh -c 'echo $$ > late-helper.pid; exec sleep 300' &\n"
               "while [ ! -s late-helper.pid ]; do sleep 0.05; done\n" +
                   writes(document("late")) + "exit 0\n");
    ws.write(asio::buffer(std::string(R"({"type": "run", "path": "scenes/late.sh"})")));
    ASSERT_TRUE(eventually([&] { return read_pid(project_ / "late-helper.pid") > 0; }));
    const pid_t builder = read_pid(project_ / "late.pid");
    ASSERT_TRUE(eventually([&] {
        return !process_alive(builder) && !std::filesystem::exists("/proc/" + std::to_string(builder));
    }));
    ws.write(asio::buffer(std::string(R"({"type": "terminate"})")));
    const auto late = until(ws, R"({"type":"done")");
    ASSERT_EQ(late.size(), 2u);
    EXPECT_TRUE(late[0].starts_with(R"({"type":"tree")"));
    EXPECT_EQ(late[1], R"({"type":"done","exit_code":0})");
    ::kill(read_pid(project_ / "late-helper.pid"), SIGKILL);

    ws.write(asio::buffer(std::string(R"({"type": "run", "path": "scenes/hang.sh"})")));
    ASSERT_TRUE(eventually([&] { return read_pid(project_ / "hang.pid") > 0; }));
    const pid_t helper = read_pid(project_ / "hang.pid");
    ws.write(asio::buffer(std::string(R"({"type": "terminate"})")));
    EXPECT_EQ(until(ws, R"({"type":"done")").back(), R"({"type":"done","exit_code":null})");
    EXPECT_TRUE(eventually([&] { return !process_alive(helper); }));
}

// Exports: a failed builder's error text is its last 64 KiB, however much it wrote; a PDF export reports
// its own file once, never its vanished temporary file; a builder's helpers do not hold an export up.
TEST_F(Service, ExportsReportBoundedErrorsAndOnlyTheirFile) {
    use_fake_builder();
    write_file(project_ / "scenes/noisy.sh",
               "head -c 4000000 /dev/zero | tr '\\0' e >&2\necho TAIL >&2\nexit 1\n");
    write_file(project_ / "scenes/doc.sh",
               "sleep 300 &\necho $! > export-helper.pid\n" + writes(document("doc")) + "exit 0\n");
    write_file(project_ / "noisy.pwsq", R"({"scene_files": ["scenes/noisy.sh"]})");
    write_file(project_ / "doc.pwsq", R"({"scene_files": ["scenes/doc.sh"]})");
    const auto post = [&](const std::string& route, const std::string& seq) {
        return request(http::verb::post, with_token(route),
                       R"({"seq_path": ")" + seq +
                           R"(", "filename": "out", "fps": 1, "frame_selection": "all_frames"})",
                       "application/json");
    };
    const Answer failed = post("/export-player", "noisy.pwsq");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_LT(failed.body.size(), 70'000u);
    EXPECT_NE(failed.body.find("eeeeTAIL\""), std::string::npos)
        << failed.body.substr(failed.body.size() - 100);

    auto ws = open_socket();
    const Answer written = post("/export-pdf", "doc.pwsq");
    ASSERT_EQ(written.status, 200u) << written.body;
    EXPECT_TRUE(eventually([&] { return !process_alive(read_pid(project_ / "export-helper.pid")); }));
    // A file written after the export: every change before it has been reported by the time it is.
    write_file(project_ / "marker.txt", "m");
    std::vector<std::string> changes;
    while (changes.empty() || changes.back() != R"({"type":"file_changed","path":"marker.txt"})") {
        changes.push_back(next(ws));
        ASSERT_FALSE(changes.back().empty());
    }
    for (const auto& change : changes)
        EXPECT_EQ(change.find(R"("path":"exports/.)"), std::string::npos) << change;
}

// Ranges as long as frame numbers allow, from clients that leave: the batches end, so the render pool
// serves again; a build's result never waits behind batches; a stopping service ends those still running.
TEST_F(Service, FrameRangesEndWithTheirClientAndTheService) {
    use_fake_builder();
    write_file(project_ / "scenes/doc.sh", writes(document("doc")));
    auto ws = open_socket();
    ASSERT_EQ(build_messages(ws, "scenes/doc.sh").size(), 2u);

    // As many ranges as the render pool has threads, and more.
    std::vector<tcp::socket> ranges;
    for (int i = 0; i < 10; ++i)
        ranges.push_back(send_only(io_, service_->bound_port(),
                                   i % 2 ? "/frames?from=0&to=4294967295" : "/trees?from=0&to=4294967295"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The build's tree is read off the render pool.
    const auto rebuilt = build_messages(ws, "scenes/doc.sh");
    ASSERT_EQ(rebuilt.size(), 2u);
    EXPECT_EQ(rebuilt[1], R"({"type":"done","exit_code":0})");

    for (int i = 0; i < 6; ++i)
        ranges[i].close();
    EXPECT_EQ(get("/frame/0").status, 200u);
    EXPECT_EQ(get("/tree/0").status, 200u);

    // The rest are still running: the service stops all the same.
    auto stopped = std::async(std::launch::async, [this] {
        service_.reset();
        runtime_.reset();
    });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// A picture over the pixel limit is refused before it is drawn, with the limit named; exports check their
// target resolution before they start.
TEST_F(Service, PicturesOverThePixelLimitAreRefused) {
    use_fake_builder();
    write_file(project_ / "scenes/doc.sh", writes(document("doc")));
    auto ws = open_socket();
    ASSERT_EQ(build_messages(ws, "scenes/doc.sh").size(), 2u);
    const std::string limit = std::to_string(server::render::max_picture_pixels);
    struct Case {
        std::string target;
        unsigned status;
        std::string body; // the start of the answer
    };
    // The scene is 40x30.
    const Case cases[] = {
        {"/frame/0?scale=1", 200, "\x89PNG"},
        {"/frame/0?scale=200", 400, "picture of 8000x6000 pixels is over the limit of " + limit + " pixels"},
        // Scales are taken up to 256.
        {"/frame/0?scale=1e30", 400, "picture of 10240x7680 pixels is over the limit"},
        {"/frames?from=0&to=1&scale=256", 400, "picture of 10240x7680 pixels is over the limit"},
        {"/frames?from=0&to=1&scale=2", 200, R"([{"n":0,"png":")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Answer answer = get(c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body.substr(0, 200);
    }
    // A picture the process's memory budget cannot hold is refused with the budget's own words.
    const std::uint64_t budget = support::memory_budget_limit();
    support::set_memory_budget_limit(1 << 20);
    const Answer no_room = get("/frame/0?scale=20");
    support::set_memory_budget_limit(budget);
    EXPECT_EQ(no_room.status, 503u);
    EXPECT_EQ(no_room.body, "out of memory: the frame needs more than the memory budget of 1 MiB");
    for (const std::string route : {"/export-video", "/export-seq-video"}) {
        const Answer refused =
            request(http::verb::post, with_token(route),
                    R"({"filename": "big", "seq_path": "x.pwsq", "width": 16000, "height": 9000})",
                    "application/json");
        EXPECT_EQ(refused.status, 422u) << route;
        EXPECT_EQ(refused.body, "picture of 16000x9000 pixels is over the limit of " + limit + " pixels");
    }
}

// File answers that clients do not read hold no more than the budget: a file that does not fit beside
// them is refused until they are gone.
TEST_F(Service, FileAnswersNobodyReadsAreBoundedTogether) {
    const std::uint64_t size = 300ull << 20;
    { std::ofstream big(project_ / "big.txt"); }
    std::filesystem::resize_file(project_ / "big.txt", size); // NUL bytes: valid text, no disk used
    write_file(project_ / "small.txt", "small");
    tcp::socket unread = send_only(io_, service_->bound_port(), "/file?path=big.txt");
    // Reading and checking 300 MiB takes a while on a busy machine under the sanitizers: a guard against a
    // hang, not a measure of speed.
    const auto guard = std::chrono::seconds(180);
    ASSERT_TRUE(eventually([&] { return service_->state().client_budget->held() == size; }, guard));
    const Answer refused = get("/file?path=big.txt");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "too many files are being sent at once; try again later");
    EXPECT_EQ(get("/file?path=small.txt").body, "small");
    unread.close();
    EXPECT_TRUE(eventually([&] { return service_->state().client_budget->held() == 0; }, guard));
}

TEST_F(Service, SmallerProtocolAndNameFaults) {
    // A file whose name is as long as names may be is saved whole.
    const std::string long_name(250, 'n');
    write_file(project_ / long_name, "old");
    EXPECT_EQ(request(http::verb::put, with_token("/file?path=" + long_name), "new").status, 204u);
    EXPECT_EQ(read_file(project_ / long_name), "new");

    // Export names that are empty or hidden once trimmed are refused.
    for (const std::string name : {".", " .pdf", " "}) {
        const Answer answer =
            request(http::verb::post, with_token("/export-pdf"),
                    R"({"seq_path": "x.pwsq", "fps": 1, "frame_selection": "all_frames", "filename": ")" +
                        name + R"("})",
                    "application/json");
        EXPECT_EQ(answer.status, 400u) << name;
        EXPECT_NE(answer.body.find("Invalid filename"), std::string::npos) << answer.body;
    }

    struct Case {
        std::string name;
        std::string request; // without the token, which follows the target
        std::string status_line;
        std::string header; // a header line the answer must hold, if any
    };
    const auto target = [](std::string path) { return with_token(std::move(path)); };
    const Case cases[] = {
        {"HEAD on a GET route", "HEAD " + target("/ls") + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "HTTP/1.1 405", "Allow: GET\r\n"},
        {"OPTIONS on a route of two methods",
         "OPTIONS " + target("/file") + " HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405",
         "Allow: GET, PUT\r\n"},
        {"a coding other than chunked",
         "PUT " + target("/file?path=z.txt") +
             " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 501", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::socket socket = connect();
        asio::write(socket, asio::buffer(c.request));
        std::string answer;
        beast::error_code error;
        char chunk[4096];
        while (answer.find("\r\n\r\n") == std::string::npos) {
            const std::size_t n = socket.read_some(asio::buffer(chunk), error);
            if (error)
                break;
            answer.append(chunk, n);
        }
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        EXPECT_NE(answer.find(c.header), std::string::npos) << answer;
    }
    EXPECT_FALSE(std::filesystem::exists(project_ / "z.txt"));

    // A client that waits for word before its body gets it, then sends the body.
    tcp::socket socket = connect();
    asio::write(
        socket,
        asio::buffer("PUT " + target("/file?path=e.txt") +
                     " HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    char head[64];
    const std::size_t got = socket.read_some(asio::buffer(head));
    EXPECT_TRUE(std::string(head, got).starts_with("HTTP/1.1 100 Continue\r\n")) << std::string(head, got);
    asio::write(socket, asio::buffer(std::string("body")));
    const auto saved = read_answer(socket);
    EXPECT_EQ(saved.result_int(), 204u);
    EXPECT_EQ(read_file(project_ / "e.txt"), "body");
}

} // namespace

namespace {

// The service as its own process: a builder's line of 256 MiB costs the service almost nothing, the editor
// gets its output, tree and "done", and SIGTERM then ends it with nothing left running.
TEST(ServiceProcessBounds, AHugeBuilderLineCostsLittleAndTheServiceStops) {
    const test_common::TempDir dir("huge-line");
    const std::filesystem::path& scratch = dir.path();
    const std::string path = fake_builder_project(scratch);
    const std::filesystem::path project = scratch / "project";
    write_file(project / "scenes/huge.sh", "sleep 300 &\necho $! > helper.pid\n"
                                           "head -c 268435456 /dev/zero | tr '\\0' x\n" +
                                               writes(document("huge")));
    service_process::ServiceProcess service(project, path, "tok", scratch / "log");
    const std::uint64_t before = status_kib(service.pid(), "VmRSS");
    {
        asio::io_context io;
        auto ws = open_websocket(io, service.port(), "/ws?token=tok");
        set_read_timeout(ws.next_layer(), std::chrono::seconds(120));
        const auto messages = build_messages(ws, "scenes/huge.sh");
        ASSERT_EQ(messages.size(), 3u) << service.log_text();
        EXPECT_TRUE(messages[0].ends_with(
            server::jobs::cut_marker((256u << 20) - server::jobs::max_line_bytes) + R"("})"));
        EXPECT_TRUE(messages[1].starts_with(R"({"type":"tree")"));
        EXPECT_EQ(messages[2], R"({"type":"done","exit_code":0})");
    }
    // The line passed through 64 KiB at a time: far below its own size (allowing for a sanitizer's
    // bookkeeping).
    EXPECT_LT(status_kib(service.pid(), "VmHWM") - before, 128u * 1024) << before;
    const pid_t helper = read_pid(project / "helper.pid");
    EXPECT_GT(helper, 0);
    const auto status = service.stop(SIGTERM);
    EXPECT_EQ(status.signal, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !process_alive(helper); }));
}

} // namespace
