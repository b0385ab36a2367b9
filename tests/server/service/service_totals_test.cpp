// The editor service bounds totals, not only each request: what every client holds together stays within
// the client budget (messages being received, answers nobody reads), a range's answer within its cap,
// a build's document within the memory budget; builds and exports end with their clients; a stopping
// service ends whatever its clients did. Through the running service on loopback, at small sizes.

#include "service_fixture.hpp"
#include "service_process.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "common/captured_log.hpp"
#include "common/evaluation_graphs.hpp"
#include "common/image_fixtures.hpp"
#include "server/service/budget.hpp"
#include "support/memory_budget.hpp"

namespace {

using namespace service_test;
using service_process::eventually;
using service_process::process_alive;
using service_process::read_pids;

constexpr std::uint64_t mib = 1024 * 1024;

// A connection that takes almost nothing: its request's answer waits on the service's side.
tcp::socket unread(asio::io_context& io, std::uint16_t port, const std::string& target) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    return socket;
}

// A 500x500 PNG of random pixels: a frame showing it cannot be compressed (about 1 MiB in Base64).
std::string noise_png() {
    std::mt19937 random(11);
    test_common::PngSpec spec{500, 500, 8, PNG_COLOR_TYPE_RGB, {}};
    spec.data.resize(500 * 500 * 3);
    for (auto& byte : spec.data)
        byte = static_cast<std::uint8_t>(random());
    return test_common::make_png(spec);
}

// A scene of `rects` rectangles at the given size, showing `image` (when given) over all of it.
std::string scene_document(int rects, int side = 40, const std::string& image = "") {
    std::string nodes, children;
    for (int i = 0; i < rects; ++i) {
        nodes += fmt::format(R"({}{{"kind": "rect", "x": {}, "y": 1, "w": 3, "h": 4, "fill": "red"}})",
                             i ? ", " : "", i % side);
        children += fmt::format("{}{}", i ? ", " : "", i);
    }
    if (!image.empty()) {
        nodes += fmt::format(R"({}{{"kind": "image", "file": "{}", "x": 0, "y": 0, "w": {}, "h": {}}})",
                             rects ? ", " : "", image, side, side);
        children += fmt::format("{}{}", rects ? ", " : "", rects);
    }
    return fmt::format(R"({{"scenes": [{{"name": "s", "width": {}, "height": {}, "background": "white",)"
                       R"( "frames": 20, "nodes": [{}], "children": [{}]}}]}})",
                       side, side, nodes, children);
}

class ServiceTotals : public Service {
protected:
    // Builds `doc` as the service's animation.
    void build(const std::string& doc) {
        use_fake_builder();
        write_file(project_ / "scenes/doc.sh", writes(doc));
        auto ws = open_socket();
        const auto messages = build_messages(ws, "scenes/doc.sh");
        ASSERT_EQ(messages.size(), 2u) << (messages.empty() ? "" : messages[0].substr(0, 300));
        ASSERT_EQ(messages[1], R"({"type":"done","exit_code":0})");
    }

    std::uint64_t held() const { return service_->state().client_budget->held(); }
};

