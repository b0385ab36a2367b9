/*
 * Checks how the ffmpeg command line is built, how the program is run and how its failures are
 * reported. The argument tests compare lists of strings and start no process. Other tests put a
 * shell script named ffmpeg into a scratch bin directory and point PATH at it, which gives them
 * control over exit status, signals and output. The last ones encode real frames with the ffmpeg
 * found on PATH. PATH belongs to the whole process, so the fixture saves it before each test and
 * puts it back afterwards.
 */
#include "server/render/ffmpeg.hpp"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/temp_dir.hpp"
#include "server/jobs/process.hpp"
#include "server/render/png_encode.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using server::render::ffmpeg_arguments;
using server::render::ffmpeg_available;
using server::render::run_ffmpeg;

// A scratch directory with a bin/ for fake programs; PATH is put back after each test.
class FfmpegTest : public testing::Test {
protected:
    // The value is copied because later setenv calls may invalidate the pointer from getenv. An
    // empty optional records that PATH was not set at all, which is not the same as an empty PATH.
    void SetUp() override {
        if (const char* value = std::getenv("PATH"))
            saved_path_ = value;
        bin_ = scratch_ / "bin";
        fs::create_directory(bin_);
    }
    // GoogleTest calls this even when an ASSERT ended the test early, so a changed PATH does not
    // reach the next test.
    void TearDown() override {
        if (saved_path_)
            ::setenv("PATH", saved_path_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

    // Only the fake programs and the basic tools the fake scripts need.
    void use_fake_path() { ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1); }

    // Replaces any earlier script and sets its mode anew. The body decides the exit status: that
    // of an explicit exit, or else of its last command.
    void write_fake_ffmpeg(const std::string& body, fs::perms perms = fs::perms(0755)) {
        // The stream is a temporary and closes at the end of this statement. Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(bin_ / "ffmpeg") << "#!/bin/sh\n" << body << "\n";
        fs::permissions(bin_ / "ffmpeg", perms);
    }

    test_common::TempDir dir_{"ffmpeg"};
    // scratch_ is initialized from dir_ and must stay below it; bin_ is filled in by SetUp.
    fs::path scratch_ = dir_.path(), bin_;
    std::optional<std::string> saved_path_;
};

using test_common::read_file;

// Writes frame0.png ... frame{count-1}.png of size × size pixels, each frame a different colour.
void write_frames(const fs::path& dir, int count, std::uint32_t size) {
    // Numbers start at 0 and carry no leading zeros, to fit the "frame%d.png" pattern of the
    // arguments.
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        // Frame 0 is opaque black, frame 1 is 0xFF405020 and frame 2 is 0xFF80A040.
        std::vector<std::uint32_t> words(size * size, 0xFF000000u | static_cast<std::uint32_t>(i * 0x405020));
        auto file = server::render::encode_png(
            {reinterpret_cast<const std::uint8_t*>(words.data()), size, size, std::size_t{size} * 4});
        // A fatal failure here ends only this helper, not the test that called it.
        ASSERT_TRUE(file) << file.error().message();
        std::ofstream(dir / ("frame" + std::to_string(i) + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(file->data()), static_cast<std::streamsize>(file->size()));
    }
}

// Gives one line such as "h264,32,32,3": codec, width, height and frames. With -count_frames,
// ffprobe reads the stream and counts, so the number does not rest on what the container claims.
std::string probe_video(const fs::path& video) {
    auto completion = server::jobs::run(
        server::jobs::Command{.program = "ffprobe",
                              .args = {"-v", "error", "-select_streams", "v:0", "-count_frames",
                                       "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                       "-of", "csv=p=0", video.string()}},
        server::jobs::WaitOptions{.capture_stdout = true});
    // Returning the message as text makes a missing ffprobe readable in the caller's failed
    // comparison.
    if (!completion)
        return completion.error().message();
    return completion->stdout_bytes;
}

} // namespace

TEST_F(FfmpegTest, ArgumentsFollowTheCodecTable) {
    struct Case {
        std::string codec;
        std::vector<std::string> encoder; // "-c:v" value and the two options
    };
    // Only the exact lower-case names "h265" and "vp9" choose another encoder. Other case, a
    // leading space, the alias "hevc" and the empty string all end up with libx264.
    const std::vector<Case> cases = {
        {"h264", {"libx264", "-pix_fmt", "yuv420p"}}, {"h265", {"libx265", "-pix_fmt", "yuv420p"}},
        {"vp9", {"libvpx-vp9", "-b:v", "0"}},         {"H265", {"libx264", "-pix_fmt", "yuv420p"}},
        {"VP9", {"libx264", "-pix_fmt", "yuv420p"}},  {"hevc", {"libx264", "-pix_fmt", "yuv420p"}},
        {" vp9", {"libx264", "-pix_fmt", "yuv420p"}}, {"", {"libx264", "-pix_fmt", "yuv420p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("codec '" + c.codec + "'");
        // Order carries meaning, since ffmpeg applies options to the next file named. The first
        // whitelist and the frame rate belong to the input, while the codec options and the second
        // whitelist belong to the output.
        std::vector<std::string> expected = {
            "-y",   "-loglevel",  "error", "-xerror", "-protocol_whitelist",
            "file", "-framerate", "24",    "-i",      "file:/tmp/frames/frame%d.png",
            "-c:v"};
        expected.insert(expected.end(), c.encoder.begin(), c.encoder.end());
        expected.insert(expected.end(), {"-crf", "23", "-protocol_whitelist", "file", "file:out/video.mp4"});
        EXPECT_EQ(ffmpeg_arguments("/tmp/frames", "out/video.mp4", c.codec, 24, 23), expected);
    }
}

TEST_F(FfmpegTest, ArgumentsKeepPathsAndNumbersAsGiven) {
    struct Case {
        fs::path dir, output;
        std::uint32_t fps, crf;
        std::string input, output_text, fps_text, crf_text;
    };
    // A directory with a trailing slash still gets a single separator, and an empty one gets none.
    // "%" is doubled in the directory only; the output name keeps its own. The "file:" prefix also
    // keeps an output called "-i" from being read as an option. 4294967295 is the largest 32-bit
    // value and would print as -1 if it passed through a signed type.
    const std::vector<Case> cases = {
        {"/tmp/frames/", "a.webm", 0, 0, "file:/tmp/frames/frame%d.png", "file:a.webm", "0", "0"},
        {"rel", "x y.mkv", 4294967295u, 63, "file:rel/frame%d.png", "file:x y.mkv", "4294967295", "63"},
        // "%" in the directory would start a frame-number pattern of the image sequence reader.
        {"/tmp/50% done", "o%d.mp4", 30, 18, "file:/tmp/50%% done/frame%d.png", "file:o%d.mp4", "30", "18"},
        // Bytes that are not UTF-8 reach ffmpeg unchanged, so the same files are read and written.
        {"/tmp/\xff", "\xfe.mp4", 1, 2, "file:/tmp/\xff/frame%d.png", "file:\xfe.mp4", "1", "2"},
        // Paths that read as addresses of other protocols stay files.
        {"http://host/d", "tcp://127.0.0.1:9/v.ts", 24, 23, "file:http://host/d/frame%d.png",
         "file:tcp://127.0.0.1:9/v.ts", "24", "23"},
        {"", "-i", 24, 23, "file:frame%d.png", "file:-i", "24", "23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto args = ffmpeg_arguments(c.dir, c.output, "h264", c.fps, c.crf);
        // The indexes below are fixed positions in a list of 19, so the length has to be settled
        // first.
        ASSERT_EQ(args.size(), 19u);
        EXPECT_EQ(args[7], c.fps_text);
        EXPECT_EQ(args[9], c.input);
        EXPECT_EQ(args[15], c.crf_text);
        EXPECT_EQ(args[18], c.output_text);
    }
}

TEST_F(FfmpegTest, RunsFfmpegFromPathWithTheArguments) {
    use_fake_path();
    fs::path record = scratch_ / "args";
    // The script writes its own path and then each argument on a line of its own, so an argument
    // that was split or joined would change the record. The path in $0 proves that the program
    // came from bin_.
    write_fake_ffmpeg("printf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'");
    ASSERT_TRUE(run_ffmpeg("/tmp/frames", "out.webm", "vp9", 30, 31));
    EXPECT_EQ(read_file(record),
              (bin_ / "ffmpeg").string() +
                  "\n-y\n-loglevel\nerror\n-xerror\n-protocol_whitelist\nfile\n-framerate\n30\n-i\n"
                  "file:/tmp/frames/frame%d.png\n-c:v\nlibvpx-vp9\n-b:v\n0\n-crf\n31\n-protocol_whitelist\n"
                  "file\nfile:out.webm\n");
}

TEST_F(FfmpegTest, FailureShowsTheLastFourLinesOfStandardError) {
    struct Case {
        std::string name;
        std::string script;
        std::string message;
    };
    // Only a line feed, with or without a carriage return before it, ends a line; a lone carriage
    // return stays inside. A signal is named only when nothing was written: "killed" shows its
    // last words instead. In the flooded case "progress" and its newline take 9 bytes, and 1048576
    // = 116508 × 9 + 4, so the stream is cut after "prog". The printf then ends that line and adds
    // "final".
    const std::vector<Case> cases = {
        {"ten lines", "for i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\" >&2; done; exit 1",
         "ffmpeg failed: line 7 | line 8 | line 9 | line 10"},
        {"nothing written", "exit 1", "ffmpeg failed: "},
        {"fewer lines, last unterminated", "printf 'a\\r\\nb' >&2; exit 2", "ffmpeg failed: a | b"},
        {"progress in one line", "printf 'frame=1\\rframe=2\\r\\nConversion failed!\\n' >&2; exit 1",
         "ffmpeg failed: frame=1\rframe=2 | Conversion failed!"},
        {"blank lines count", "printf 'a\\n\\n\\nb\\n' >&2; exit 1", "ffmpeg failed: a |  |  | b"},
        {"invalid UTF-8", "printf 'caf\\303\\251 \\377\\300 \\342\\202 end\\n' >&2; exit 1",
         "ffmpeg failed: caf\u00e9 \uFFFD\uFFFD \uFFFD end"},
        {"standard output ignored", "echo 'to stdout'; echo 'to stderr' >&2; exit 1",
         "ffmpeg failed: to stderr"},
        {"killed", "echo dying >&2; kill -KILL $$", "ffmpeg failed: dying"},
        // Past a file-size limit, before it could say anything.
        {"killed silently", "kill -XFSZ $$", "ffmpeg failed: ended by SIGXFSZ (File size limit exceeded)"},
        // Megabytes on both pipes: reading one to its end before the other would never finish.
        {"both pipes flooded",
         "yes out | head -c 1048576; yes progress | head -c 1048576 >&2; yes out | head -c 1048576;"
         " printf '\\nfinal\\n' >&2; exit 1",
         "ffmpeg failed: progress | progress | prog | final"},
    };
    use_fake_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for each case while PATH stays the same. The directory passed below holds no
        // frames, which the scripts never look for.
        write_fake_ffmpeg(c.script);
        auto status = run_ffmpeg(scratch_, scratch_ / "out.mp4", "h264", 24, 23);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.message);
    }
}

TEST_F(FfmpegTest, MissingOrUnrunnableFfmpeg) {
    struct Case {
        std::string name;
        // Told apart from a script that is there but lacks execute permission, because the two
        // give different system messages.
        std::optional<std::string> script; // none: no ffmpeg on PATH at all
        fs::perms perms;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not on PATH", std::nullopt, fs::perms(0755), "failed to run ffmpeg: No such file or directory"},
        {"not executable", "exit 0", fs::perms(0644), "failed to run ffmpeg: Permission denied"},
    };
    use_fake_path();
    // PATH still holds /usr/bin for the scripts' tools; hide the real ffmpeg behind an empty directory list.
    ::setenv("PATH", bin_.c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case left, so that the case without a script really finds none.
        // Removing a file that is not there is no error.
        fs::remove(bin_ / "ffmpeg");
        if (c.script)
            write_fake_ffmpeg(*c.script, c.perms);
        // The probe and the real run have to agree: both fail for a program that cannot be
        // started, but only the run gives a reason.
        EXPECT_FALSE(ffmpeg_available());
        auto status = run_ffmpeg(scratch_, scratch_ / "out.mp4", "h264", 24, 23);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.message);
    }
}

TEST_F(FfmpegTest, ProbeNeedsExitStatusZeroForVersion) {
    struct Case {
        std::string name;
        std::string script;
        bool available;
    };
    // The first script succeeds only when its sole argument is -version; its exit status is that
    // of the last test it runs. The others show that the amount of output does not count and that
    // death by signal is a failure like any other.
    const std::vector<Case> cases = {
        {"version only", "[ $# -eq 1 ] && [ \"$1\" = -version ]", true},
        // Output goes nowhere, so even a flood of it cannot block the probe.
        {"floods its output", "yes | head -c 1048576; yes | head -c 1048576 >&2; exit 0", true},
        {"fails", "exit 1", false},
        {"killed", "kill -KILL $$", false},
    };
    use_fake_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_fake_ffmpeg(c.script);
        EXPECT_EQ(ffmpeg_available(), c.available);
    }
}

TEST_F(FfmpegTest, FfmpegSeesNoDescriptorOfThisProcess) {
    use_fake_path();
    fs::path listing = scratch_ / "fds";
    // exec replaces the shell with ls, so the listing shows the descriptors handed to the program
    // and not those the shell opens to read its script.
    write_fake_ffmpeg("exec ls -l /proc/self/fd > '" + listing.string() + "'");
    int leaky = ::open("/dev/null", O_RDONLY); // not close-on-exec
    // Were it below 3, the open descriptor would pass for one of the standard three in the count
    // below.
    ASSERT_GE(leaky, 3);
    auto status = run_ffmpeg(scratch_, scratch_ / "out.mp4", "h264", 24, 23);
    ::close(leaky);
    ASSERT_TRUE(status) << status.error().message();

    // "lr-x------ ... 3 -> /proc/1234/fd": every descriptor past 2 may only be ls's own directory handle.
    std::istringstream lines(read_file(listing));
    int standard = 0;
    for (std::string line; std::getline(lines, line);) {
        auto arrow = line.find(" -> ");
        // ls -l starts with a "total" line, which has no arrow.
        if (arrow == std::string::npos)
            continue;
        // In "... 3 -> /proc/1234/fd" the search goes back from the digit before the arrow to the
        // space ahead of it. stoi then starts at "3" and stops at the next space.
        int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
        if (fd <= 2)
            ++standard;
        else
            EXPECT_TRUE(line.ends_with("/fd")) << line;
    }
    // Input, output and error must all be open; a closed one would make this 2.
    EXPECT_EQ(standard, 3);
}

TEST_F(FfmpegTest, EncodesWithEachCodec) {
    ASSERT_TRUE(ffmpeg_available()) << "ffmpeg is needed on PATH for the encoding tests";
    struct Case {
        std::string codec;
        std::string directory; // "%" and a space must reach the image sequence reader intact
        std::string output;
        std::string probed;
    };
    // ffprobe calls the codec "hevc" where this code says "h265". The container follows from the
    // output's extension, so each case also has an output name of its own.
    const std::vector<Case> cases = {
        {"h264", "frames", "out.mp4", "h264,32,32,3\n"},
        {"h265", "frames", "out-h265.mp4", "hevc,32,32,3\n"},
        {"vp9", "frames", "out.webm", "vp9,32,32,3\n"},
        {"h264", "50% done", "percent.mp4", "h264,32,32,3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec + " from " + c.directory);
        fs::path frames = scratch_ / c.directory;
        // The first three cases share one set of frames; only a directory not seen before is
        // filled. The side of 32 pixels is even, which libx264 needs for yuv420p.
        if (!fs::exists(frames))
            write_frames(frames, 3, 32);
        fs::path output = scratch_ / c.output;
        // The probe below would fail on this text, so it also shows that the old file was
        // replaced.
        std::ofstream(output) << "an older file that -y replaces";
        auto status = run_ffmpeg(frames, output, c.codec, 24, 30);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(probe_video(output), c.probed);
    }
}

// A write that fails (a full disk) fails the encode, where ffmpeg on its own would report the short file
// as done; the message is ffmpeg's own error.
TEST_F(FfmpegTest, AFailedWriteFailsTheEncode) {
    ASSERT_TRUE(ffmpeg_available()) << "ffmpeg is needed on PATH for the encoding tests";
    const fs::path frames = scratch_ / "frames";
    write_frames(frames, 3, 32);
    // Two containers, since each has its own way of writing and finishing the file.
    for (const char* name : {"full.ts", "full.mp4"}) {
        SCOPED_TRACE(name);
        // On Linux every write to /dev/full fails with "No space left on device". The link gives
        // it a name whose extension ffmpeg can choose a container by.
        fs::create_symlink("/dev/full", scratch_ / name);
        auto status = run_ffmpeg(frames, scratch_ / name, "h264", 24, 30);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().message().starts_with("ffmpeg failed: ")) << status.error().message();
        EXPECT_NE(status.error().message().find("No space left on device"), std::string::npos)
            << status.error().message();
    }
}
