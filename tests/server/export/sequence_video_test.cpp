/*
 * Runs a video export of a whole sequence and checks the JSON events it sends, the scripts it
 * builds and the frames and settings its encoder receives. A fake ffmpeg takes the real one's
 * place and leaves the frames and a text file with its settings for the test to read. The export
 * is run to its end before the channel is read, so a test sees the complete list of events at
 * once. Failures arrive as a final error event, not as a status.
 */
#include "server/export/video.hpp"

#include <set>

#include "export_fixture.hpp"

namespace {

using namespace export_test;
using namespace server::export_;

class SeqVideoExportTest : public ExportProject {
protected:
    void SetUp() override {
        ExportProject::SetUp();
        write_program("ffmpeg", fake_ffmpeg);
    }

    std::vector<std::string> run(const ExportSeqVideoParams& params) {
        const server::package::ExportState state = export_state();
        auto [sender, receiver] = event_channel();
        // The sender is moved into the job so that no copy stays here: the channel closes when the
        // last sender is gone, and that close is what ends the loop below.
        run_task(do_export_seq_video(tasks(), state, params, std::move(sender)));
        std::vector<std::string> events;
        while (auto event = receiver.receive())
            events.push_back(std::move(*event));
        return events;
    }
};

// The message goes in unescaped, so a caller must pass text that needs no JSON escapes.
std::string error_event(const std::string& message) {
    return R"({"message":")" + message + R"(","type":"error"})";
}

TEST_F(SeqVideoExportTest, OneRunOfFramesInSequenceOrder) {
    write_scene("white.pwpy", document({10, 20}));
    write_scene("empty.pwpy", document({0}));
    write_scene("black.pwpy", document({45}, {}, "black"));
    write_sequence("sequences/talk.pwsq", R"([1, "white.pwpy", "empty.pwpy", "black.pwpy"])");

    const auto events = run({.seq_path = "sequences/talk.pwsq", .filename = " talk.mp4 ", .fps = 0});
    // 10 + 20 + 0 + 45 = 75 frames with one progress event each, then the ffmpeg and done events.
    ASSERT_EQ(events.size(), 77u);
    // A set drops the order, which this test leaves open, yet 75 events matching 75 different
    // counts still means each came once.
    std::set<std::string> progress(events.begin(), events.begin() + 75);
    for (int done = 1; done <= 75; ++done)
        EXPECT_TRUE(
            progress.contains(R"({"done":)" + std::to_string(done) + R"(,"total":75,"type":"progress"})"));
    EXPECT_EQ(events[75], R"({"type":"ffmpeg"})");
    EXPECT_EQ(events[76], R"({"path":"exports/talk.mp4","type":"done"})");

    EXPECT_EQ(builds_log(), "white.pwpy 1 \nempty.pwpy 1 \nblack.pwpy 1 \n");
    // The fake encoder's text gives the rate, raised from 0 to 1, the default crf 23 and the
    // encoder chosen for h264.
    EXPECT_EQ(read_file(project_ / "exports/talk.mp4"), "1 23 libx264\n");
    const fs::path frames = project_ / "ffmpeg.frames";
    EXPECT_EQ(std::distance(fs::directory_iterator(frames), {}), 75);
    // The empty document shifts nothing: frame30.png is the black document's first frame.
    EXPECT_EQ(read_file(frames / "frame29.png"), read_file(frames / "frame0.png"));
    EXPECT_NE(read_file(frames / "frame30.png"), read_file(frames / "frame29.png"));
    // Frame numbers start at 0, so 74 is the last of the 75.
    EXPECT_EQ(read_file(frames / "frame30.png"), read_file(frames / "frame74.png"));
    EXPECT_TRUE(job_dirs().empty());
}

TEST_F(SeqVideoExportTest, Failures) {
    write_scene("a.pwpy", document({2}));
    write_scene("c.pwpy", document({3}));
    write_scene("broken.pwpy", R"({"scenes": 1})");
    write_file(project_ / "b.pwpy", "echo 'Traceback: nope' >&2; exit 1\n");
    write_sequence("three.pwsq", R"(["a.pwpy", "b.pwpy", "c.pwpy"])");
    write_sequence("broken.pwsq", R"(["a.pwpy", "broken.pwpy"])");
    write_sequence("good.pwsq", R"(["a.pwpy"])");
    write_sequence("strings.pwsq", R"([1, null])");
    // Written as is, without the "scene_files" object that write_sequence puts around its list, so
    // the top level is an array.
    write_file(project_ / "array.pwsq", "[]");
    struct Case {
        std::string name;
        ExportSeqVideoParams params;
        std::string setup; // a file made in the project before the export
        std::vector<std::string> events;
        std::string builds;
        std::size_t progress = 0; // progress events before the listed ones
    };
    const std::string no_ffmpeg =
        "ffmpeg is not installed or not in PATH. Please install ffmpeg to use video export.";
    // With fps left out, the builds run at the default 24. A document that does not load ends the
    // export with no progress events, even though a.pwpy before it has two frames; a blocked
    // exports directory is noticed only after both frames are rendered.
    const std::vector<Case> cases = {
        {"bad name", {"good.pwsq", "a\\b"}, "", {error_event("Invalid filename")}, ""},
        {"no ffmpeg", {"good.pwsq", "v.mp4"}, "ffmpeg.version-fails", {error_event(no_ffmpeg)}, ""},
        {"absolute sequence",
         {"/etc/x.pwsq", "v.mp4"},
         "",
         {error_event("Failed to read sequence: path must be relative to the project directory")},
         ""},
        {"no scene_files", {"array.pwsq", "v.mp4"}, "", {error_event("Sequence has no scene_files")}, ""},
        {"no strings", {"strings.pwsq", "v.mp4"}, "", {error_event("Sequence has no scene files")}, ""},
        {"second build fails",
         {"three.pwsq", "v.mp4"},
         "",
         {error_event("Failed to process 'b.pwpy': python3 exited with code Some(1): Traceback: nope")},
         "a.pwpy 24 \nb.pwpy 24 \n"},
        {"document does not load",
         {"broken.pwsq", "v.mp4"},
         "",
         {error_event("Render failed: invalid type: integer `1`, expected a sequence at line 1 column 12")},
         "a.pwpy 24 \nbroken.pwpy 24 \n"},
        {"exports is a file",
         {"good.pwsq", "v.mp4"},
         "exports",
         {R"({"type":"ffmpeg"})", error_event("Failed to create exports dir: Not a directory")},
         "a.pwpy 24 \n",
         2},
        {"encoder fails",
         {"good.pwsq", "v.mp4"},
         "ffmpeg.encode-fails",
         {R"({"type":"ffmpeg"})", error_event("ffmpeg failed: one | two")},
         "a.pwpy 24 \n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(project_ / "builds.log");
        if (!c.setup.empty())
            write_file(project_ / c.setup, "");
        auto events = run(c.params);
        ASSERT_EQ(events.size(), c.progress + c.events.size());
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(c.progress));
        EXPECT_EQ(events, c.events);
        // Requests refused before the first build leave no log file, which counts as an empty log.
        EXPECT_EQ(fs::exists(project_ / "builds.log") ? builds_log() : "", c.builds);
        EXPECT_TRUE(job_dirs().empty());
        if (!c.setup.empty())
            fs::remove(project_ / c.setup);
    }
}

} // namespace

