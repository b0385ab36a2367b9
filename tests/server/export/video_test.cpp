/*
 * Checks video export of the animation currently loaded, from the event channel up to a real
 * encode. The first tests cover the parts alone: event JSON, the channel's closing and waking, and
 * the request body. The fixture tests then put a fake ffmpeg in place, hand the document kept in
 * live_ to the export, run it to its end and read the events out of the channel. Set live_ before
 * a run, since an empty one counts as no animation. The last test encodes with the installed
 * ffmpeg and examines the file.
 */
#include "server/export/video.hpp"

#include <algorithm>

#include "engine/animdef.hpp"
#include "server/jobs/process.hpp"

#include "export_fixture.hpp"

namespace {

using namespace export_test;
using namespace server::export_;

std::vector<std::string> drain(EventReceiver& receiver) {
    std::vector<std::string> events;
    // The loop ends only when the channel is closed, so every sender must be gone by then.
    while (auto event = receiver.receive())
        events.push_back(std::move(*event));
    return events;
}

std::size_t count_files(const fs::path& dir) {
    // A missing directory counts as 0 instead of throwing, and only direct entries are counted.
    return dir.empty() || !fs::exists(dir)
               ? 0
               : static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(ExportEvents, JsonKeysAscendingCompact) {
    struct Case {
        ExportEvent event;
        std::string json;
    };
    const std::vector<Case> cases = {
        {ErrorEvent{"No animation loaded"}, R"({"message":"No animation loaded","type":"error"})"},
        {ProgressEvent{3, 120}, R"({"done":3,"total":120,"type":"progress"})"},
        {FfmpegEvent{}, R"({"type":"ffmpeg"})"},
        {DoneEvent{"exports/talk.mp4"}, R"({"path":"exports/talk.mp4","type":"done"})"},
        {ErrorEvent{"a \"quoted\"\nline"}, R"({"message":"a \"quoted\"\nline","type":"error"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto [sender, receiver] = event_channel();
        send(sender, c.event);
        std::string text;
        ASSERT_EQ(receiver.try_receive(text), EventReceiver::Poll::item);
        EXPECT_EQ(text, c.json);
        // A blank line ends a server-sent event, so the JSON must not hold a raw line break; the
        // last case shows one written as an escape.
        EXPECT_EQ(sse_event(text), "data: " + c.json + "\n\n");
    }
}

TEST(ExportEvents, ChannelClosesWithTheLastSenderAndDropsAfterTheReceiver) {
    auto channel = event_channel();
    std::string text;
    int wakes = 0;
    channel.receiver.set_waker([&] { ++wakes; });
    {
        EventSender copy = channel.sender;
        EXPECT_TRUE(copy.push("a"));
        // The move leaves channel.sender with no hold on the channel, so only copy and moved keep
        // it open, and both end with this block.
        EventSender moved = std::move(channel.sender);
        EXPECT_TRUE(moved.push("b"));
        EXPECT_EQ(channel.receiver.try_receive(text), EventReceiver::Poll::item);
        EXPECT_EQ(text, "a");
    }
    EXPECT_EQ(wakes, 3); // two sends and the close
    // What was sent before the close can still be received: "b" comes out first and only then the
    // end.
    EXPECT_EQ(channel.receiver.receive(), "b");
    EXPECT_EQ(channel.receiver.receive(), std::nullopt);
    EXPECT_EQ(channel.receiver.try_receive(text), EventReceiver::Poll::closed);

    auto [sender, receiver] = event_channel();
    { EventReceiver gone = std::move(receiver); }
    // With no receiver left, push reports the loss by returning false and send passes over it, so
    // a job need not care whether anyone listens.
    EXPECT_FALSE(sender.push("lost"));
    send(sender, FfmpegEvent{}); // ignored
}

TEST(ExportParamsBody, DefaultsAndRejections) {
    {
        // A null scene_index means the same as leaving it out, and the unknown key is skipped
        // together with its array.
        support::json::Reader reader(R"({"filename": "v.mp4", "scene_index": null, "extra": [1]})");
        auto params = read_export_params(reader);
        ASSERT_TRUE(params) << params.error().message();
        EXPECT_EQ(params->filename, "v.mp4");
        EXPECT_EQ(params->scene_index, std::nullopt);
        EXPECT_EQ(params->fps, 24u);
        EXPECT_EQ(params->codec, "h264");
        EXPECT_EQ(params->crf, 23u);
        EXPECT_EQ(params->width, 0u);
    }
    struct Case {
        std::string body, error_start;
    };
    const std::vector<Case> cases = {
        {R"({"fps": 30})", "missing field `filename`"},
        {R"({"filename": "a", "filename": "b"})", "duplicate field `filename`"},
        {R"({"filename": "a", "fps": -1})", "invalid value: integer `-1`"},
        {R"({"filename": 3})", "invalid type: integer `3`"},
        {R"("x")", "invalid type: string \"x\", expected struct ExportParams"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        support::json::Reader reader(c.body);
        auto params = read_export_params(reader);
        ASSERT_FALSE(params);
        EXPECT_TRUE(params.error().message().starts_with(c.error_start)) << params.error().message();
    }
}

class VideoExportTest : public ExportProject {
protected:
    void SetUp() override {
        ExportProject::SetUp();
        write_program("ffmpeg", fake_ffmpeg);
    }

    void load(const std::string& doc) { live_ = doc; }

    std::vector<std::string> run(const ExportParams& params) {
        const server::package::ExportState state = export_state(std::nullopt, live_);
        auto [sender, receiver] = event_channel();
        run_task(do_export(tasks(), state, params, std::move(sender)));
        return drain(receiver);
    }

    std::string live_; // the live build's document; none when empty
};

std::string error_event(const std::string& message) {
    return R"({"message":")" + message + R"(","type":"error"})";
}

TEST_F(VideoExportTest, EventsInOrder) {
    load(document({3, 4}));
    const auto events = run({.fps = 12, .codec = "vp9", .crf = 30, .filename = "  talk.webm "});
    ASSERT_EQ(events.size(), 9u);
    // The counts rise by one, however the workers finish.
    for (int done = 1; done <= 7; ++done)
        EXPECT_EQ(events[static_cast<std::size_t>(done - 1)],
                  R"({"done":)" + std::to_string(done) + R"(,"total":7,"type":"progress"})");
    EXPECT_EQ(events[7], R"({"type":"ffmpeg"})");
    EXPECT_EQ(events[8], R"({"path":"exports/talk.webm","type":"done"})");
    // The fake encoder writes the rate, the crf and the encoder's name, here the one chosen for
    // vp9.
    EXPECT_EQ(read_file(project_ / "exports/talk.webm"), "12 30 libvpx-vp9\n");
    EXPECT_EQ(count_files(project_ / "ffmpeg.frames"), 7u);
    EXPECT_TRUE(fs::exists(project_ / "ffmpeg.frames/frame6.png"));
    EXPECT_TRUE(job_dirs().empty());
}

TEST_F(VideoExportTest, FrameRanges) {
    struct Case {
        std::string name;
        std::vector<std::uint32_t> scenes;
        ExportParams params;
        std::uint64_t total;
    };
    // Frames are counted from 0 and the end is included. Of 5 + 3 = 8 frames the last is 7, so 6
    // to 100 becomes 6 to 7, two frames, and a start of 100 becomes 7, one frame. With a scene
    // chosen the range lies within it: scene 0 from frame 1 gives 1 to 4. Scene 9 falls back to
    // the last scene, 3 frames.
    const std::vector<Case> cases = {
        {"everything", {5, 3}, {}, 8},
        {"to past the end", {5, 3}, {.from_frame = 6, .to_frame = 100}, 2},
        {"from past the end", {5, 3}, {.from_frame = 100}, 1},
        {"one scene", {5, 3}, {.scene_index = 0, .from_frame = 1}, 4},
        {"scene past the last", {5, 3}, {.scene_index = 9}, 3},
        {"zero frames export frame 0", {0}, {}, 1},
    };
    // Taken by copy, because the file name is filled in below.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        load(document(c.scenes));
        c.params.filename = "v.mp4";
        const auto events = run(c.params);
        ASSERT_EQ(events.size(), c.total + 2);
        EXPECT_NE(events[0].find(R"("total":)" + std::to_string(c.total) + ","), std::string::npos)
            << events[0];
        EXPECT_EQ(events.back(), R"({"path":"exports/v.mp4","type":"done"})");
        // The expected count drops from 8 to 2 without the test clearing this directory, so each
        // encode must start it afresh.
        EXPECT_EQ(count_files(project_ / "ffmpeg.frames"), c.total);
        fs::remove_all(project_ / "exports");
    }
}

TEST_F(VideoExportTest, Failures) {
    struct Case {
        std::string name;
        bool animation = true;
        ExportParams params;
        std::string setup; // a file made in the project before the export
        std::vector<std::string> events;
        bool renders = false; // progress events come before the final one
    };
    const std::string no_ffmpeg =
        "ffmpeg is not installed or not in PATH. Please install ffmpeg to use video export.";
    // Both ends are clamped before they are compared: with 8 frames a start of 20 becomes 7, and
    // the message names 7, not 20. The size limit is on the product, 40000 x 40000 = 1600000000
    // against 33177600, and is hit before any progress event.
    const std::vector<Case> cases = {
        {"slash", true, {.filename = "a/b.mp4"}, "", {error_event("Invalid filename")}},
        {"backslash", true, {.filename = "a\\\\b.mp4"}, "", {error_event("Invalid filename")}},
        {"two dots", true, {.filename = "a..mp4"}, "", {error_event("Invalid filename")}},
        {"spaces", true, {.filename = "  "}, "", {error_event("Invalid filename")}},
        {"no animation", false, {.filename = "v.mp4"}, "", {error_event("No animation loaded")}},
        {"no ffmpeg", true, {.filename = "v.mp4"}, "ffmpeg.version-fails", {error_event(no_ffmpeg)}},
        {"reversed range",
         true,
         {.from_frame = 6, .to_frame = 5, .filename = "v.mp4"},
         "",
         {error_event("Invalid frame range 6\u20135")}},
        {"clamped before comparing",
         true,
         {.from_frame = 20, .to_frame = 3, .filename = "v.mp4"},
         "",
         {error_event("Invalid frame range 7\u20133")}},
        {"target too large",
         true,
         {.width = 40000, .height = 40000, .filename = "v.mp4"},
         "",
         {error_event("Render failed: picture of 40000x40000 pixels is over the limit of 33177600 pixels")}},
        {"exports is a file",
         true,
         {.filename = "v.mp4"},
         "exports",
         {R"({"type":"ffmpeg"})", error_event("Failed to create exports dir: Not a directory")},
         true},
        {"encoder fails",
         true,
         {.filename = "v.mp4"},
         "ffmpeg.encode-fails",
         {R"({"type":"ffmpeg"})", error_event("ffmpeg failed: one | two")},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, or the case without an animation would run with the document of the case
        // before.
        live_.clear();
        if (c.animation)
            load(document({5, 3}));
        if (!c.setup.empty())
            write_file(project_ / c.setup, "");
        auto events = run(c.params);
        if (c.renders) {
            // The 5 + 3 frames give eight progress events, whose order another test checks; only
            // the closing events are compared here.
            ASSERT_EQ(events.size(), 8 + c.events.size());
            events.erase(events.begin(), events.begin() + 8);
        }
        EXPECT_EQ(events, c.events);
        EXPECT_TRUE(job_dirs().empty());
        if (!c.setup.empty())
            fs::remove(project_ / c.setup);
    }
}

// The stream's receiver is gone before the job starts: the job still writes its video and cleans up.
TEST_F(VideoExportTest, ClosedStreamDoesNotStopTheJob) {
    load(document({3}));
    const server::package::ExportState state = export_state(std::nullopt, live_);
    auto [sender, receiver] = event_channel();
    { EventReceiver closed = std::move(receiver); }
    run_task(do_export(tasks(), state, {.filename = "v.mp4"}, std::move(sender)));
    EXPECT_TRUE(fs::exists(project_ / "exports/v.mp4"));
    EXPECT_TRUE(job_dirs().empty());
}

TEST_F(VideoExportTest, RealEncode) {
    if (!fs::exists("/usr/bin/ffmpeg") || !fs::exists("/usr/bin/ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // With the fake gone, the search of PATH can go on to the installed ffmpeg.
    fs::remove(bin_ / "ffmpeg");
    load(document({4}));
    const auto events = run({.fps = 8, .width = 64, .height = 48, .filename = "small.mp4"});
    ASSERT_EQ(events.back(), R"({"path":"exports/small.mp4","type":"done"})") << events.back();
    // The -count_frames option makes ffprobe decode the stream and count, so the 4 is the number
    // of frames really in the file. The path is relative, so ffprobe must be started in the
    // project directory.
    auto probe = server::jobs::run(
        {.program = "ffprobe",
         .args = {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                  "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", "exports/small.mp4"}},
        {.capture_stdout = true});
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->stdout_bytes, "h264,64,48,4\n");
}

} // namespace
