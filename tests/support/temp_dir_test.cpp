/*
 * Checks a guard object that makes a time-stamped directory under TMPDIR and deletes it with its
 * contents when the guard goes. The fixture points TMPDIR at a scratch directory of its own, so
 * the tests can fill that place beforehand with names, links or files and see how creation copes.
 * Small helpers read the stamp and the mode back from what was made on disk. TMPDIR and the umask
 * belong to the whole process, so whatever a test changes there has to be put back before other
 * tests run.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using support::TempDir;

// Points TMPDIR at a fresh scratch directory for one test and puts everything back afterwards.
class TempDirTest : public testing::Test {
protected:
    void SetUp() override {
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* value = std::getenv("TMPDIR"))
            saved_ = value;
        ::setenv("TMPDIR", scratch_.c_str(), 1);
    }
    void TearDown() override {
        // An empty optional means TMPDIR was not set at all, which differs from set to an empty
        // string, so that case is restored by unsetting it.
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // Must stay declared before scratch_, whose initialiser reads its path; members are
    // initialised in declaration order.
    test_common::TempDir dir_{"temp-dir"};
    fs::path scratch_ = dir_.path();
    std::optional<std::string> saved_;
};

// Everything after the prefix has to be one decimal number: from_chars stops at the first other
// character, so a name ending in "12x" fails the check on end.
std::uint64_t stamp_of(const fs::path& dir, std::string_view kind) {
    std::string name = dir.filename().string();
    std::string prefix = "pelliwarp-" + std::string(kind) + "-";
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    std::uint64_t stamp = 0;
    auto digits = std::string_view(name).substr(prefix.size());
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
    EXPECT_TRUE(error == std::errc() && end == digits.data() + digits.size()) << name;
    return stamp;
}

// lstat reports on a symbolic link itself, not its target. The mask drops the file type but keeps
// the set-id and sticky bits, so a comparison with 0700 also fails if one of those is set.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

} // namespace

TEST_F(TempDirTest, NamedByKindAndMillisecondsWithOwnerOnlyMode) {
    struct Case {
        std::string kind;
        mode_t umask;
    };
    // A umask can only take bits away: 0777 would turn a requested 0700 into 0 and 0277 would turn
    // it into 0500, so these cases pass only if the mode does not depend on the umask. With a
    // umask of 0 nothing is removed, which shows up a request that is too wide.
    const std::vector<Case> cases = {{"video", 022}, {"export", 0}, {"seqvideo", 0777}, {"pdf", 0277}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Put back right after the creation, ahead of the ASSERT that may leave the test early.
        mode_t previous = ::umask(c.umask);
        std::uint64_t before = support::milliseconds_since_epoch();
        auto dir = support::TempDir::create(c.kind);
        std::uint64_t after = support::milliseconds_since_epoch();
        ::umask(previous);
        ASSERT_TRUE(dir) << dir.error().message();
        EXPECT_EQ(dir->path().parent_path(), scratch_);
        std::uint64_t stamp = stamp_of(dir->path(), c.kind);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_TRUE(fs::is_directory(dir->path()));
        EXPECT_EQ(mode_of(dir->path()), 0700u);
    }
}

TEST_F(TempDirTest, NeverTakesOverAnExistingName) {
    // Every name of the coming milliseconds is taken already, one of them by a symbolic link to a
    // directory an attacker could read.
    std::uint64_t now = support::milliseconds_since_epoch();
    fs::path elsewhere = scratch_ / "elsewhere";
    fs::create_directory(elsewhere);
    std::vector<fs::path> taken;
    // Takes the fifty names from now to now + 49. The plain directories get a file inside, so one
    // taken over by mistake would also fail the emptiness check below.
    for (std::uint64_t stamp = now; stamp < now + 50; ++stamp) {
        fs::path path = scratch_ / ("pelliwarp-video-" + std::to_string(stamp));
        if (stamp == now + 1) {
            fs::create_directory_symlink(elsewhere, path);
        } else {
            fs::create_directory(path);
            touch(path / "someone-elses");
        }
        taken.push_back(path);
    }

    {
        auto dir = support::TempDir::create("video");
        ASSERT_TRUE(dir) << dir.error().message();
        EXPECT_EQ(std::find(taken.begin(), taken.end(), dir->path()), taken.end()) << dir->path();
        EXPECT_TRUE(fs::is_empty(dir->path()));
        EXPECT_FALSE(fs::is_symlink(dir->path()));
        touch(dir->path() / "frame0.png");
    }
    // symlink_status looks at the link itself, so this shows that the guard's removal left every
    // earlier entry in place, the link included.
    for (const fs::path& path : taken)
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Both calls can fall within the same millisecond, and the first directory still exists during the
// second call, so the stamp alone cannot be relied on to keep the names apart.
TEST_F(TempDirTest, TwoJobsOfOneKindGetTwoDirectories) {
    auto first = support::TempDir::create("export");
    auto second = support::TempDir::create("export");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
}

TEST_F(TempDirTest, RemovesItsTreeButNothingALinkPointsTo) {
    fs::path outside = scratch_ / "outside";
    fs::create_directory(outside);
    touch(outside / "keep.txt");

    // Declared outside the block so that the path can still be checked once the guard has been
    // destroyed.
    fs::path path;
    {
        auto dir = support::TempDir::create("seqvideo");
        ASSERT_TRUE(dir) << dir.error().message();
        path = dir->path();
        fs::create_directories(path / "frames" / "deeper");
        touch(path / "frames" / "frame0.png");
        touch(path / "frames" / "deeper" / "scene_0.json");
        fs::create_directory_symlink(outside, path / "link");
    }
    // Without symlink_status, exists would follow a link and report a dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(TempDirTest, ExplicitRemovalAndMovesRemoveOnce) {
    auto dir = support::TempDir::create("pkg");
    ASSERT_TRUE(dir) << dir.error().message();
    fs::path path = dir->path();

    support::TempDir moved = std::move(*dir);
    EXPECT_TRUE(dir->path().empty());
    *dir = support::TempDir(std::move(moved)); // the moved-from guards own nothing and remove nothing
    EXPECT_TRUE(fs::is_directory(path));

    // Removing also clears the path, and that empty path marks the guard as spent for the second
    // call below.
    dir->remove();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(dir->path().empty());
    // A later directory of the same name belongs to someone else: the spent guard must not touch it.
    fs::create_directory(path);
    dir->remove();
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(TempDirTest, BaseDirectoryFromEnvironment) {
    struct Case {
        std::optional<std::string> tmpdir;
        fs::path parent;
    };
    // Unset and empty both fall back to /tmp, while a directory that does not exist yet is created
    // together with its parents.
    const std::vector<Case> cases = {
        {std::nullopt, "/tmp"},
        {"", "/tmp"},
        {(scratch_ / "missing" / "parents").string(), scratch_ / "missing" / "parents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
        if (c.tmpdir)
            ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        auto dir = support::TempDir::create("video");
        ASSERT_TRUE(dir) << dir.error().message();
        EXPECT_EQ(dir->path().parent_path(), c.parent);
    }
}

// TMPDIR names a regular file here, so nothing can be created beneath it. The expected message is
// the bare system text, with no path or prefix added.
TEST_F(TempDirTest, FailureGivesTheSystemMessage) {
    touch(scratch_ / "file");
    ::setenv("TMPDIR", (scratch_ / "file").c_str(), 1);
    auto dir = support::TempDir::create("video");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "Not a directory");
}
