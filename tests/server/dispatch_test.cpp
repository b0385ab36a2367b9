/*
 * Tests what happens before a project is served: the checks on its directory and settings file,
 * and the making of an access token. prepare_open moves the whole process into the project
 * directory when it succeeds, so the tests watch the working directory as well as the result.
 */
#include "server/dispatch.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/captured_log.hpp"
#include "common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The working directory is shared by the whole process, so each test puts it back. TearDown runs
// before dir_ is destroyed, so the process has left the scratch directory by then.
class OpenPreflight : public testing::Test {
protected:
    void SetUp() override { start_ = fs::current_path(); }
    void TearDown() override { fs::current_path(start_); }

    test_common::TempDir dir_{"open"};
    // root_ is initialised from dir_, so it has to be declared after it.
    fs::path root_ = dir_.path(), start_;
};

TEST_F(OpenPreflight, RefusesProjectsItCannotServe) {
    fs::create_directories(root_ / "empty");
    fs::create_directories(root_ / "toml-dir/pelliwarp.toml");
    fs::create_directories(root_ / "bad");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // prepare_open reads it. The expected column 7 is the opening quote of the value.
    std::ofstream(root_ / "bad/pelliwarp.toml") << "fps = \"fast\"\n";
    // 50,000 levels of dotted keys (100 KB) would overflow the TOML reader's stack.
    fs::create_directories(root_ / "deep");
    std::string deep = "a";
    for (int i = 1; i < 50000; ++i)
        deep += ".a";
    // Keys sit on odd columns and dots on even ones, so the expected column 256 is the dot after
    // the 128th key, far short of the end.
    std::ofstream(root_ / "deep/pelliwarp.toml") << deep << " = 1\n";
    struct Case {
        fs::path directory;
        std::string message; // the whole error line after "error: ", or its start
        bool whole;
    };
    const std::string r = root_.string();
    const Case cases[] = {
        {r + "/empty/",
         r + "/empty/ does not contain pelliwarp.toml \u2014 run `pelliwarp init " + r + "/empty/` first",
         true},
        {r + "/missing",
         r + "/missing does not contain pelliwarp.toml \u2014 run `pelliwarp init " + r + "/missing` first",
         true},
        {r + "/toml-dir", "failed to load pelliwarp.toml: Is a directory", true},
        {r + "/bad", "failed to load pelliwarp.toml: TOML parse error at line 1, column 7\n", false},
        {r + "/deep", "failed to load pelliwarp.toml: TOML parse error at line 1, column 256\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory.string());
        const auto result = server::prepare_open(server::cmd::Open{3000, std::nullopt, c.directory});
        ASSERT_FALSE(result.has_value());
        if (c.whole) {
            EXPECT_EQ(result.error().message(), c.message);
        } else {
            EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
        }
        // A refusal must leave the process where it was.
        EXPECT_EQ(fs::current_path(), start_);
    }
}

TEST_F(OpenPreflight, EntersTheProjectDirectory) {
    fs::create_directories(root_ / "proj");
    std::ofstream(root_ / "proj/pelliwarp.toml") << "fps = 30\n";
    std::string log;
    // The optional lets the capture end before the log is read. log is declared first so that it
    // outlives the capture.
    std::optional<test_common::CapturedLog> capture(std::in_place, log, "server=info");
    const auto result = server::prepare_open(server::cmd::Open{3000, std::nullopt, root_ / "proj"});
    capture.reset();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->fps, 30u);
    // current_path reports a path with symbolic links resolved, so the expected side is made
    // canonical too. The log line has the path as given.
    EXPECT_EQ(fs::current_path(), fs::canonical(root_ / "proj"));
    // The program's own event, once the directory is entered.
    EXPECT_NE(log.find("INFO server: serving project directory=" + (root_ / "proj").string()),
              std::string::npos)
        << log;
}

TEST(AccessToken, IsThirtyTwoLettersAndDigitsAndNewEachTime) {
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 200; ++i) {
        const auto token = server::make_access_token();
        ASSERT_TRUE(token.has_value());
        ASSERT_EQ(token->size(), 32u);
        for (char c : *token) {
            ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << *token;
            characters.insert(c);
        }
        seen.insert(*token);
    }
    // A set drops duplicates, so 200 entries mean that no token came twice.
    EXPECT_EQ(seen.size(), 200u);
    // 6400 draws reach every one of the 62 characters (a miss has odds below 1e-40).
    EXPECT_EQ(characters.size(), 62u);
}

} // namespace
