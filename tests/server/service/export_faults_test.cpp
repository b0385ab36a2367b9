// The four exports of the running program (`pelliwarp open` as a child process, under a file-size limit)
// when they fail: an earlier output stays byte for byte, no temporary file or directory stays, a link at
// the output is replaced and never written through, and a stopped service leaves nothing running.

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "../export/export_fixture.hpp"
#include "server/export/export_helper.hpp"
#include "service_fixture.hpp"
#include "service_process.hpp"

namespace {

using namespace export_test;
using service_process::eventually;
using service_process::process_alive;
using service_process::ServiceProcess;
using service_test::Answer;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::string_view key = "faults-token";

// ffmpeg: "-version" succeeds; an encode fails after writing part of its output when ffmpeg.encode-fails
// exists, writes more than the file-size limit allows when ffmpeg.big exists, and sleeps when
// ffmpeg.sleeps exists (its pid in ffmpeg.pid).
const char* ffmpeg_script = R"sh([ "$1" = "-version" ] && exit 0
for a; do out=${a#file:}; done
if [ -e ffmpeg.encode-fails ]; then echo partial > "$out"; echo boom >&2; exit 1; fi
if [ -e ffmpeg.big ]; then exec head -c 1048576 /dev/zero > "$out"; fi
if [ -e ffmpeg.sleeps ]; then echo $$ > ffmpeg.pid; exec sleep 60; fi
echo "video $8" > "$out")sh";

class ExportFaults : public ExportProject {
protected:
    void SetUp() override {
        ExportProject::SetUp();
        write_program("ffmpeg", ffmpeg_script);
        if (const char* value = std::getenv("PELLIWARP_LOG"))
            saved_log_ = value;
        ::setenv("PELLIWARP_LOG", "warn", 1);
        write_file(project_ / "pelliwarp.toml", "fps = 24\n");
        write_scene("small.pwpy", document({2}));
        write_sequence("good.pwsq", R"(["small.pwpy"])");
    }

    void TearDown() override {
        service_.reset();
        if (saved_log_)
            ::setenv("PELLIWARP_LOG", saved_log_->c_str(), 1);
        else
            ::unsetenv("PELLIWARP_LOG");
        ExportProject::TearDown();
    }

    // The program serving the project; written files may not exceed 64 blocks of the shell's size.
    void start() {
        service_.emplace(project_, "ulimit -f 64; trap '' XFSZ", std::string(key), scratch_ / "service.log");
    }

    Answer post(const std::string& route, const std::string& body) {
        return service_test::request_at(io_, service_->port(), http::verb::post,
                                        service_test::with_token(route, key), body, "application/json");
    }

    // An export asked for on a connection of its own, whose answer is not read: the client may leave.
    asio::ip::tcp::socket start_export(asio::io_context& io, const std::string& route,
                                       const std::string& body) {
        auto socket = service_test::connect_to(io, service_->port());
        http::request<http::string_body> req{http::verb::post, service_test::with_token(route, key), 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
        http::write(socket, req);
        return socket;
    }

    // A live build of small.pwpy, so that the video export has an animation.
    void build_live() {
        auto ws = service_test::open_socket_at(io_, service_->port(), key);
        ws.write(asio::buffer(std::string(R"({"type": "run", "path": "small.pwpy"})")));
        for (int i = 0; i < 20; ++i) {
            boost::beast::flat_buffer buffer;
            ws.read(buffer);
            if (boost::beast::buffers_to_string(buffer.data()).starts_with(R"({"type":"done")"))
                break;
        }
    }

    // Job directories in the temporary directory besides the live builds' own.
    std::vector<fs::path> export_dirs() const {
        std::vector<fs::path> dirs;
        for (const auto& dir : job_dirs()) {
            if (!dir.filename().string().starts_with("pelliwarp-builds-"))
                dirs.push_back(dir);
        }
        return dirs;
    }

    asio::io_context io_;
    std::optional<ServiceProcess> service_;
    std::optional<std::string> saved_log_;
};

// The export helper processes `service` started and has not reaped.
std::vector<pid_t> export_helpers(pid_t service) {
    std::vector<pid_t> helpers;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(service) + "/task", error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) {
            // A child may end while its arguments are read: what could not be read is not a helper.
            std::ifstream file("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
            std::string arguments;
            std::getline(file, arguments, '\n');
            if (arguments.find(std::string("--helper-process") + '\0' + "export" + '\0') != std::string::npos)
                helpers.push_back(child);
        }
    }
    return helpers;
}

std::string random_bytes(std::size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

std::string image_document(const std::string& file) {
    return R"({"scenes": [{"name": "s", "width": 40, "height": 30, "background": "white", "frames": 2,)"
           R"( "nodes": [{"kind": "image", "file": ")" +
           file + R"(", "x": 0, "y": 0, "w": 10, "h": 10}], "children": [0]}]})";
}

