/*
 * Tries reading and atomic writing on real files in a temporary directory that belongs to the
 * test. The fixture fills the directory, and two helpers look at the result: one returns a file's
 * bytes, the other its directory's sorted names, so that a stray temporary file shows up as one
 * name too many. The atomic tests follow one order: create opens a temporary file beside the
 * target, the content goes there, and commit puts it in the target's place. Dropping the object
 * without a commit leaves the target as it was.
 */
#include "support/files.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

class FilesTest : public testing::Test {
protected:
    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is returned. The bytes go out by length, so a zero byte would be
    // written too.
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    test_common::TempDir temp_{"files"};
    // Must stay below temp_: members are initialised in the order of their declaration, and this
    // one reads temp_.
    fs::path dir_ = temp_.path();
};

std::string content_of(const fs::path& path) {
    return test_common::read_file(path);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so the names are sorted before they are compared with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(FilesTest, ReadsOnlyRegularFilesWithoutBlocking) {
    write("text.txt", "caf\xc3\xa9");
    write("binary.bin", "\xff\xfe");
    // Exactly 100 bytes, to try both sides of the cap: a cap of 100 accepts the file, a cap of 99
    // refuses it.
    write("big.txt", std::string(100, 'x'));
    fs::create_directory(dir_ / "dir");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0); // no writer: a blocking open would hang
    // Seen through the link this is a device that yields bytes without end, so it has to be
    // refused for its type and not for its size.
    fs::create_symlink("/dev/zero", dir_ / "zero");
    fs::create_symlink("text.txt", dir_ / "link.txt");

    struct Case {
        std::string name;
        std::uint64_t cap;
        // Holds the file's bytes when ok is true, and the error message otherwise.
        std::string content_or_error;
        bool ok;
    };
    const Case cases[] = {
        {"text.txt", 100, "caf\xc3\xa9", true},
        {"link.txt", 100, "caf\xc3\xa9", true}, // a link to a regular file is that file
        {"big.txt", 100, std::string(100, 'x'), true},
        {"big.txt", 99, "file is larger than 99 bytes", false},
        {"dir", 100, "Is a directory", false},
        {"fifo", 100, "not a regular file", false},
        {"zero", 100, "not a regular file", false},
        {"missing", 100, "No such file or directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = support::read_file(dir_ / c.name, c.cap);
        // Stops the test on a mismatch, because the next line takes the value or the error
        // according to c.ok and would otherwise ask for the one that is not there.
        ASSERT_EQ(bytes.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *bytes : bytes.error().message(), c.content_or_error);
    }

    EXPECT_EQ(support::read_text_file(dir_ / "binary.bin").error().message(),
              "stream did not contain valid UTF-8");
    EXPECT_EQ(support::read_text_file(dir_ / "text.txt").value(), "caf\xc3\xa9");
}

TEST_F(FilesTest, AtomicFileReplacesTheTargetOnlyOnCommit) {
    const fs::path target = write("talk.mp4", "earlier");
    ::chmod(target.c_str(), 0640);

    {
        auto file = support::AtomicFile::create(target);
        ASSERT_TRUE(file.has_value()) << file.error().message();
        const std::string temp_name = file->temp_path().filename().string();
        EXPECT_TRUE(temp_name.starts_with(".talk.")) << temp_name;
        EXPECT_TRUE(temp_name.ends_with(".mp4")) << temp_name;
        ASSERT_TRUE(file->write("half"));
        EXPECT_EQ(content_of(target), "earlier"); // nothing changes before the commit
    }                                             // dropped without a commit
    EXPECT_EQ(content_of(target), "earlier");
    // Had the dropped object left its temporary file behind, the list would hold a second name.
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"talk.mp4"});

    ASSERT_TRUE(support::write_file_atomically(target, "later"));
    EXPECT_EQ(content_of(target), "later");
    struct stat info {};
    // st_mode also carries the file type, hence the mask that leaves only the permission bits.
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u); // the replaced file's mode is kept
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"talk.mp4"});
}

// Names up to the system's limit are saved: the temporary name is shortened to fit, keeping its form and
// the extension. While it is written, the temporary file is known as this process's own.
TEST_F(FilesTest, AtomicFileSavesNamesAsLongAsTheSystemAllows) {
    const std::string extension = ".pdf";
    const std::string long_extension = "." + std::string(250, 'e');
    // Lengths of 250, 255 (251 letters and `.pdf`) and 252. The last name's extension alone takes
    // 251 bytes, which leaves 4 of the 255 for everything else in a temporary name.
    for (const std::string& name :
         {std::string(250, 'n'), std::string(255 - extension.size(), 'n') + extension,
          "a" + long_extension}) {
        SCOPED_TRACE(name.size());
        const fs::path target = dir_ / name;
        auto file = support::AtomicFile::create(target);
        ASSERT_TRUE(file.has_value()) << file.error().message();
        // A copy, since the path is asked about again after the commit.
        const fs::path temp = file->temp_path();
        EXPECT_LE(temp.filename().string().size(), 255u);
        EXPECT_FALSE(support::atomic_file_targets(temp).empty()) << temp;
        // Holds for the second name only; nothing is demanded of the extension that is too long to
        // keep.
        if (name.ends_with(extension)) {
            EXPECT_TRUE(temp.filename().string().ends_with(extension));
        }
        EXPECT_TRUE(support::atomic_file_in_progress(temp));
        ASSERT_TRUE(file->write("whole"));
        ASSERT_TRUE(file->commit());
        EXPECT_EQ(content_of(target), "whole");
        EXPECT_FALSE(support::atomic_file_in_progress(temp));
        fs::remove(target);
    }
}

TEST_F(FilesTest, AtomicFileWrittenByAnotherWriterIsCommittedWhole) {
    const fs::path target = dir_ / "out.pdf";
    auto file = support::AtomicFile::create(target);
    ASSERT_TRUE(file.has_value());
    // Gives up the descriptor but keeps the path, so another writer can open the file by name.
    // That stream closes at the end of its statement, so its bytes are written before the commit.
    file->close_descriptor();
    std::ofstream(file->temp_path(), std::ios::binary) << "written by a child";
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(content_of(target), "written by a child");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"out.pdf"});
}

TEST_F(FilesTest, AtomicFileReplacesALinkInsteadOfWritingThroughIt) {
    const fs::path outside = write("outside.pdf", "keep me");
    fs::create_directory(dir_ / "exports");
    fs::create_symlink(outside, dir_ / "exports" / "link.pdf");

    // The last name in the path is replaced, not what it points at: the link becomes a plain file,
    // and the file it led to keeps its bytes.
    ASSERT_TRUE(support::write_file_atomically(dir_ / "exports" / "link.pdf", "new"));
    EXPECT_EQ(content_of(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(dir_ / "exports" / "link.pdf"));
    EXPECT_EQ(content_of(dir_ / "exports" / "link.pdf"), "new");
}

TEST_F(FilesTest, AtomicFileFailuresLeaveNothingBehind) {
    EXPECT_EQ(support::write_file_atomically(dir_ / "missing" / "x.txt", "x").error().message(),
              "No such file or directory");
    // The explicit length keeps the zero byte in the name. Passed on as a C string it would end
    // there and create a file called `nul`, which the listing at the end would show.
    EXPECT_FALSE(support::write_file_atomically(dir_ / std::string("nul\0x", 5), "x"));

    // Renaming a file over a directory fails after the content was written: the temporary file goes.
    fs::create_directory(dir_ / "taken.txt");
    EXPECT_EQ(support::write_file_atomically(dir_ / "taken.txt", "x").error().message(), "Is a directory");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"taken.txt"});
}
