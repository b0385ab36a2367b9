// ZIP archives: every layout Python's zipfile reads extracts to the same bytes; names are the stored bytes
// under one rule for repeats; errors say what is wrong and where; the writer's archives read back.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "common/files.hpp"
#include "common/temp_dir.hpp"
#include "common/zip_fixtures.hpp"
#include "support/files.hpp"
#include "zip/archive.hpp"
#include "zip/writer.hpp"

namespace {

namespace fs = std::filesystem;
using test_common::read_file;
using test_common::write_file;
using zip_fixtures::Entry;

constexpr zip::Limits roomy{.entries = 100'000, .directory_bytes = 64 << 20};

// The entry's bytes and the size of the longest piece they came in, or the error.
struct Read {
    std::string bytes;
    std::size_t longest_piece = 0;
    std::string error;
};

Read read_entry(const zip::Archive& archive, const zip::Entry& entry) {
    Read out;
    const auto status = archive.read(entry, [&](std::string_view piece) -> support::Status {
        out.bytes += piece;
        out.longest_piece = std::max(out.longest_piece, piece.size());
        return {};
    });
    if (!status)
        out.error = status.error().message();
    return out;
}

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Archives written by Python (stored, Deflate at three levels, data descriptors, ZIP64 records, bzip2,
// LZMA and, from the library Python calls, Zstandard), with entry sizes around multiples of the 8 KiB
// pieces and of the library's own buffers, zero and newline runs, repeating patterns and random bytes:
// each entry reads as zipfile extracts it, in pieces of at most 8 KiB, from a file and from memory.
TEST(Archive, ExtractsWhatPythonsZipfileExtracts) {
    test_common::TempDir dir("zip");
    const std::string command =
        "/usr/bin/python3 '" PELLIWARP_FIXTURES "/zip_archives.py' '" + dir.path().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    struct Expected {
        std::string name;
        std::size_t size;
    };
    std::vector<Expected> list;
    std::istringstream lines(read_file(dir.path() / "list"));
    for (std::string hex, size; lines >> hex >> size;)
        list.push_back({unhex(hex), std::stoull(size)});
    const std::string expected = read_file(dir.path() / "expected");
    ASSERT_GT(list.size(), 300u);

    std::vector<fs::path> archives;
    for (const auto& file : fs::directory_iterator(dir.path()))
        if (file.path().extension() == ".zip")
            archives.push_back(file.path());
    std::ranges::sort(archives);
    EXPECT_GE(archives.size(), 10u);
    for (const auto& path : archives) {
        for (const bool in_memory : {false, true}) {
            SCOPED_TRACE(path.filename().string() + (in_memory ? " in memory" : " in a file"));
            const std::string bytes = in_memory ? read_file(path) : std::string();
            const auto fd = support::open_regular_file(path).value();
            const zip::Source source =
                in_memory ? zip::Source::memory(bytes) : zip::Source::file(fd.get()).value();
            const auto archive = zip::Archive::open(source, roomy, "archive");
            ASSERT_TRUE(archive) << archive.error().message();
            ASSERT_EQ(archive->entries().size(), list.size());
            std::size_t at = 0;
            int wrong = 0;
            for (std::size_t i = 0; i < list.size() && wrong < 5; ++i) {
                const zip::Entry& entry = archive->entries()[i];
                const Read read = read_entry(*archive, entry);
                const bool same = entry.name == list[i].name && entry.size == list[i].size &&
                                  read.error.empty() && read.bytes == expected.substr(at, list[i].size);
                EXPECT_TRUE(same) << list[i].name << ": " << read.error << " (" << read.bytes.size() << " of "
                                  << list[i].size << " bytes)";
                EXPECT_LE(read.longest_piece, zip::piece_bytes);
                wrong += same ? 0 : 1;
                at += list[i].size;
            }
        }
    }
}

// Names are the bytes stored, never rewritten or merged; a repeated name counts by its last entry; types
// come from the name and the recorded mode.
TEST(Archive, NamesAreTheStoredBytes) {
    const std::string nfc = "caf\xC3\xA9";  // é as one code point
    const std::string nfd = "cafe\xCC\x81"; // e and a combining accent
    const std::string bytes = zip_fixtures::make_zip({
        {"docs\\readme.txt", "backslash"},
        {nfc, "composed"},
        {nfd, "decomposed"},
        {"bad\xFF\xFEname", "not UTF-8"},
        {"a.png", "first"},
        {"sub", "", false, {}, false, false, true},
        {"link", "/etc/passwd", false, {}, false, true},
        {"dir/", ""},
        {"a.png", "last"},
    });
    const auto archive = zip::Archive::open(zip::Source::memory(bytes), roomy, "archive").value();
    struct Case {
        std::string name;
        zip::EntryType type;
        std::string data; // for files
    };
    const std::vector<Case> cases = {
        {"docs\\readme.txt", zip::EntryType::File, "backslash"},
        {nfc, zip::EntryType::File, "composed"},
        {nfd, zip::EntryType::File, "decomposed"},
        {"bad\xFF\xFEname", zip::EntryType::File, "not UTF-8"},
        {"a.png", zip::EntryType::File, "last"},
        {"sub", zip::EntryType::Directory, ""},
        {"link", zip::EntryType::Other, ""},
        {"dir/", zip::EntryType::Directory, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zip::shown_name(c.name));
        const zip::Entry* entry = archive.find(c.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->name, c.name);
        EXPECT_EQ(entry->type, c.type);
        EXPECT_TRUE(archive.counts(*entry));
        if (c.type == zip::EntryType::File) {
            EXPECT_EQ(read_entry(archive, *entry).bytes, c.data);
        }
    }
    EXPECT_EQ(archive.entries().size(), 9u);
    EXPECT_FALSE(archive.counts(archive.entries()[4])); // the first a.png
    EXPECT_EQ(read_entry(archive, archive.entries()[4]).bytes, "first");
    for (const char* absent : {"docs/readme.txt", "cafe", "dir", "A.PNG"})
        EXPECT_EQ(archive.find(absent), nullptr) << absent;
    EXPECT_EQ(archive.describe(archive.entries()[3]), "archive entry bad\xEF\xBF\xBD\xEF\xBF\xBDname");
}

// A broken directory is named as such; a broken entry is named with its entry, fails only when read, and
// leaves every other entry readable.
TEST(Archive, ErrorsNameWhatIsWrong) {
    const std::string good = "good bytes";
    struct Case {
        std::string label;
        std::string bytes; // the archive
        std::string error; // a part of the message: of opening, or of reading entry "e"
        zip::Limits limits = roomy;
    };
    const auto with = [&](Entry entry) {
        return zip_fixtures::make_zip({{"first", good}, entry, {"last", good}});
    };
    std::string broken_directory = zip_fixtures::make_zip({{"e", good}, {"f", good}});
    broken_directory[broken_directory.rfind("PK\x01\x02") + 3] = 9; // the second record's signature
    const std::vector<Case> cases = {
        {"not an archive", "PK\x03\x04 and then nothing", "not a ZIP archive"},
        {"empty", "", "not a ZIP archive"},
        {"broken directory", broken_directory, "damaged ZIP archive: its central directory cannot be read"},
        {"too many entries", with({"e", good}), "archive has 3 entries, more than 2", {2, 1 << 20}},
        {"directory too large", with({"e", good}), "archive directory is larger than 100 bytes", {10, 100}},
        {"checksum", with({"e", good, true, {}, true}), "archive entry e is damaged: Invalid checksum"},
        {"stored checksum", with({"e", good, false, {}, true}),
         "archive entry e is damaged: Invalid checksum"},
        {"garbage for Deflate data", with({.name = "e", .data = good, .stored = std::string(40, '\xFF')}),
         "archive entry e cannot be read: "},
        {"more than declared", with({"e", std::string(100000, 'x'), true, 1000}),
         "archive entry e holds more than the 1000 bytes its directory declares"},
        {"fewer than declared", with({"e", good, false, 20}),
         "archive entry e is damaged: it holds 10 bytes, not the 20 its directory declares"},
        {"fewer than declared, Deflate", with({"e", good, true, 20}),
         "archive entry e is damaged: it holds 10 bytes, not the 20 its directory declares"},
        {"encrypted", with({.name = "e", .data = good, .encrypted = true}), "archive entry e is encrypted"},
        {"unknown method", with({.name = "e", .data = good, .method = 77}),
         "archive entry e cannot be read: "},
        {"broken local header", with({.name = "e", .data = good, .bad_local_header = true}),
         "archive entry e cannot be read: "},
        {"a directory", with({.name = "e/", .data = ""}), "archive entry e/ is not a regular file"},
        {"a symbolic link", with({.name = "e", .data = "target", .symlink = true}),
         "archive entry e is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto archive = zip::Archive::open(zip::Source::memory(c.bytes), c.limits, "archive");
        if (!archive) {
            EXPECT_NE(archive.error().message().find(c.error), std::string::npos)
                << archive.error().message();
            continue;
        }
        const zip::Entry* entry = archive->find("e");
        if (!entry)
            entry = archive->find("e/");
        ASSERT_NE(entry, nullptr);
        const Read read = read_entry(*archive, *entry);
        EXPECT_TRUE(read.error.starts_with(c.error)) << read.error;
        EXPECT_EQ(read.error.find("central directory"), std::string::npos) << read.error;
        for (const char* other : {"first", "last"}) {
            const Read fine = read_entry(*archive, *archive->find(other));
            EXPECT_EQ(fine.bytes, good) << other << ": " << fine.error;
        }
    }
}

// What the writer makes reads back whole, names as given, through the same module, and read_all refuses an
// entry declared larger than its cap before reading it.
TEST(Archive, WriterArchivesReadBack) {
    test_common::TempDir dir("zip");
    const auto path = dir.path() / "written.zip";
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"scenes/s0.json", "{}"},
        {"images/0.p\\ng", ""},
        {"images/1.cafe\xCC\x81", std::string(300'000, 'z')},
        {"pwpackage.json", "{\"scenes\":[]}"},
    };
    {
        const support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        auto writer = zip::Writer::open(fd.get(), 1'700'000'000).value();
        for (const auto& [name, data] : entries)
            ASSERT_TRUE(writer.add(name, data));
        ASSERT_TRUE(writer.finish());
    }
    const std::string bytes = read_file(path);
    const auto archive = zip::Archive::open(zip::Source::memory(bytes), roomy, "package").value();
    ASSERT_EQ(archive.entries().size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const zip::Entry& entry = archive.entries()[i];
        EXPECT_EQ(entry.name, entries[i].first);
        EXPECT_EQ(entry.type, zip::EntryType::File);
        EXPECT_EQ(archive.read_all(entry, 1 << 20).value(), entries[i].second);
    }
    const auto refused = archive.read_all(archive.entries()[2], 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "package entry images/1.cafe\xCC\x81 is larger than 1000 bytes");
}

} // namespace