TEST_F(ExportFaults, FailedExportsLeaveTheEarlierFileAndNothingElse) {
    write_scene("broken.pwpy", R"({"scenes": [)");
    write_scene("long.pwpy", document({500}));
    write_scene("missing.pwpy", image_document("missing.png"));
    write_scene("noise.pwpy", image_document("noise.png"));
    write_file(project_ / "noise.png", random_bytes(256 * 1024));
    write_sequence("broken.pwsq", R"(["small.pwpy", "broken.pwpy"])");
    write_sequence("long.pwsq", R"(["long.pwpy"])");
    write_sequence("missing.pwsq", R"(["small.pwpy", "missing.pwpy"])");
    write_sequence("noise.pwsq", R"(["noise.pwpy"])");
    write_file(scratch_ / "outside/victim", "not to be written");
    start();
    build_live();

    struct Kind {
        std::string name;
        std::string route;
        std::string output;     // under exports
        std::string fails;      // the sequence, or the ffmpeg marker, that makes the writer or ffmpeg fail
        std::string full;       // ... that makes the output outgrow the file-size limit
        std::string full_error; // what the error then says
    };
    const std::string killed = "ffmpeg failed: ended by SIGXFSZ (File size limit exceeded)";
    const std::vector<Kind> kinds = {
        {"pdf", "/export-pdf", "talk.pdf", "broken.pwsq", "long.pwsq",
         "failed to write exports/talk.pdf: File too large"},
        {"package", "/export-player", "talk.pwpkg", "missing.pwsq", "noise.pwsq",
         "writing exports/talk.pwpkg: File too large"},
        {"video", "/export-video", "talk.mp4", "ffmpeg.encode-fails", "ffmpeg.big", killed},
        {"sequence video", "/export-seq-video", "talk.mp4", "ffmpeg.encode-fails", "ffmpeg.big", killed},
    };
    enum class Fault { fails, full, link, nul };
    for (const auto& kind : kinds) {
        for (const Fault fault : {Fault::fails, Fault::full, Fault::link, Fault::nul}) {
            SCOPED_TRACE(kind.name + " " + std::to_string(static_cast<int>(fault)));
            fs::remove_all(project_ / "exports");
            fs::create_directories(project_ / "exports");
            const fs::path output = project_ / "exports" / kind.output;
            if (fault == Fault::link)
                fs::create_symlink(scratch_ / "outside/victim", output);
            else
                write_file(output, "the earlier " + kind.name);
            const bool sequence = kind.route != "/export-video";
            const bool ffmpeg_marker = kind.fails.starts_with("ffmpeg.");
            std::string seq = "good.pwsq";
            std::string marker;
            if (fault == Fault::fails || fault == Fault::full) {
                const std::string& cause = fault == Fault::fails ? kind.fails : kind.full;
                (ffmpeg_marker ? marker : seq) = cause;
            }
            if (!marker.empty())
                write_file(project_ / marker, "");
            const std::string filename = fault == Fault::nul ? R"(talk\u0000x)" : "talk";
            const std::string name = filename + (kind.output.ends_with(".mp4") ? ".mp4" : "");
            std::string body = R"({"filename": ")" + name + R"(", "fps": 1)";
            if (sequence)
                body += R"(, "seq_path": ")" + seq + R"(")";
            if (kind.route == "/export-pdf")
                body += R"(, "frame_selection": "all_frames")";
            const Answer answer = post(kind.route, body + "}");
            if (!marker.empty())
                fs::remove(project_ / marker);

            const bool succeeds = fault == Fault::link;
            EXPECT_EQ(answer.body.find("\"success\":true") != std::string::npos ||
                          answer.body.find("\"type\":\"done\"") != std::string::npos,
                      succeeds)
                << answer.body;
            if (fault == Fault::nul) {
                EXPECT_NE(answer.body.find("Invalid filename"), std::string::npos) << answer.body;
            }
            if (fault == Fault::full) {
                EXPECT_NE(answer.body.find(kind.full_error), std::string::npos) << answer.body;
            }
            if (fault == Fault::link) {
                EXPECT_FALSE(fs::is_symlink(output));
                EXPECT_TRUE(fs::is_regular_file(output));
                EXPECT_EQ(read_file(scratch_ / "outside/victim"), "not to be written");
            } else {
                EXPECT_EQ(read_file(output), "the earlier " + kind.name);
            }
            EXPECT_TRUE(hidden_files(project_ / "exports").empty());
            EXPECT_EQ(std::distance(fs::directory_iterator(project_ / "exports"), {}), 1);
            EXPECT_TRUE(export_dirs().empty());
        }
    }
}

