/*
 * Runs server::run_init in scratch directories and checks its return status, the exact text on
 * both output streams and what is left on disk. Expected output is put together from small text
 * builders, so a wording or colour code is spelled out in one place and whole streams can be
 * compared. The fixture empties both streams before each run, which lets one test run the command
 * repeatedly. The cases go from a fresh directory, through a second run over the result and names
 * already taken, to a path typed with a trailing slash.
 */
#include "server/init.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/temp_dir.hpp"
#include "server/service/config.hpp"

namespace {

namespace fs = std::filesystem;

// Expected on failed runs too: the cases with status 1 want exactly this on standard output and
// nothing after it.
const std::string banner = "\n  \x1b[1m\x1b[95mPelli\x1b[0m\n  \x1b[1m\x1b[94m   Warp\x1b[0m\n\n";

// The directory goes in twice exactly as given, so a trailing slash stays in both places.
std::string closing(const std::string& dir) {
    return "\n  \x1b[1m\x1b[92minitialized\x1b[0m project in \x1b[1m" + dir +
           "\x1b[0m\n\n  open your project with:\n\n     \x1b[1mpelliwarp open " + dir + "\x1b[0m\n\n";
}

std::string created(const std::string& path) {
    return "  \x1b[92mcreated\x1b[0m " + path + "\n";
}
std::string warning(const std::string& path) {
    return "  \x1b[93m\x1b[1mwarning:\x1b[0m " + path + " already exists, skipping\n";
}
std::string error(const std::string& text) {
    return "  \x1b[91m\x1b[1merror:\x1b[0m " + text + "\n";
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order matters: sizes[] in the first test is matched to these names by index.
const char* const file_names[] = {"pelliwarp.toml", "prologue.py", "scenes/scene1.pwpy",
                                  "sequences/sequence1.pwsq"};

class Init : public testing::Test {
protected:
    // Without emptying the streams, a second run's text would follow the first's and the
    // whole-string comparisons would fail.
    int run(const fs::path& dir) {
        out_.str("");
        err_.str("");
        return server::run_init(dir, out_, err_);
    }

    // Must stay above root_: members are initialized in declaration order, and root_ takes its
    // value from this one.
    test_common::TempDir dir_{"init"};
    fs::path root_ = dir_.path();
    std::ostringstream out_, err_;
};

TEST_F(Init, CreatesAProjectAndWarnsOnTheSecondRun) {
    // Neither "nested" nor "newproj" exists yet, so the run has to create the parent as well.
    const fs::path dir = root_ / "nested" / "newproj";
    const std::string d = dir.string();
    ASSERT_EQ(run(dir), 0);
    EXPECT_EQ(out_.str(), banner + created(d + "/pelliwarp.toml") + created(d + "/prologue.py") +
                              created(d + "/scenes/scene1.pwpy") + created(d + "/sequences/sequence1.pwsq") +
                              closing(d));
    EXPECT_EQ(err_.str(), "");

    // Bytes per file, in the order of file_names. The scene file, for one, has a line of 14 bytes
    // and a line of 37, newlines included, which makes 51.
    const std::uintmax_t sizes[] = {92, 339, 51, 52};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(file_names[i]);
        EXPECT_EQ(fs::file_size(dir / file_names[i]), sizes[i]);
    }
    EXPECT_EQ(read(dir / "scenes/scene1.pwpy"), "with Scene():\n    stext(\"Hello world!\").fade_out()\n");
    EXPECT_EQ(read(dir / "sequences/sequence1.pwsq"),
              "{\n  \"scene_files\": [\n    \"scenes/scene1.pwpy\"\n  ]\n}\n");
    // Only the first 25 bytes are compared, the import line and a blank line; the rest of the
    // prologue is held by its size alone.
    EXPECT_EQ(read(dir / "prologue.py").substr(0, 25), "from pelliwarp import *\n\n");

    // The project file it writes loads as the project's defaults with its prologue.
    const auto config = server::config::ProjectConfig::load(dir / "pelliwarp.toml");
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->fps, 24u);
    EXPECT_EQ(config->prologue, "prologue.py");

    // A run over a complete project is still a success: status 0, no "created" lines, and one
    // warning per file on standard error.
    ASSERT_EQ(run(dir), 0);
    EXPECT_EQ(out_.str(), banner + closing(d));
    EXPECT_EQ(err_.str(), warning(d + "/pelliwarp.toml") + warning(d + "/prologue.py") +
                              warning(d + "/scenes/scene1.pwpy") + warning(d + "/sequences/sequence1.pwsq"));
}

