// The export routes through the running service, with the stand-in scene builder and real ffmpeg.
#include "server/service/export_routes.hpp"

#include "common/http_client.hpp"
#include "player/package.hpp"
#include "server/jobs/process.hpp"
#include "server/render/ffmpeg.hpp"
#include "server/service/service.hpp"
#include "text/resources.hpp"

#include "../export/export_fixture.hpp"

namespace {

using namespace export_test;
using test_common::Answer;
namespace http = test_common::http;

constexpr std::string_view token = "export-token";

// Each test gets its own project of two scenes and a sequence naming both, with a service launched
// on it. The process works from inside that project meanwhile, so relative paths such as
// `exports/talk.pdf` resolve there.
class ExportRoutes : public testing::Test {
protected:
    void SetUp() override {
        renderer_core::resources::Resources::init();
        // The working directory belongs to the whole process, so the old one is kept for TearDown
        // to restore.
        previous_ = fs::current_path();
        write_file(project_ / "prologue.py",
                   "from pelliwarp import *\nset_default_scene(width=60, height=40)\n");
        write_file(project_ / "scenes/one.pwpy", "with Scene(name='one'):\n    pass\n");
        write_file(project_ / "scenes/two.pwpy", "with Scene(name='two'):\n    pass\n");
        write_file(project_ / "sequences/talk.pwsq",
                   R"({"scene_files": ["scenes/one.pwpy", "scenes/two.pwpy"]})");
        fs::current_path(project_);
        runtime_ = server::jobs::Runtime::create(2).value();
        server::config::ProjectConfig config;
        config.prologue = "prologue.py";
        auto service = server::service::launch_service(
            {.token = std::string(token),
             .config = config,
             .web_dist = fs::canonical(server::service::configured_web_dist()),
             .helper_program = PELLIWARP_BINARY},
            *runtime_);
        // A failed launch leaves SetUp here and skips the test body, but TearDown still runs;
        // resetting the empty `service_` is then harmless.
        ASSERT_TRUE(service) << service.error().message();
        service_ = std::move(*service);
    }

    void TearDown() override {
        // The service was launched on `*runtime_`, so it has to go first. Leaving the project
        // directory comes before `dir_` is destroyed with the fixture.
        service_.reset();
        runtime_.reset();
        fs::current_path(previous_);
    }

    // Exports run while the answer is awaited: reads wait longer than for other routes.
    Answer post(const std::string& path, std::string body, std::string content_type = "application/json") {
        // The token is appended as the whole query string, so `path` must not carry a query of its
        // own.
        return test_common::request_at(io_, service_->bound_port(), http::verb::post,
                                       path + "?token=" + std::string(token), std::move(body),
                                       std::move(content_type), std::chrono::seconds(60));
    }

    test_common::asio::io_context io_;
    test_common::TempDir dir_{"export-routes"};
    // `project_` is initialised from `dir_`, which therefore has to be declared above it.
    fs::path previous_, project_ = dir_.path();
    std::unique_ptr<server::jobs::Runtime> runtime_;
    std::unique_ptr<server::service::RunningService> service_;
};

TEST_F(ExportRoutes, PdfAndPackageAnswerOnce) {
    // `fps` is 0 here but must still be present: the first case in the table below omits it and
    // gets 422.
    const Answer pdf =
        post("/export-pdf", R"({"seq_path": "sequences/talk.pwsq", "filename": "talk", "fps": 0,)"
                            R"( "frame_selection": "cue_plus_key_frames"})");
    EXPECT_EQ(pdf.status, 200u) << pdf.body;
    EXPECT_EQ(pdf.content_type, "application/json");
    EXPECT_EQ(pdf.body, R"({"success":true,"path":"exports/talk.pdf"})");
    auto info =
        server::jobs::run({.program = "pdfinfo", .args = {"exports/talk.pdf"}}, {.capture_stdout = true});
    ASSERT_TRUE(info);
    const auto pages = info->stdout_bytes.find("Pages:");
    ASSERT_NE(pages, std::string::npos);
    // "Pages:" is six characters long, so the substring starts at the padding after it; `stoi`
    // skips those blanks and stops at the line's end. The sequence's two scenes give one page
    // each.
    EXPECT_EQ(std::stoi(info->stdout_bytes.substr(pages + 6)), 2) << info->stdout_bytes;

    const Answer package =
        post("/export-player", R"({"seq_path": "sequences/talk.pwsq", "filename": "talk", "fps": 12})");
    EXPECT_EQ(package.status, 200u) << package.body;
    EXPECT_EQ(package.body, R"({"success":true,"path":"exports/talk.pwpkg"})");
    auto loaded = player::open::load_package(project_ / "exports/talk.pwpkg");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->fps, 12u);
    EXPECT_EQ(loaded->animations.size(), 2u);

    struct Case {
        // `answer_start` is matched as a prefix only, leaving the detail after it, such as the
        // rest of a read error, free to vary.
        std::string path, body, content_type;
        unsigned status;
        std::string answer_start;
    };
    // Malformed JSON gets 400, while well-formed JSON lacking a field gets 422. The `{}` body
    // lacks fields too, yet answers 415, so the content type is judged before the body. The
    // unreadable sequence passes all of those checks and gets its 400 as a JSON error object.
    const std::vector<Case> cases = {
        {"/export-pdf", R"({"seq_path": "s", "filename": "t", "frame_selection": "all_frames"})",
         "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `fps`"},
        {"/export-pdf", R"({"seq_path": )", "application/json", 400,
         "Failed to parse the request body as JSON"},
        {"/export-player", R"({})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {"/export-player", R"({"seq_path": "/etc/x", "filename": "t", "fps": 1})", "application/json", 400,
         R"({"success":false,"error":"Failed to read sequence: )"},
        {"/export-video", R"({"fps": 1})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `filename`"},
    };
    for (const auto& c : cases) {
        // The cases share the same assertion lines, so the trace tells which one failed.
        SCOPED_TRACE(c.path + " " + c.body);
        const Answer answer = post(c.path, c.body, c.content_type);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body.starts_with(c.answer_start)) << answer.body;
    }
}

TEST_F(ExportRoutes, VideoExportsStreamTheirEvents) {
    // A failed export still answers 200, with the error carried as an event in the stream. `fps`
    // may be left out here, unlike for `/export-pdf`. This part stands before the ffmpeg check, so
    // it runs on machines without ffmpeg too.
    const Answer none = post("/export-video", R"({"filename": "v.mp4"})");
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.content_type, "text/event-stream");
    EXPECT_EQ(none.body, "data: {\"message\":\"No animation loaded\",\"type\":\"error\"}\n\n");

    if (!server::render::ffmpeg_available())
        GTEST_SKIP() << "ffmpeg is not installed";
    const Answer video =
        post("/export-seq-video", R"({"seq_path": "sequences/talk.pwsq", "filename": "talk.mp4", "fps": 0})");
    EXPECT_EQ(video.status, 200u);
    EXPECT_EQ(video.content_type, "text/event-stream");
    // Only the first event's opening and the last two events are fixed; the number of events
    // between them is left open.
    EXPECT_TRUE(video.body.starts_with("data: {\"done\":")) << video.body;
    EXPECT_TRUE(video.body.ends_with("data: {\"type\":\"ffmpeg\"}\n\n"
                                     "data: {\"path\":\"exports/talk.mp4\",\"type\":\"done\"}\n\n"))
        << video.body;
    // `file_size` throws when the file is missing, so that fails the test just as an empty file
    // does.
    EXPECT_GT(fs::file_size(project_ / "exports/talk.mp4"), 0u);
}

} // namespace