TEST_F(ExportFaults, StoppedServiceLeavesNoChildAndNoTemporaryFile) {
    write_file(project_ / "sleepy.pwpy", "echo $$ > python.pid\nexec sleep 60\n");
    write_file(project_ / "live.pwpy", "echo $$ > live.pid\nexec sleep 60\n");
    write_sequence("sleepy.pwsq", R"(["small.pwpy", "sleepy.pwpy"])");
    start();
    build_live();
    write_file(project_ / "ffmpeg.sleeps", "");

    // A live build, a PDF export in its second build and a video export in ffmpeg, all asleep.
    auto ws = service_test::open_socket_at(io_, service_->port(), key);
    ws.write(asio::buffer(std::string(R"({"type": "run", "path": "live.pwpy"})")));
    std::vector<boost::asio::ip::tcp::socket> waiting;
    for (const auto& [route, body] :
         {std::pair{"/export-pdf", R"({"seq_path": "sleepy.pwsq", "filename": "talk", "fps": 1,)"
                                   R"( "frame_selection": "all_frames"})"},
          std::pair{"/export-video", R"({"filename": "talk.mp4"})"}}) {
        waiting.push_back(start_export(io_, route, body));
    }
    std::vector<pid_t> children;
    for (const char* file : {"live.pid", "python.pid", "ffmpeg.pid"}) {
        ASSERT_TRUE(eventually([&] { return !read_file(project_ / file).empty(); })) << file;
        children.push_back(std::stoi(read_file(project_ / file)));
    }
    // The video export is mid-encode: its frames and its output's temporary file exist.
    EXPECT_FALSE(export_dirs().empty());
    EXPECT_FALSE(hidden_files(project_ / "exports").empty());

    const auto status = service_->stop(SIGTERM);
    service_.reset();
    EXPECT_EQ(status.signal, SIGTERM);
    EXPECT_FALSE(status.code);
    for (const pid_t pid : children)
        EXPECT_FALSE(process_alive(pid)) << pid;
    EXPECT_TRUE(job_dirs().empty());
    EXPECT_TRUE(hidden_files(project_ / "exports").empty());
    EXPECT_FALSE(fs::exists(project_ / "exports/talk.pdf"));
    EXPECT_FALSE(fs::exists(project_ / "exports/talk.mp4"));
}