TEST_F(Init, KeepsWhatExists) {
    using Text = std::function<std::string(const std::string&)>; // given the directory as text
    // One starting state and its outcome: prepare sets up the disk before the run, check looks at
    // it afterwards.
    struct Case {
        std::string name;
        fs::path dir; // below the test's root
        std::function<void(const fs::path&)> prepare;
        int status;
        Text out;
        Text err; // the start of standard error; the whole of it when `err_whole`
        bool err_whole;
        std::function<void(const fs::path&)> check;
    };
    const auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"only the project file", "proj",
         [](const fs::path& d) {
             fs::create_directory(d);
             // The temporary stream closes at the end of the statement, so the text is on disk
             // before the run starts.
             std::ofstream(d / "pelliwarp.toml") << "fps = 60\n";
         },
         0,
         [](const std::string& d) {
             return banner + created(d + "/prologue.py") + created(d + "/scenes/scene1.pwpy") +
                    created(d + "/sequences/sequence1.pwsq") + closing(d);
         },
         [](const std::string& d) { return warning(d + "/pelliwarp.toml"); }, true,
         [](const fs::path& d) { EXPECT_EQ(read(d / "pelliwarp.toml"), "fps = 60\n"); }},
        {"prologue is a directory", "proj",
         [](const fs::path& d) { fs::create_directories(d / "prologue.py"); }, 0,
         [](const std::string& d) {
             return banner + created(d + "/pelliwarp.toml") + created(d + "/scenes/scene1.pwpy") +
                    created(d + "/sequences/sequence1.pwsq") + closing(d);
         },
         [](const std::string& d) { return warning(d + "/prologue.py"); }, true, nothing},
        {"scenes is a file", "proj",
         [](const fs::path& d) {
             fs::create_directory(d);
             // A plain file holds the name the directory needs. The check that no project file
             // appeared shows that this failure comes before that file is written.
             std::ofstream(d / "scenes") << "x";
         },
         1, [](const std::string&) { return banner; },
         [](const std::string& d) {
             return error("failed to create directory " + d + "/scenes: File exists");
         },
         true, [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "pelliwarp.toml")); }},
        {"directory below a file", "file/proj",
         [](const fs::path& d) { std::ofstream(d.parent_path()) << "x"; }, 1,
         [](const std::string&) { return banner; },
         [](const std::string& d) {
             return error("failed to create directory " + d + ": ").substr(0, 30 + d.size());
         },
         false, nothing},
        // A link to nowhere passes the existence check but is never written through.
        {"dangling link", "proj",
         [](const fs::path& d) {
             fs::create_directory(d);
             // fs::exists follows links, so it says false for this one although the name is taken.
             // The last check shows that the link's target was not created either.
             fs::create_symlink(d / "elsewhere", d / "pelliwarp.toml");
         },
         1, [](const std::string&) { return banner; },
         [](const std::string& d) { return error("failed to create " + d + "/pelliwarp.toml: File exists"); },
         true, [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "elsewhere")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one scratch directory and reuse these names, so leftovers of the
        // previous case must go first. Removing a path that is not there is no error.
        fs::remove_all(root_ / "proj");
        fs::remove_all(root_ / "file");
        const fs::path dir = root_ / c.dir;
        c.prepare(dir);
        EXPECT_EQ(run(dir), c.status);
        EXPECT_EQ(out_.str(), c.out(dir.string()));
        if (c.err_whole) {
            EXPECT_EQ(err_.str(), c.err(dir.string()));
        } else {
            EXPECT_TRUE(err_.str().starts_with(c.err(dir.string()))) << err_.str();
        }
        c.check(dir);
    }
}

TEST_F(Init, JoinsWithoutDoublingTheSeparator) {
    // With the slash already typed, the file paths must show one separator, as in
    // "/slash/pelliwarp.toml", while the closing hint repeats the path as typed, slash included.
    const std::string typed = root_.string() + "/slash/";
    ASSERT_EQ(run(typed), 0);
    EXPECT_NE(out_.str().find(created(typed + "pelliwarp.toml")), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("pelliwarp open " + typed + "\x1b[0m"), std::string::npos);
}

} // namespace