// Messages being received count together: clients that each send part of a large message and never the
// rest are refused once their total reaches the budget, with a close that says why; the others go on.
TEST_F(ServiceTotals, WebSocketMessagesBeingReceivedShareTheBudget) {
    launch({.client_budget = 6 * mib});
    const std::string fragment(256 * 1024, 'x');
    const auto send_part = [&](websocket::stream<tcp::socket>& ws, int fragments) {
        EXPECT_EQ(next(ws), R"({"type":"config","fps":24})");
        ws.auto_fragment(false);
        beast::error_code error;
        for (int i = 0; i < fragments && !error; ++i)
            ws.write_some(false, asio::buffer(fragment), error);
    };
    // Two clients hold 1.25 MiB each, charged as the room their messages grow into (at most twice that).
    auto first = open_socket();
    auto second = open_socket();
    send_part(first, 5);
    send_part(second, 5);
    ASSERT_TRUE(eventually([&] { return held() >= 2 * 5 * fragment.size(); })) << held();
    // A third that would take the total past 6 MiB (4 MiB beside at least 2.5) is refused.
    auto third = open_socket();
    send_part(third, 16);
    beast::flat_buffer buffer;
    beast::error_code error;
    third.read(buffer, error);
    EXPECT_EQ(error, websocket::error::closed) << error.message();
    EXPECT_EQ(third.reason().code, websocket::close_code::try_again_later);
    EXPECT_EQ(std::string_view(third.reason().reason.data(), third.reason().reason.size()),
              server::service::budget_refusal);
    EXPECT_LE(held(), 6 * mib);

    // The first two are still served: a finished message gives its room back.
    for (auto* ws : {&first, &second})
        ws->write_some(true, asio::buffer(std::string("x")));
    EXPECT_TRUE(eventually([&] { return held() == 0; })) << held();
    use_fake_builder();
    write_file(project_ / "scenes/doc.sh", writes(document("after")));
    const auto messages = build_messages(first, "scenes/doc.sh");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), R"({"type":"done","exit_code":0})");
}