TEST(SeqVideoParamsBody, SequenceKeysRequiredVideoOptionsDefaulted) {
    struct Case {
        std::string body, expected;
    };
    // The array form is read by position: seq_path, filename, fps, width, height, codec, crf. A
    // null fps is an error and does not stand for the default.
    const std::vector<Case> cases = {
        {R"({"seq_path": "s.pwsq", "filename": "t"})", "s.pwsq t 24 0x0 h264 23"},
        {R"(["s.pwsq", "t", 30, 640, 480, "vp9", 31])", "s.pwsq t 30 640x480 vp9 31"},
        {R"({"filename": "t", "fps": 30})", "missing field `seq_path` at line 1 column 28"},
        {R"({"seq_path": "s", "fps": 30})", "missing field `filename` at line 1 column 28"},
        {R"({"seq_path": "s", "filename": "t", "fps": null})",
         "invalid type: null, expected u32 at line 1 column 46"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        support::json::Reader reader(c.body);
        auto params = read_export_seq_video_params(reader);
        const std::string got =
            params ? fmt::format("{} {} {} {}x{} {} {}", params->seq_path, params->filename, params->fps,
                                 params->width, params->height, params->codec, params->crf)
                   : params.error().message();
        EXPECT_EQ(got, c.expected);
    }
}