// A frame whose drawing never returns (a library caught in a loop) costs its export one error naming the
// frame and the limit, within the time the limit allows: the service answers meanwhile, earlier files
// stay and the export's helper and files are gone.
TEST_F(ExportFaults, AFrameThatNeverEndsCostsItsExportOneError) {
    service_.emplace(project_, "export PELLIWARP_TEST_STALL_FRAME=1", std::string(key),
                     scratch_ / "service.log");
    build_live();
    fs::create_directories(project_ / "exports");
    for (const char* name : {"talk.pdf", "talk.mp4"})
        write_file(project_ / "exports" / name, "the earlier file");
    struct Export {
        std::string route;
        std::string body;
        std::string error; // in the answer
        Answer answer{};
        std::chrono::steady_clock::duration took{};
    };
    const std::string limit = "frame 1 takes more than the limit of 5 s of processor time";
    std::vector<Export> exports = {
        {"/export-pdf",
         R"({"seq_path": "good.pwsq", "filename": "talk", "fps": 1, "frame_selection": "all_frames"})",
         R"({"success":false,"error":"Failed to create PDF: )" + limit + R"("})"},
        {"/export-video", R"({"filename": "talk.mp4"})",
         R"(data: {"message":"Render failed: )" + limit + R"(","type":"error"})"},
        {"/export-seq-video", R"({"seq_path": "good.pwsq", "filename": "talk.mp4"})",
         R"(data: {"message":"Render failed: )" + limit + R"(","type":"error"})"},
    };
    std::vector<std::thread> clients;
    for (auto& one : exports)
        clients.emplace_back([&, port = service_->port()] {
            asio::io_context io;
            const auto started = std::chrono::steady_clock::now();
            one.answer =
                service_test::request_at(io, port, http::verb::post, service_test::with_token(one.route, key),
                                         one.body, "application/json");
            one.took = std::chrono::steady_clock::now() - started;
        });
    ASSERT_TRUE(eventually([&] { return export_helpers(service_->pid()).size() == exports.size(); }));
    // While the frames hang in their helpers, the service answers and draws.
    const Answer listing = service_test::request_at(io_, service_->port(), http::verb::get,
                                                    service_test::with_token("/ls", key));
    EXPECT_EQ(listing.status, 200u);
    const Answer frame = service_test::request_at(io_, service_->port(), http::verb::get,
                                                  service_test::with_token("/frame/0", key));
    EXPECT_EQ(frame.status, 200u);
    for (auto& client : clients)
        client.join();
    for (const auto& one : exports) {
        SCOPED_TRACE(one.route);
        EXPECT_NE(one.answer.body.find(one.error), std::string::npos) << one.answer.body;
        // The limit is processor time: a loaded machine stretches it, the deadline of the wait does not
        // come into it.
        EXPECT_LT(one.took, server::export_::export_helper_deadline);
    }
    EXPECT_EQ(exports[0].answer.status, 500u);
    for (const char* name : {"talk.pdf", "talk.mp4"})
        EXPECT_EQ(read_file(project_ / "exports" / name), "the earlier file");
    EXPECT_TRUE(hidden_files(project_ / "exports").empty());
    EXPECT_TRUE(eventually([&] { return export_dirs().empty(); }));
    EXPECT_TRUE(export_helpers(service_->pid()).empty());
}

// A client that leaves its export's event stream ends the export's helper at once, drawing or not.
TEST_F(ExportFaults, AClientThatLeavesEndsItsExportsHelper) {
    service_.emplace(project_, "export PELLIWARP_TEST_STALL_FRAME=1", std::string(key),
                     scratch_ / "service.log");
    build_live();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::optional<asio::ip::tcp::socket> client =
            start_export(io_, "/export-video", R"({"filename": "talk.mp4"})");
        std::vector<pid_t> helpers;
        ASSERT_TRUE(eventually([&] { return !(helpers = export_helpers(service_->pid())).empty(); }));
        client.reset();
        const auto left = std::chrono::steady_clock::now();
        for (const pid_t helper : helpers)
            EXPECT_TRUE(eventually([&] { return !process_alive(helper); }, 5s)) << helper;
        EXPECT_LT(std::chrono::steady_clock::now() - left, 3s);
        EXPECT_TRUE(eventually([&] { return export_dirs().empty(); }));
    }
    EXPECT_TRUE(export_helpers(service_->pid()).empty());
}

