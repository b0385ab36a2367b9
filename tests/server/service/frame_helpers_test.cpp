// The frame routes' work runs in helper processes: a frame whose drawing never ends (a library caught in a
// loop, stood in for by PELLIWARP_TEST_STALL_FRAME) costs its request one error within the helpers'
// limits while every other route keeps answering, the helpers never outnumber their pool, and SIGTERM
// ends the program and its helpers within moments whatever they are doing.

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/service/frame_helper.hpp"
#include "service_fixture.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service_process::process_alive;
using service_process::ServiceProcess;
using service_test::Answer;
namespace http = boost::beast::http;

constexpr std::string_view key = "helpers-token";

// The processes `pid` started and that have not been reaped.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    return children;
}

class FrameHelpers : public testing::Test {
protected:
    void SetUp() override {
        const std::string path = service_test::fake_builder_project(scratch_.path());
        service_test::write_file(scratch_.path() / "project/scenes/doc.sh",
                                 service_test::writes(service_test::document("doc")));
        service_.emplace(scratch_.path() / "project", path + "; export PELLIWARP_TEST_STALL_FRAME=1",
                         std::string(key), scratch_.path() / "service.log");
        auto ws = service_test::open_socket_at(io_, service_->port(), key);
        ASSERT_EQ(service_test::build_messages(ws, "scenes/doc.sh").size(), 2u);
    }

    Answer get(const std::string& target) {
        return service_test::request_at(io_, service_->port(), http::verb::get,
                                        service_test::with_token(target, key), "", "", 60s);
    }

    // A request for the frame that never ends, on a thread of its own; its answer and how long it took.
    struct Stalled {
        Answer answer;
        std::chrono::steady_clock::duration took{};
        std::thread thread;
    };
    void ask_stalled(Stalled& stalled, const std::string& target) {
        stalled.thread = std::thread([port = service_->port(), &stalled, target] {
            // Written by hand: the answer may never come when the service is ended meanwhile.
            boost::asio::io_context io;
            const auto started = std::chrono::steady_clock::now();
            auto socket = test_common::connect_to(io, port, 60s);
            http::request<http::empty_body> request{http::verb::get, service_test::with_token(target, key),
                                                    11};
            request.set(http::field::host, "127.0.0.1");
            boost::beast::error_code error;
            http::write(socket, request, error);
            const auto answer = service_test::read_answer(socket, error);
            if (!error)
                stalled.answer = {answer.result_int(), answer.body(), ""};
            stalled.took = std::chrono::steady_clock::now() - started;
        });
    }

    test_common::TempDir scratch_;
    boost::asio::io_context io_;
    std::optional<ServiceProcess> service_;
};

TEST_F(FrameHelpers, AFrameThatNeverEndsCostsOneAnswer) {
    Stalled stalled;
    ask_stalled(stalled, "/frame/1");
    // While the frame hangs in its helper, the service answers everything else.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(get("/ls").status, 200u);
    const Answer frame = get("/frame/0");
    EXPECT_EQ(frame.status, 200u);
    EXPECT_TRUE(frame.body.starts_with("\x89PNG"));
    EXPECT_EQ(get("/tree/1").status, 200u);
    EXPECT_EQ(get("/node-bounds?frame=1").status, 200u);
    stalled.thread.join();
    EXPECT_EQ(stalled.answer.status, 500u);
    EXPECT_EQ(stalled.answer.body, "render failed");
    EXPECT_LT(stalled.took, server::service::frame_helper_deadline);
    EXPECT_NE(service_->log_text().find("frame 1 takes more than the limit of 5 s of processor time"),
              std::string::npos)
        << service_->log_text();
    // A range holding that frame leaves it out and answers the others.
    const Answer range = get("/frames?from=0&to=1");
    EXPECT_EQ(range.status, 200u);
    EXPECT_TRUE(range.body.starts_with(R"([{"n":0,"png":")")) << range.body.substr(0, 100);
    EXPECT_EQ(range.body.find(R"("n":1)"), std::string::npos);
}

// Many requests, a few of them for the frame that never ends, from several clients at once: every good
// one is answered, the helpers never outnumber the pool, and none is left unreaped.
TEST_F(FrameHelpers, SoakOfGoodAndStalledFrames) {
    std::vector<Stalled> stalled(3);
    for (auto& one : stalled)
        ask_stalled(one, "/frame/1");
    std::atomic<int> good{0};
    std::atomic<std::size_t> most{0};
    const std::size_t pool = server::service::FramesPool::threads();
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            boost::asio::io_context io;
            for (int i = 0; i < 50; ++i) {
                const std::string target = (i + c) % 2 ? "/frame/0" : "/tree/0";
                const Answer answer = service_test::request_at(io, service_->port(), http::verb::get,
                                                               service_test::with_token(target, key));
                if (answer.status == 200)
                    ++good;
                const std::size_t running = children_of(service_->pid()).size();
                for (std::size_t seen = most.load();
                     running > seen && !most.compare_exchange_weak(seen, running);) {
                }
            }
        });
    for (auto& client : clients)
        client.join();
    for (auto& one : stalled) {
        one.thread.join();
        EXPECT_EQ(one.answer.status, 500u);
    }
    EXPECT_EQ(good.load(), 200);
    EXPECT_LE(most.load(), pool);
    for (const pid_t child : children_of(service_->pid()))
        EXPECT_TRUE(process_alive(child)) << "an ended helper was not reaped: " << child;
}

// SIGTERM while a frame hangs in its helper ends the program by that signal within moments, and the
// helpers with it.
TEST_F(FrameHelpers, SigtermEndsTheServiceAndItsHelpers) {
    Stalled stalled;
    ask_stalled(stalled, "/frame/1");
    EXPECT_EQ(get("/frame/0").status, 200u);
    std::this_thread::sleep_for(500ms);
    const std::vector<pid_t> helpers = children_of(service_->pid());
    EXPECT_FALSE(helpers.empty());
    const auto started = std::chrono::steady_clock::now();
    const auto status = service_->stop(SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(status.signal, SIGTERM);
    for (const pid_t helper : helpers)
        EXPECT_TRUE(service_process::eventually([&] { return !process_alive(helper); }, 2s)) << helper;
    stalled.thread.join();
}

} // namespace
