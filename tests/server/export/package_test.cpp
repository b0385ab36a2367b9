/*
 * Checks the steps that lead from a request to a set of scene documents: cleaning the file name,
 * reading the sequence, resolving the prologue and running python3 once per script. The fixture
 * supplies a project directory, and sequence paths are relative to it, so the process must be
 * working inside it. Scripts here hold shell text, which the python3 on the test's PATH runs,
 * letting a case choose its output, its standard error and its exit. The last test fixes the
 * status and JSON of the three kinds of reply.
 */
#include "server/export/package.hpp"

#include "export_fixture.hpp"

namespace {

using namespace export_test;
using namespace server::package;

TEST(ExportFileName, TrimTestAndExtension) {
    struct Case {
        std::string filename;
        std::optional<std::string> trimmed; // nothing: refused
        std::string pdf, package;
    };
    // An extension is added only when the name does not already end in it, and a different one is
    // kept: "talk.pdf" as a package becomes "talk.pdf.pwpkg". Two dots are refused anywhere, as in
    // "draft..final", not just as a path component.
    const std::vector<Case> cases = {
        {"  talk  ", "talk", "talk.pdf", "talk.pwpkg"},
        {"talk.pdf", "talk.pdf", "talk.pdf", "talk.pdf.pwpkg"},
        {"talk.pwpkg", "talk.pwpkg", "talk.pwpkg.pdf", "talk.pwpkg"},
        // The extension is compared byte for byte.
        {"talk.PDF", "talk.PDF", "talk.PDF.pdf", "talk.PDF.pwpkg"},
        {"\t\u00a0talk\u3000\n", "talk", "talk.pdf", "talk.pwpkg"},
        {"my talk.mp4", "my talk.mp4", "my talk.mp4.pdf", "my talk.mp4.pwpkg"},
        {"..", std::nullopt, "", ""},
        {"a/b", std::nullopt, "", ""},
        {"a\\b", std::nullopt, "", ""},
        {"draft..final", std::nullopt, "", ""},
        {"../x", std::nullopt, "", ""},
        {"   ", std::nullopt, "", ""},
        {"", std::nullopt, "", ""},
        // The system would cut the name at NUL; no other control character belongs in one either.
        {std::string("nul\0x", 5), std::nullopt, "", ""},
        {std::string("talk.mp4\0", 9), std::nullopt, "", ""},
        {"a\tb", std::nullopt, "", ""},
        {"a\x7f", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        const auto name = check_file_name(c.filename);
        EXPECT_EQ(name, c.trimmed);
        if (name) {
            EXPECT_EQ(with_extension(*name, ".pdf"), c.pdf);
            EXPECT_EQ(with_extension(*name, ".pwpkg"), c.package);
        }
    }
}

TEST(ExportFileName, TrimKeepsInvalidUtf8AndInnerSpaces) {
    // The bytes e2 80 begin the UTF-8 form of several wide spaces, such as U+2003 (e2 80 83). Cut
    // short they are no space, so trimming stops there.
    EXPECT_EQ(trim_white_space(" \xff a \xe2\x80 "), "\xff a \xe2\x80");
    EXPECT_EQ(trim_white_space("\u2003"), "");
}

using SequenceTest = ExportProject;

TEST_F(SequenceTest, ReadingAndItsErrors) {
    struct Case {
        std::string name;
        std::string seq_path;
        std::optional<std::string> text; // written to seq_path when given
        std::vector<std::string> scripts;
        std::string error; // prefix of the error text when not empty
    };
    // Emptiness is judged on the strings alone, so [1, 2] gives the same error as []. A
    // "scene_files" that is absent or not an array has its own text, spelled with the underscore.
    const std::vector<Case> cases = {
        {"as init writes it",
         "sequences/main.pwsq",
         R"({"scene_files": ["scenes/scene1.pwpy"]})",
         {"scenes/scene1.pwpy"},
         ""},
        {"non-strings skipped, other keys ignored",
         "s.pwsq",
         R"({"title": 1, "scene_files": [3, "a.pwpy", null, "b.pwpy", {"x": 1}]})",
         {"a.pwpy", "b.pwpy"},
         ""},
        {"top level array", "s.pwsq", R"(["a.pwpy"])", {}, "Sequence has no scene_files"},
        {"scene_files a string", "s.pwsq", R"({"scene_files": "a.pwpy"})", {}, "Sequence has no scene_files"},
        {"no scene_files", "s.pwsq", R"({"scenes": []})", {}, "Sequence has no scene_files"},
        {"empty array", "s.pwsq", R"({"scene_files": []})", {}, "Sequence has no scene files"},
        {"only numbers", "s.pwsq", R"({"scene_files": [1, 2]})", {}, "Sequence has no scene files"},
        {"not JSON", "s.pwsq", R"({"scene_files": [)", {}, "Failed to parse sequence: "},
        {"trailing text", "s.pwsq", R"({"scene_files": ["a"]} x)", {}, "Failed to parse sequence: "},
        {"not UTF-8",
         "s.pwsq",
         "{\"scene_files\": [\"\xff\"]}",
         {},
         "Failed to read sequence: stream did not contain valid UTF-8"},
        {"missing", "nothing.pwsq", std::nullopt, {}, "Failed to read sequence: No such file or directory"},
        {"a directory", "sequences", std::nullopt, {}, "Failed to read sequence: Is a directory"},
        {"absolute", "/etc/passwd", std::nullopt, {}, "Failed to read sequence: "},
        // Refused even though it would come back into the project.
        {"parent component",
         "sequences/../s.pwsq",
         R"({"scene_files": ["a"]})",
         {},
         "Failed to read sequence: "},
    };
    // The directory must exist for the "a directory" case, and so that "sequences/../s.pwsq" would
    // resolve if it were followed; its refusal then comes from the ".." alone.
    fs::create_directories(project_ / "sequences");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written at the normalised path, "s.pwsq" for "sequences/../s.pwsq", while
        // the reader gets the path as given.
        if (c.text)
            write_file(project_ / fs::path(c.seq_path).lexically_normal(), *c.text);
        auto scripts = read_sequence(c.seq_path);
        if (c.error.empty()) {
            ASSERT_TRUE(scripts) << scripts.error().message();
            EXPECT_EQ(*scripts, c.scripts);
        } else {
            ASSERT_FALSE(scripts);
            EXPECT_TRUE(scripts.error().message().starts_with(c.error)) << scripts.error().message();
        }
    }
}

TEST_F(SequenceTest, PrologueJoinsTheWorkingDirectory) {
    EXPECT_EQ(prologue_path(std::nullopt), std::nullopt);
    EXPECT_EQ(prologue_path("lib/prologue.pwpy"), fs::current_path() / "lib/prologue.pwpy");
    EXPECT_EQ(prologue_path("/abs/p.pwpy"), fs::path("/abs/p.pwpy"));
    // A rate of 0 becomes 1, while 30 passes unchanged.
    EXPECT_EQ(build_fps(0), 1u);
    EXPECT_EQ(build_fps(30), 30u);
}

using SceneBuildTest = ExportProject;

TEST_F(SceneBuildTest, RunPythonToJson) {
    struct Case {
        std::string name;
        std::string script_body;
        std::string error; // empty: success
    };
    // An exit code prints as Some(n) and a death by signal, which has no code, as None. Standard
    // error loses its outer white space but keeps the inner line break, and a byte that is not
    // UTF-8 becomes U+FFFD.
    const std::vector<Case> cases = {
        {"writes its document", "echo out; echo '{}' > \"$out\"", ""},
        {"fails with code 1", "echo '  boom\nsecond line  ' >&2; exit 1",
         "python3 exited with code Some(1): boom\nsecond line"},
        {"killed by a signal", "kill -9 $$", "python3 exited with code None: "},
        {"invalid UTF-8 on standard error", "printf 'bad \\377' >&2; exit 2",
         "python3 exited with code Some(2): bad \xef\xbf\xbd"},
        {"exit 0 without output", "true", "python3 did not produce output file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(project_ / "scene.pwpy", c.script_body + "\n");
        // The first case leaves an out.json behind, which would make the last case, exit 0 without
        // output, look like a success.
        fs::remove(project_ / "out.json");
        auto built =
            run_task(run_python_to_json("scene.pwpy", std::nullopt, 1, project_ / "out.json", nullptr));
        if (c.error.empty())
            EXPECT_TRUE(built) << built.error().message();
        else
            EXPECT_EQ(built ? "" : built.error().message(), c.error);
    }

    ::setenv("PATH", (scratch_ / "none").c_str(), 1);
    // The search path now names a place with no python3, so the start itself fails. This comes
    // last because the test does not put PATH back.
    auto missing =
        run_task(run_python_to_json("scene.pwpy", std::nullopt, 1, project_ / "out.json", nullptr));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to spawn python3: No such file or directory");
}

TEST_F(SceneBuildTest, BuildsInOrderAndStopsAtTheFirstFailure) {
    write_scene("a.pwpy", document({2}));
    write_scene("c.pwpy", document({3}));
    write_file(project_ / "b.pwpy", "echo 'bad scene' >&2; exit 1\n");
    fs::create_directories(project_ / "json");

    auto built = run_task(
        build_scenes({"a.pwpy", "c.pwpy"}, prologue_path("pro.pwpy"), 7, project_ / "json", nullptr));
    ASSERT_TRUE(built) << built.error().message();
    // Output files are numbered by position in the list, so c.pwpy, the second entry, becomes
    // scene_1.json.
    EXPECT_EQ(*built,
              (std::vector<fs::path>{project_ / "json/scene_0.json", project_ / "json/scene_1.json"}));
    EXPECT_EQ(read_file(project_ / "json/scene_1.json"), document({3}));
    const std::string prologue = (fs::current_path() / "pro.pwpy").string();
    EXPECT_EQ(builds_log(), "a.pwpy 7 " + prologue + "\nc.pwpy 7 " + prologue + "\n");

    fs::remove(project_ / "builds.log");
    auto failed =
        run_task(build_scenes({"a.pwpy", "b.pwpy", "c.pwpy"}, std::nullopt, 1, project_ / "json", nullptr));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "Failed to process 'b.pwpy': python3 exited with code Some(1): bad scene");
    // c.pwpy is valid but comes after the failing script and is not started. With no prologue the
    // line ends in a bare space.
    EXPECT_EQ(builds_log(), "a.pwpy 1 \nb.pwpy 1 \n");
}

TEST(ExportResultJson, KeysInRecordOrderAbsentOnesLeftOut) {
    EXPECT_EQ(written("exports/talk.pdf").result.to_json(), R"({"success":true,"path":"exports/talk.pdf"})");
    EXPECT_EQ(written("x").status, 200u);
    const ExportReply refused = err("Invalid filename");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.result.to_json(), R"({"success":false,"error":"Invalid filename"})");
    EXPECT_EQ(failure("a \"b\"").status, 500u);
    EXPECT_EQ(failure("a \"b\"").result.to_json(), R"({"success":false,"error":"a \"b\""})");
}

} // namespace