// Clients at once exporting whole, and leaving exports whose frame never ends: every whole export is
// done, the helpers never outnumber the exports that may run at once, and none is left, nor any file.
TEST_F(ExportFaults, SoakOfWholeAndAbandonedExports) {
    write_scene("long.pwpy", document({500}));
    write_sequence("long.pwsq", R"(["long.pwpy"])");
    service_.emplace(project_, "export PELLIWARP_TEST_STALL_FRAME=5", std::string(key),
                     scratch_ / "service.log");
    build_live();
    std::atomic<int> done{0};
    std::atomic<std::size_t> most{0};
    std::atomic<bool> running{true};
    std::thread watcher([&] {
        while (running) {
            const std::size_t helpers = export_helpers(service_->pid()).size();
            for (std::size_t seen = most.load();
                 helpers > seen && !most.compare_exchange_weak(seen, helpers);) {
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    constexpr int clients = 3;
    constexpr int rounds = 8;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c, port = service_->port()] {
            asio::io_context io;
            for (int round = 0; round < rounds; ++round) {
                const std::string name = "c" + std::to_string(c) + "r" + std::to_string(round);
                if ((c + round) % 3 == 0) {
                    // Leaves while frame 5 of the long sequence hangs.
                    const auto socket =
                        start_export(io, "/export-seq-video",
                                     R"({"seq_path": "long.pwsq", "filename": ")" + name + R"(.mp4"})");
                    std::this_thread::sleep_for(300ms);
                    continue;
                }
                const bool live = round % 2 == 0;
                const Answer answer = service_test::request_at(
                    io, port, http::verb::post,
                    service_test::with_token(live ? "/export-video" : "/export-seq-video", key),
                    live ? R"({"filename": ")" + name + R"(.mp4"})"
                         : R"({"seq_path": "good.pwsq", "filename": ")" + name + R"(.mp4"})",
                    "application/json");
                if (answer.body.find(R"("type":"done")") != std::string::npos)
                    ++done;
                else
                    ADD_FAILURE() << name << ": " << answer.body;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(eventually([&] { return export_helpers(service_->pid()).empty(); }));
    running = false;
    watcher.join();
    int whole = 0;
    for (int c = 0; c < clients; ++c)
        for (int round = 0; round < rounds; ++round)
            whole += (c + round) % 3 != 0;
    EXPECT_EQ(done.load(), whole);
    EXPECT_GE(most.load(), 1u);
    EXPECT_LE(most.load(), server::service::ServiceLimits{}.max_export_jobs);
    EXPECT_TRUE(eventually([&] { return export_dirs().empty(); }));
    EXPECT_TRUE(hidden_files(project_ / "exports").empty());
}

// A frame whose drawing never returns (a library caught in a loop) does not hold the service's stop:
// SIGTERM still ends the program and the export's helper by that signal, its export's temporary files
// removed.
TEST_F(ExportFaults, AFrameThatNeverEndsDoesNotHoldTheStop) {
    service_.emplace(project_, "export PELLIWARP_TEST_STALL_FRAME=1", std::string(key),
                     scratch_ / "service.log");
    build_live();
    const auto waiting = start_export(io_, "/export-video", R"({"filename": "talk.mp4"})");
    // Frame 0 is written; frame 1 never will be.
    ASSERT_TRUE(eventually([&] {
        for (const auto& dir : export_dirs())
            if (fs::exists(dir / "frame0.png"))
                return true;
        return false;
    }));

    const std::vector<pid_t> helpers = export_helpers(service_->pid());
    EXPECT_EQ(helpers.size(), 1u);
    const auto status = service_->stop(SIGTERM);
    service_.reset();
    EXPECT_EQ(status.signal, SIGTERM);
    for (const pid_t helper : helpers)
        EXPECT_TRUE(eventually([&] { return !process_alive(helper); }, 2s)) << helper;
    EXPECT_TRUE(job_dirs().empty());
    EXPECT_TRUE(hidden_files(project_ / "exports").empty());
}

} // namespace