// Answers nobody reads hold no more than the budget together: one that does not fit beside them is
// refused with 503 until they are gone. Static files are sent as they are read and hold nothing.
TEST_F(ServiceTotals, AnswersNobodyReadsHoldNoMoreThanTheBudget) {
    const test_common::TempDir dist("dist");
    write_file(dist.path() / "index.html", "<html></html>");
    write_file(dist.path() / "big.js", std::string(16 * mib, 'j'));
    ::setenv("PELLIWARP_WEB_DIST", dist.path().c_str(), 1);
    launch({.write_timeout = std::chrono::seconds(120), .client_budget = 24 * mib});
    ::unsetenv("PELLIWARP_WEB_DIST");
    write_file(project_ / "noise.png", noise_png());
    write_file(project_ / "big.txt", std::string(10 * mib, 'a'));
    build(scene_document(5000, 500, "noise.png"));

    // Static files: as many unread answers as clients, and nothing held.
    {
        std::vector<tcp::socket> statics;
        for (int i = 0; i < 8; ++i)
            statics.push_back(unread(io_, service_->bound_port(), "/big.js"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(held(), 0u);
        EXPECT_EQ(get("/ls").status, 200u);
    }

    // Ranges of about 10 MiB: two fit in the budget, a third does not.
    const auto range = [&](const std::string& route) {
        const std::size_t one = get(route + "?from=0&to=0").body.size();
        return route + "?from=0&to=" + std::to_string(10 * mib / one - 1);
    };
    struct Case {
        std::string target;
        std::string refusal;
    };
    const std::string budget(server::service::budget_refusal);
    const Case cases[] = {
        {"/file?path=big.txt", "too many files are being sent at once; try again later"},
        {range("/frames"), budget},
        {range("/trees"), budget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::vector<tcp::socket> waiting;
        for (int i = 0; i < 2; ++i)
            waiting.push_back(unread(io_, service_->bound_port(), with_token(c.target)));
        ASSERT_TRUE(eventually([&] { return held() > 18 * mib; })) << held();
        const Answer refused = get(c.target);
        EXPECT_EQ(refused.status, 503u);
        EXPECT_EQ(refused.body, c.refusal);
        EXPECT_LE(held(), 24 * mib);
        waiting.clear();
        ASSERT_TRUE(eventually([&] { return held() == 0; })) << held();
        EXPECT_EQ(get(c.target).status, 200u);
    }
}

// The range cap holds within a batch of frames rendered together: the answer never passes it, and the
// frames it holds are the first ones, in order.
TEST_F(ServiceTotals, RangeAnswersStayWithinTheirCap) {
    launch({.range_answer_bytes = 3 * mib});
    write_file(project_ / "noise.png", noise_png());
    build(scene_document(5000, 500, "noise.png"));
    struct Case {
        std::string target;
        std::string key; // where each frame starts
    };
    const Case cases[] = {{"/frames?from=0&to=17", R"({"n":)"}, {"/trees?from=0&to=17", R"({"n":)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Answer answer = get(c.target);
        ASSERT_EQ(answer.status, 200u);
        EXPECT_LE(answer.body.size(), 3 * mib);
        ASSERT_TRUE(answer.body.starts_with("[" + c.key + "0,"))
            << answer.body.substr(0, 40) << " " << answer.body.size();
        EXPECT_TRUE(answer.body.ends_with("}]"));
        // Frames 0, 1, … with none left out before the last one given.
        std::size_t frames = 0;
        for (std::size_t at = answer.body.find(c.key); at != std::string::npos;
             at = answer.body.find(c.key, at + 1)) {
            EXPECT_EQ(answer.body.substr(at + c.key.size(), std::to_string(frames).size() + 1),
                      std::to_string(frames) + ",");
            ++frames;
        }
        EXPECT_GE(frames, 1u);
        EXPECT_LT(frames, 18u);
    }
}

// A build's document: one that is not written (or not readable UTF-8) is no error; one the builder emptied,
// one that is not an animation, one that reading would take more than the memory budget, or one whose
// "tree" the client budget cannot hold ends with an error and "done" (never silently).
TEST_F(ServiceTotals, BuildDocumentsAreChargedAndAlwaysReported) {
    launch({.client_budget = 2 * mib});
    use_fake_builder();
    std::string notes;
    for (int i = 0; i < 40'000; ++i)
        notes += fmt::format(R"({}[{}, 0, "a note of some length, written out"])", i ? ", " : "", i % 20);
    const std::string noted = R"({"scenes": [{"name": "n", "width": 40, "height": 30, "background": "white",)"
                              R"( "frames": 20, "notes": [)" +
                              notes + R"(]}]})";
    std::string numbers;
    for (int i = 0; i < 200'000; ++i)
        numbers += i ? ",0" : "0";
    const std::string numerous =
        R"({"scenes": [{"name": "n", "width": 40, "height": 30, "background": "white",)"
        R"( "frames": 2, "nodes": [{"kind": "rect", "info": [)" +
        numbers + R"(]}], "children": [0]}]})";
    struct Case {
        std::string name;
        std::string script;
        std::uint64_t memory_budget;     // 0: as it is
        std::vector<std::string> starts; // of the messages before "done"
    };
    const Case cases[] = {
        {"written", writes(document("w")), 0, {R"({"type":"tree")"}},
        {"not written", "true\n", 0, {}},
        {"emptied",
         ": > \"$out\"\n",
         0,
         {R"({"type":"error","text":"failed to parse animation: EOF while parsing)"}},
        {"replaced by an empty file",
         "rm \"$out\"; : > \"$out\"\n",
         0,
         {R"({"type":"error","text":"failed to parse animation: EOF while parsing)"}},
        {"removed", "rm \"$out\"\n", 0, {}},
        {"not UTF-8", "printf '\\377\\376' > \"$out\"\n", 0, {}},
        {"not an animation",
         "echo '{\"scenes\": 3}' > \"$out\"\n",
         0,
         {R"({"type":"error","text":"failed to parse animation: )"}},
        {"more than the memory budget",
         writes(numerous),
         16 * mib,
         {R"({"type":"error","text":"failed to parse animation: out of memory: the document needs more than the memory budget of 16 MiB"})"}},
        {"a tree larger than the client budget",
         writes(noted),
         0,
         {R"({"type":"error","text":"failed to parse animation: its \"tree\" message is more than the service can hold now)"}},
    };
    auto ws = open_socket();
    const std::uint64_t memory_budget = support::memory_budget_limit();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(project_ / "scenes/case.sh", c.script);
        if (c.memory_budget)
            support::set_memory_budget_limit(c.memory_budget);
        std::string log;
        std::vector<std::string> messages;
        {
            const test_common::CapturedLog capture(log, "warn");
            messages = build_messages(ws, "scenes/case.sh");
        }
        support::set_memory_budget_limit(memory_budget);
        // Its warning comes before "done": a document not read is told apart from one that failed.
        const bool failed = !c.starts.empty() && c.starts[0].starts_with(R"({"type":"error")");
        EXPECT_EQ(log.find("failed to read tree file") != std::string::npos, c.starts.empty()) << log;
        EXPECT_EQ(log.find("failed to parse animation") != std::string::npos, failed) << log;
        ASSERT_EQ(messages.size(), c.starts.size() + 1);
        for (std::size_t i = 0; i < c.starts.size(); ++i)
            EXPECT_TRUE(messages[i].starts_with(c.starts[i])) << messages[i].substr(0, 300);
        EXPECT_EQ(messages.back(), R"({"type":"done","exit_code":0})");
    }
    EXPECT_TRUE(eventually([&] { return held() == 0; })) << held();
}

// Every wait of a build ends when its connection goes: a client that reads nothing while its builds flood
// their output, asks for more builds and leaves takes its builds with it, and the service then stops at
// once.
TEST_F(ServiceTotals, BuildsEndWithAClientThatReadsNothing) {
    use_fake_builder();
    write_file(project_ / "scenes/flood.sh", "echo $$ >> flood.pids\nexec yes flood\n");
    const auto flood_pids = [&] { return read_pids(project_ / "flood.pids"); };
    const std::string run = R"({"type": "run", "path": "scenes/flood.sh"})";
    struct Case {
        std::string name;
        int runs;
    };
    for (const Case& c : {Case{"run again, then leave", 2}, Case{"a flood of runs, then leave", 300}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(project_ / "flood.pids");
        {
            auto ws = open_socket();
            ws.write(asio::buffer(run));
            ASSERT_TRUE(eventually([&] { return !flood_pids().empty(); }));
            // Long enough for the pipes, the channel and the socket's buffers to fill.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            beast::error_code ignored;
            for (int i = 1; i < c.runs; ++i)
                ws.write(asio::buffer(run), ignored);
            // The stopped builds' last messages now wait on the full channel.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        EXPECT_TRUE(eventually([&] {
            for (pid_t pid : flood_pids())
                if (process_alive(pid))
                    return false;
            return true;
        }));
        const auto dirs = build_dirs();
        ASSERT_EQ(dirs.size(), 1u);
        EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(dirs[0]); }));
    }
    auto stopped = std::async(std::launch::async, [this] { service_.reset(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A client that leaves an export frees its connection at once and stops its export (the builder is
// killed); exports beyond the ones that may run at once wait their turn.
TEST_F(ServiceTotals, ExportsEndWithTheirClientAndWaitTheirTurn) {
    launch({.max_connections = 3, .token_reserve = 0, .max_export_jobs = 2});
    use_fake_builder();
    write_file(project_ / "scenes/sleep.sh", "echo $$ >> builders.pids\nexec sleep 60\n");
    write_file(project_ / "talk.pwsq", R"({"scene_files": ["scenes/sleep.sh"]})");
    const auto builders = [&] { return read_pids(project_ / "builders.pids"); };
    const auto start = [&](const std::string& route) {
        tcp::socket socket = connect();
        http::request<http::string_body> req{http::verb::post, with_token(route), 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/json");
        req.body() =
            R"({"seq_path": "talk.pwsq", "filename": "t.mp4", "fps": 1, "frame_selection": "all_frames"})";
        req.prepare_payload();
        http::write(socket, req);
        return socket;
    };
    {
        // Two exports run; a third waits its turn.
        std::vector<tcp::socket> clients;
        for (const char* route : {"/export-seq-video", "/export-pdf"})
            clients.push_back(start(route));
        ASSERT_TRUE(eventually([&] { return builders().size() == 2; }));
        clients.push_back(start("/export-seq-video"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(builders().size(), 2u);
        // One leaves: its export stops and the waiting one runs.
        clients.front().close();
        ASSERT_TRUE(eventually([&] { return builders().size() == 3; }));
        EXPECT_FALSE(process_alive(builders()[0]) && process_alive(builders()[1]) &&
                     process_alive(builders()[2]));
    }
    // All have left: every connection is free at once, and no builder is left.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/ls").status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_TRUE(eventually([&] {
        for (pid_t pid : builders())
            if (process_alive(pid))
                return false;
        return true;
    }));
}

// A page of another site cannot drive the service through a browser: a foreign Host or Origin is refused
// on the WebSocket route, as on the API.
TEST_F(ServiceTotals, ForeignPagesAreRefused) {
    struct Case {
        std::string host;
        std::string origin; // empty: none
        bool upgraded;
    };
    const std::string own = "http://localhost:" + std::to_string(service_->bound_port());
    const Case cases[] = {
        {"127.0.0.1", "", true},
        {"localhost:" + std::to_string(service_->bound_port()), own, true},
        {"evil.example", "", false},
        {"127.0.0.1", "http://evil.example", false},
        {"127.0.0.1", "http://localhost:1", false},
        {"127.0.0.1", "null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.origin);
        websocket::stream<tcp::socket> ws(connect());
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            if (!c.origin.empty())
                req.set(http::field::origin, c.origin);
        }));
        websocket::response_type res;
        beast::error_code error;
        ws.handshake(res, c.host, with_token("/ws"), error);
        EXPECT_EQ(!error, c.upgraded) << error.message();
        EXPECT_EQ(res.result_int(), c.upgraded ? 101 : 403);
    }
}

// The node bounds of an evaluation that ran out of its steps are an error, not zeros; a preview frame's
// scene counts in its memory scope.
TEST_F(ServiceTotals, EvaluationLimitsShowInNodeBoundsAndPreviews) {
    const auto graph = evaluation_graphs::measured_paths(12, false);
    build(R"({"scenes": [{"name": "m", "width": 40, "height": 30, "background": "white", "frames": 2,)"
          R"( "nodes": [)" +
          graph.joined_nodes() + R"(], "children": [)" + graph.root_ids() + "]}]}");
    const Answer bounds = get("/node-bounds");
    EXPECT_EQ(bounds.status, 500u);
    EXPECT_EQ(bounds.body, "evaluating frame 0 takes more than 16777216 steps");

    // The scene's data counts in the frame's scope: 100,000 rectangles are over 6 MiB, one is not (the
    // helper that draws the frame holds the animation outside its budget).
    const std::uint64_t memory_budget = support::memory_budget_limit();
    const auto frame_with_6_mib = [&] {
        support::set_memory_budget_limit(6 * mib);
        const Answer answer = get("/frame/0");
        support::set_memory_budget_limit(memory_budget);
        return answer;
    };
    build(scene_document(100'000));
    EXPECT_EQ(get("/node-bounds").status, 200u);
    const Answer refused = frame_with_6_mib();
    EXPECT_EQ(refused.status, 503u);
    EXPECT_TRUE(refused.body.starts_with("out of memory: the frame needs more ")) << refused.body;
    build(scene_document(1));
    const Answer drawn = frame_with_6_mib();
    EXPECT_EQ(drawn.status, 200u) << drawn.body;
}

} // namespace

namespace {

// The service as its own process: a client that reads nothing while its build floods, asks again and
// leaves, does not keep SIGTERM from ending the service within seconds, with nothing left running.
TEST(ServiceProcessTotals, SigtermEndsTheServiceWhateverItsClientsDid) {
    const test_common::TempDir dir("sigterm");
    const std::filesystem::path& scratch = dir.path();
    const std::string path = fake_builder_project(scratch);
    const std::filesystem::path project = scratch / "project";
    write_file(project / "scenes/flood.sh", "echo $$ >> flood.pids\nexec yes flood\n");
    service_process::ServiceProcess service(project, path, "tok", scratch / "log");
    asio::io_context io;
    std::vector<websocket::stream<tcp::socket>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(open_websocket(io, service.port(), "/ws?token=tok"));
        clients.back().write(asio::buffer(std::string(R"({"type": "run", "path": "scenes/flood.sh"})")));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& ws : clients)
        ws.write(asio::buffer(std::string(R"({"type": "run", "path": "scenes/flood.sh"})")));
    clients.pop_back(); // one leaves; the others stay and read nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto signalled = std::chrono::steady_clock::now();
    const auto status = service.stop(SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5)) << service.log_text();
    EXPECT_EQ(status.signal, SIGTERM);
    for (pid_t pid : read_pids(project / "flood.pids"))
        EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
}

} // namespace
