/*
 * Exports a sequence of scene scripts as one player package and reads the result back with the
 * player's own loader, so writer and reader are checked against each other. A test writes scripts
 * and a sequence into the project, runs the export task to its end, then checks the reply, the log
 * of builds and the files left behind. The failure table expects neither a package nor a job
 * directory to remain, and the last test covers the request body on its own.
 */
#include "server/export/package.hpp"

#include "player/package.hpp"

#include "export_fixture.hpp"

namespace {

using namespace export_test;
using namespace server::package;

class PlayerExportTest : public ExportProject {
protected:
    ExportReply run(const ExportPlayerParams& params) {
        return run_task(export_player(tasks(), export_state("prologue.pwpy"), params));
    }
};

TEST_F(PlayerExportTest, WritesAPackageThePlayerOpens) {
    write_scene("a.pwpy", document({3, 4}));
    write_scene("b.pwpy", document({5}));
    // The null entry is passed over, so the package must hold two animations, not three.
    write_sequence("sequences/talk.pwsq", R"(["a.pwpy", null, "b.pwpy"])");
    // An existing file at the target must be replaced; were it left alone, the load below would
    // get this text.
    write_file(project_ / "exports/talk.pwpkg", "an older package");
    struct Case {
        std::string filename;
        std::string path;
    };
    const std::vector<Case> cases = {
        {" talk ", "exports/talk.pwpkg"},
        {"talk.pwpkg", "exports/talk.pwpkg"},
        {"talk.PWPKG", "exports/talk.PWPKG.pwpkg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        // Each case starts without a log, because the check below compares the whole log with one
        // run's two builds.
        fs::remove(project_ / "builds.log");
        // A rate of 0 is raised to 1, which shows both in the log lines and in the package's fps.
        const auto reply = run({"sequences/talk.pwsq", c.filename, 0});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.result.to_json(), R"({"success":true,"path":")" + c.path + R"("})");
        // The prologue is configured as a relative path, but the scripts must receive it joined to
        // the working directory.
        const std::string prologue = (fs::current_path() / "prologue.pwpy").string();
        EXPECT_EQ(builds_log(), "a.pwpy 1 " + prologue + "\nb.pwpy 1 " + prologue + "\n");
        EXPECT_TRUE(job_dirs().empty());

        auto package = player::open::load_package(project_ / c.path);
        ASSERT_TRUE(package) << package.error().message();
        EXPECT_EQ(package->fps, 1u);
        ASSERT_EQ(package->animations.size(), 2u);
        EXPECT_EQ(package->animations[0].scenes.size(), 2u);
        EXPECT_EQ(package->animations[1].frame_count({engine::animdef::FrameSelector::Global{}}), 5u);
    }
}

TEST_F(PlayerExportTest, Failures) {
    write_scene("good.pwpy", document({2}));
    // This script builds without error, since the bad file name is only text in its document; the
    // failure comes when the package reads the image.
    write_scene("image.pwpy",
                R"({"scenes": [{"name": "s", "width": 40, "height": 30, "background": "white", "frames": 2,)"
                R"( "nodes": [{"kind": "image", "file": "missing.png", "x": 0, "y": 0, "w": 10, "h": 10}],)"
                R"( "children": [0]}]})");
    write_file(project_ / "fails.pwpy", "echo 'SyntaxError' >&2; exit 1\n");
    write_sequence("good.pwsq", R"(["good.pwpy"])");
    write_sequence("fails.pwsq", R"(["fails.pwpy", "good.pwpy"])");
    write_sequence("image.pwsq", R"(["good.pwpy", "image.pwpy"])");
    write_sequence("numbers.pwsq", "[1, 2]");
    struct Case {
        std::string name;
        ExportPlayerParams params;
        unsigned status;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"only spaces", {"good.pwsq", "   ", 1}, 400, "Invalid filename"},
        {"parent in name", {"good.pwsq", "../talk", 1}, 400, "Invalid filename"},
        {"numbers only", {"numbers.pwsq", "talk", 1}, 400, "Sequence has no scene files"},
        {"missing sequence",
         {"none.pwsq", "talk", 1},
         400,
         "Failed to read sequence: No such file or directory"},
        {"build fails",
         {"fails.pwsq", "talk", 1},
         500,
         "Failed to process 'fails.pwpy': python3 exited with code Some(1): SyntaxError"},
        {"unreadable image",
         {"image.pwsq", "talk", 1},
         500,
         "Failed to create package: reading image ./missing.png: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(project_ / "exports");
        const auto reply = run(c.params);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_FALSE(reply.result.success);
        EXPECT_TRUE(reply.result.error.value_or("").starts_with(c.error_start))
            << reply.result.error.value_or("");
        // No package, not even part of one.
        EXPECT_FALSE(fs::exists(project_ / "exports/talk.pwpkg"));
        EXPECT_TRUE(hidden_files(project_ / "exports").empty());
        EXPECT_TRUE(job_dirs().empty());
    }
}

} // namespace

TEST(PlayerParamsBody, EveryKeyRequired) {
    struct Case {
        std::string body, expected;
    };
    // Errors give the column where reading stopped: 42 is the closing brace, where fps is known to
    // be absent, and 50 is the end of the second "fps" key, before its value is read.
    const std::vector<Case> cases = {
        {R"({"fps": 12, "filename": "talk", "seq_path": "s.pwsq"})", "s.pwsq talk 12"},
        {R"({"seq_path": "s.pwsq", "filename": "talk"})", "missing field `fps` at line 1 column 42"},
        {R"(["s.pwsq", "talk"])",
         "invalid length 2, expected struct ExportPlayerParams with 3 elements at line 1 column 18"},
        {R"({"seq_path": "s", "filename": "t", "fps": 1, "fps": 2})",
         "duplicate field `fps` at line 1 column 50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        support::json::Reader reader(c.body);
        auto params = read_export_player_params(reader);
        const std::string got = params
                                    ? fmt::format("{} {} {}", params->seq_path, params->filename, params->fps)
                                    : params.error().message();
        EXPECT_EQ(got, c.expected);
    }
}
