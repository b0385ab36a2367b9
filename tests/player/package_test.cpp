// The package format: manifest, writing, reading, and refusal of archives that try to escape.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "common/files.hpp"
#include "common/image_fixtures.hpp"
#include "common/limited_child.hpp"
#include "common/zip_fixtures.hpp"
#include "player/config.hpp"
#include "player/create.hpp"
#include "player/package.hpp"
#include "player_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using player::config::PackageConfig;
using namespace player_fixtures;

using test_common::read_file;
using test_common::write_file;

// Input for write_archive: a regular file unless type says otherwise. The link target matters only
// for a symbolic link.
struct ArchiveEntry {
    std::string name;
    std::string data;
    unsigned type = AE_IFREG;
    std::string link = {};
};

// What read_archive finds for an entry, with the type and permissions as the archive records them.
struct EntryInfo {
    std::string name;
    unsigned type;
    int perm;
    std::string data;
};

// Reads with libarchive and not with the player's own reader, so the packages written are judged
// by a second implementation.
std::vector<EntryInfo> read_archive(const fs::path& path) {
    std::vector<EntryInfo> out;
    archive* reader = archive_read_new();
    // The seekable reader works from the ZIP's central directory, which is where file types and
    // permissions are stored.
    archive_read_support_format_zip_seekable(reader);
    EXPECT_EQ(archive_read_open_filename(reader, path.c_str(), 65536), ARCHIVE_OK);
    archive_entry* entry;
    // The loop ends at the end of the archive and also at the first error, so a damaged archive
    // shows up as missing entries in the caller's checks.
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        // The entry belongs to the reader, which reuses it for the next header; everything needed
        // is copied out here.
        EntryInfo info{archive_entry_pathname(entry), archive_entry_filetype(entry),
                       static_cast<int>(archive_entry_perm(entry)), ""};
        char buffer[4096];
        la_ssize_t n;
        // A result of 0 means the end of the entry's data and a negative one an error; both end
        // the loop, and what was read so far is kept.
        while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0)
            info.data.append(buffer, static_cast<std::size_t>(n));
        out.push_back(std::move(info));
    }
    archive_read_free(reader);
    return out;
}

// Returns void because ASSERT_EQ leaves the function with a plain return when it fails.
void write_archive(const fs::path& path, const std::vector<ArchiveEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    // The data is stored as it is, so these archives also cover reading entries without
    // compression.
    archive_write_zip_set_compression_store(writer);
    ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    for (const auto& entry : entries) {
        archive_entry* header = archive_entry_new();
        archive_entry_set_pathname(header, entry.name.c_str());
        archive_entry_set_filetype(header, entry.type);
        archive_entry_set_perm(header, 0644);
        // A link carries its target in the header and has no data. A regular file has to declare
        // its size before the header is written.
        if (entry.type == AE_IFLNK)
            archive_entry_set_symlink(header, entry.link.c_str());
        else
            archive_entry_set_size(header, static_cast<la_int64_t>(entry.data.size()));
        archive_write_header(writer, header);
        if (!entry.data.empty())
            archive_write_data(writer, entry.data.data(), entry.data.size());
        archive_entry_free(header);
    }
    // Closing writes the central directory, without which the file is not a complete ZIP archive.
    archive_write_close(writer);
    archive_write_free(writer);
}

// A real image of two opaque pixels, red and green, small enough to be compared byte for byte
// after extraction.
std::string tiny_png() {
    return test_common::make_png({.width = 2,
                                  .height = 1,
                                  .bit_depth = 8,
                                  .color_type = PNG_COLOR_TYPE_RGBA,
                                  .data = {255, 0, 0, 255, 0, 255, 0, 255}});
}

// The argument is pasted in as raw JSON, so a plain path has to bring its own quotes. A track such
// as {"k": [[0, "a.png"], [2, "b.png"]]} can be passed instead; the scene's 4 frames leave room
// for key frames up to 3.
std::string image_scene(const std::string& file_json) {
    return fmt::format(R"({{"name": "s", "width": 64, "height": 48, "background": "#000000", "frames": 4,
        "nodes": [{{"kind": "image", "file": {}, "x": 0, "y": 0, "w": 10, "h": 10}}], "children": [0]}})",
                       file_json);
}

// The image paths that frame 0 of each scene of an animation shows.
std::vector<std::string> image_paths(const engine::animdef::AnimationDef& animation) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < animation.scenes.size(); ++i) {
        // The selector counts frames within scene i, so frame 0 is the first of that scene and not
        // of the document.
        auto scene = animation.build_scene(0, {engine::animdef::FrameSelector::Scene{i}});
        EXPECT_TRUE(scene) << scene.error().message();
        // The expectation above records the failure but does not return, so the scene must be
        // skipped before it is dereferenced.
        if (!scene)
            continue;
        // Only the scene's direct children are searched, which is where image_scene puts its
        // image.
        for (const auto& node : scene->children)
            if (const auto* image = std::get_if<renderer_core::scene::ImageNode>(&node.kind))
                paths.push_back(*image->path);
    }
    return paths;
}

// Points TMPDIR at a directory of the test for the lifetime of the object, so that leftovers show.
class TempRoot {
public:
    // The old value is copied before setenv is called, since the pointer from getenv may no longer
    // be valid once the environment changes.
    TempRoot() : root_(scratch_.path() / "tmp") {
        fs::create_directories(root_);
        const char* old = std::getenv("TMPDIR");
        if (old)
            old_ = old;
        ::setenv("TMPDIR", root_.c_str(), 1);
    }
    // Puts the variable back even when an assertion leaves the test early. A variable that did not
    // exist before is removed again, not set to an empty value.
    ~TempRoot() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    const fs::path& root() const { return root_; }
    const fs::path& scratch() const { return scratch_.path(); }
    // Every path below the scratch directory, outside the temporary root's own directories too.
    std::set<std::string> everything() const {
        // Relative names in a sorted set, so that two snapshots can be compared directly and a
        // failure shows which path was added or lost.
        std::set<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(scratch_.path()))
            out.insert(fs::relative(entry.path(), scratch_.path()).string());
        return out;
    }

private:
    // Has to be declared before root_, because members are initialised in this order and root_ is
    // made from its path. It is destroyed after the destructor has restored TMPDIR.
    TempDir scratch_;
    fs::path root_;
    std::optional<std::string> old_;
};

// Changes the working directory of the whole process for one scope, so that a test can pass
// relative paths. The old directory is remembered before the change and restored however the scope
// is left.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const fs::path& path) : old_(fs::current_path()) { fs::current_path(path); }
    ~CurrentDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(PackageConfig, ReadsAndWritesTheManifest) {
    const PackageConfig config{
        {"scenes/s0.json", "scenes/s1.json"}, 25, {{"a.png", "images/0.png"}, {"b", "images/1"}}};
    // The exact text is fixed: compact, with the fields in the order scenes, fps, image_map.
    EXPECT_EQ(
        config.to_json(),
        R"({"scenes":["scenes/s0.json","scenes/s1.json"],"fps":25,"image_map":{"a.png":"images/0.png","b":"images/1"}})");
    EXPECT_EQ(PackageConfig::from_json(config.to_json()).value(), config);

    struct Case {
        std::string text;
        std::string error; // empty: loads
    };
    // Unknown fields are accepted, as "extra" shows, but missing, repeated or negative ones are
    // not. A missing field is known only when the object closes, so the error points at column 31,
    // the final brace of that 31-character text.
    const std::vector<Case> cases = {
        {R"({"scenes": [], "fps": 1, "image_map": {}, "extra": [1, 2]})", ""},
        {R"({"scenes": [], "image_map": {}})", "missing field `fps` at line 1 column 31"},
        {R"({"scenes": [], "fps": 1, "fps": 2, "image_map": {}})", "duplicate field `fps`"},
        {R"("x")", "invalid type: string \"x\", expected struct PackageConfig"},
        {R"({"scenes": [], "fps": -1, "image_map": {}})", "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = PackageConfig::from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error().message();
        } else {
            ASSERT_FALSE(read);
            // Only the start is compared, because a message may go on with the position in the
            // text, which most of the cases leave out.
            EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error().message();
        }
    }
}

// Follows one project through the writer, the raw archive and the loader. The package is written
// twice, the second time with an extra document.
TEST(Package, RoundTripSharesImagesAndRewritesReferences) {
    TempRoot temp;
    const fs::path project = temp.scratch() / "project";
    fs::create_directories(project / "pics");
    // All the image files get the same bytes, so entries can only be shared because two references
    // name the same file and never because the contents match.
    const std::string png = tiny_png();
    write_file(project / "logo.png", png);
    write_file(project / "pics" / "noext", png);
    write_file(project / "pics" / ".hidden", png);
    write_file(project / "pics" / "a.png", png);
    write_file(project / "pics" / "b.png", png);
    write_file(project / "pics" / "c.png", png);
    // The file lies outside the project and is named .jpg although it holds a PNG, which shows
    // that the extension comes from the name.
    const fs::path absolute = temp.scratch() / "art.jpg";
    write_file(absolute, png);

    // Two documents name logo.png, a third ./logo.png; a track names three files; a text node's content
    // equals an image path string.
    const std::string text_scene = R"({"name": "t", "width": 64, "height": 48, "background": "#000000",
        "frames": 2, "nodes": [{"kind": "text", "x": 0, "y": 0, "w": 10, "h": 10, "children": [1]},
        {"kind": "tspan", "text": "logo.png"}], "children": [0]})";
    // The argument to image_scene includes the JSON quotes, here and in the documents below.
    write_file(project / "a.json", document({image_scene(R"("logo.png")"), image_scene(R"("pics/noext")")}));
    write_file(project / "b.json",
               document({image_scene(R"("logo.png")"), image_scene(R"("pics/.hidden")")}));
    write_file(project / "c.json",
               document({image_scene(R"("./logo.png")"),
                         image_scene(R"({"k": [[0, "pics/a.png"], [1, "pics/b.png"], [2, "pics/c.png"]]})"),
                         image_scene('"' + absolute.string() + '"')}));
    {
        // The documents and the output are given by relative names, so the project has to be the
        // working directory while the package is written.
        CurrentDirectory in(project);
        ASSERT_TRUE(player::create::create_package({"a.json", "b.json", "c.json"}, 24, "show.pwpkg"));
    }

    const auto entries = read_archive(project / "show.pwpkg");
    // Three documents, seven image files and the manifest: 11 entries.
    ASSERT_EQ(entries.size(), 3u + 7u + 1u);
    // Every local header: Deflate (method 8), not encrypted (flag bit 0).
    const std::string bytes = read_file(project / "show.pwpkg");
    std::size_t local_headers = 0;
    // Searches the raw bytes for the signature that opens a local file header. From there the
    // flags are at offset 6 and the compression method, two bytes with the low one first, at
    // offset 8.
    for (auto at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
        ++local_headers;
        EXPECT_EQ(bytes[at + 8], 8);
        EXPECT_EQ(bytes[at + 9], 0);
        EXPECT_EQ(bytes[at + 6] & 1, 0);
    }
    // Guards against a search that finds nothing: the checks inside the loop would then pass
    // without having looked at a single entry.
    EXPECT_GE(local_headers, entries.size());
    EXPECT_EQ(entries[0].name, "scenes/s0.json");
    EXPECT_EQ(entries[1].name, "scenes/s1.json");
    EXPECT_EQ(entries[2].name, "scenes/s2.json");
    // The document is stored unchanged, with its original image paths. They are replaced on
    // loading, through the image_map.
    EXPECT_EQ(entries[0].data, read_file(project / "a.json"));
    EXPECT_EQ(entries.back().name, "pwpackage.json");
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.type, AE_IFREG) << entry.name;
        EXPECT_EQ(entry.perm, 0644) << entry.name;
    }
    const auto read_manifest = PackageConfig::from_json(entries.back().data);
    ASSERT_TRUE(read_manifest) << read_manifest.error().message() << ": " << entries.back().data;
    const auto& manifest = *read_manifest;
    EXPECT_EQ(manifest.fps, 24u);
    EXPECT_EQ(manifest.scenes,
              (std::vector<std::string>{"scenes/s0.json", "scenes/s1.json", "scenes/s2.json"}));
    // Eight different path strings lead to seven files, as logo.png and ./logo.png are two keys
    // for the same entry.
    ASSERT_EQ(manifest.image_map.size(), 8u);
    EXPECT_EQ(manifest.image_map.at("logo.png"), manifest.image_map.at("./logo.png"));
    EXPECT_TRUE(manifest.image_map.at("logo.png").ends_with(".png"));
    EXPECT_TRUE(manifest.image_map.at(absolute.string()).ends_with(".jpg"));
    // A name without an extension gets none in the archive, and the dot that starts .hidden does
    // not count as one.
    for (const char* bare : {"pics/noext", "pics/.hidden"}) {
        const std::string& entry = manifest.image_map.at(bare);
        EXPECT_EQ(entry.find('.'), std::string::npos) << bare << " -> " << entry;
    }
    // Collecting the values in a set removes the duplicates, which leaves one name for each file
    // stored.
    std::set<std::string> image_entries;
    for (const auto& [key, entry] : manifest.image_map)
        image_entries.insert(entry);
    EXPECT_EQ(image_entries.size(), 7u);

    write_file(project / "text.json", document({text_scene}));
    {
        CurrentDirectory in(project);
        // Overwrites the earlier package. The manifest read from the first one is still used
        // below, which works because the added document refers to no further image and the entry
        // names come out the same.
        ASSERT_TRUE(
            player::create::create_package({"a.json", "b.json", "c.json", "text.json"}, 24, "show.pwpkg"));
    }

    // Declared outside the block so that the path can still be tested after the loaded package is
    // gone.
    fs::path extracted;
    {
        auto loaded = player::open::load_package(project / "show.pwpkg");
        ASSERT_TRUE(loaded) << loaded.error().message();
        extracted = loaded->temp_dir.path();
        EXPECT_EQ(extracted.parent_path(), temp.root());
        EXPECT_TRUE(extracted.filename().string().starts_with("pelliwarp-player-"));
        // Only the owner may enter the extracted files, also where the temporary directory is
        // shared with other users.
        EXPECT_EQ(fs::status(extracted).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(loaded->fps, 24u);
        ASSERT_EQ(loaded->animations.size(), 4u);
        // A loaded document names its images by absolute path: the extraction directory followed
        // by the entry from the image_map.
        const std::string logo = (extracted / manifest.image_map.at("logo.png")).string();
        EXPECT_EQ(read_file(logo), png);
        EXPECT_EQ(
            image_paths(loaded->animations[0]),
            (std::vector<std::string>{logo, (extracted / manifest.image_map.at("pics/noext")).string()}));
        // This document wrote ./logo.png and the first one logo.png; both end at the same
        // extracted file.
        EXPECT_EQ(image_paths(loaded->animations[2])[0], logo);
        EXPECT_EQ(image_paths(loaded->animations[2])[2],
                  (extracted / manifest.image_map.at(absolute.string())).string());
        // Text equal to an image path string is rewritten too: the replacement works on the text.
        const auto& span = loaded->animations[3]
                               .scenes[0]
                               .nodes.at(engine::basictypes::NodeId{1})
                               .kind.get<engine::nodes::NodeKind::TextSpan>();
        using TextConst = engine::values::TextExpr::Const;
        // The tspan held only the words logo.png and now holds the full path of the extracted
        // file.
        EXPECT_EQ(*std::get<TextConst>(span.text.expr->form).value, logo);
    }
    // The loaded package owned the directory and took it along when the block ended.
    EXPECT_FALSE(fs::exists(extracted));
}

// The cases share one directory with bad inputs of each kind; each fails for its own reason and
// with an exact message.
TEST(Package, WriterFailures) {
    TempDir dir;
    write_file(dir.path() / "doc.json", document({image_scene(R"("missing.png")")}));
    write_file(dir.path() / "bad.json", R"({"scenes": []})");
    // Larger than a player takes (sparse: nothing is written), and a FIFO that no one writes.
    write_file(dir.path() / "big.json", "");
    // One byte over the limit of 64 MiB = 67108864 bytes.
    std::filesystem::resize_file(dir.path() / "big.json", (64 << 20) + 1);
    // Opening a FIFO to read normally waits for a writer, so a writer of packages that did not
    // look at the file type would hang here.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
    struct Case {
        std::vector<fs::path> documents;
        fs::path output;
        std::string error;
    };
    // The last case uses the document with the missing image too, yet reports the output path: the
    // output is created before the images are read. The first case therefore fails with an output
    // already begun.
    const std::vector<Case> cases = {
        {{"doc.json"}, "out.pwpkg", "reading image ./missing.png: No such file or directory"},
        {{"bad.json"}, "out.pwpkg", "animation must contain at least one scene"},
        {{"absent.json"}, "out.pwpkg", "No such file or directory"},
        {{"big.json"}, "out.pwpkg", "file is larger than 67108864 bytes"},
        {{"fifo.json"}, "out.pwpkg", "not a regular file"},
        {{"doc.json"}, "no/such/dir/out.pwpkg", "creating no/such/dir/out.pwpkg: No such file or directory"},
    };
    // The messages repeat paths as they were given, so short relative names keep the expected
    // texts independent of the temporary directory.
    CurrentDirectory in(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto written = player::create::create_package(c.documents, 30, c.output);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), c.error);
    }
    // A failed write leaves an earlier package as it was, and nothing of its own beside it.
    write_file(dir.path() / "out.pwpkg", "an earlier package");
    // Fails on the missing image again, after the output was begun. The existing package may only
    // be replaced once the new one is complete.
    ASSERT_FALSE(player::create::create_package({"doc.json"}, 30, "out.pwpkg"));
    EXPECT_EQ(read_file(dir.path() / "out.pwpkg"), "an earlier package");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    // Exactly the inputs and the earlier package. An unfinished output under any other name would
    // appear as an extra entry.
    EXPECT_EQ(names,
              (std::vector<std::string>{"bad.json", "big.json", "doc.json", "fifo.json", "out.pwpkg"}));
}

// The writer accepts an empty list and makes a package with a manifest alone; it is the loader
// that refuses it.
TEST(Package, EmptyDocumentListIsRefusedOnLoad) {
    TempRoot temp;
    const fs::path package = temp.scratch() / "empty.pwpkg";
    ASSERT_TRUE(player::create::create_package({}, 30, package));
    const auto entries = read_archive(package);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].data, R"({"scenes":[],"fps":30,"image_map":{}})");
    auto loaded = player::open::load_package(package);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "package contains no scenes");
    // The refusal comes from the loader, which must remove any directory it had made by then.
    EXPECT_TRUE(fs::is_empty(temp.root()));
}

// Every package here is small; what it declares or unpacks to is not. Each load runs in a child under
// memory, file-size and time limits, so a regression fails the case instead of filling the machine.
TEST(Package, HostilePackagesAreRefusedWithoutLeftovers) {
    using zip_fixtures::Entry;
    constexpr std::uint64_t GiB = 1ull << 30;
    // Both arguments are raw JSON, so a case can put lists or maps of any shape into the manifest.
    const auto manifest = [](std::string scenes, std::string image_map = "{}") {
        return Entry{"pwpackage.json",
                     fmt::format(R"({{"scenes":{},"fps":30,"image_map":{}}})", scenes, image_map)};
    };
    const Entry good_manifest = manifest(R"(["scenes/s0.json"])");
    const Entry good_scene{"scenes/s0.json", document({scene_json(3)})};
    // 16 MiB of one repeated byte compresses to very little, so the package file stays small while
    // its content does not.
    const std::string zeros(16 << 20, '\0');
    const std::string spaces(16 << 20, ' ');

    std::vector<Entry> many_entries{good_scene, good_manifest};
    // Together with the document and the manifest this makes 10,002 entries, over the limit of
    // 10,000.
    for (int i = 0; i < 10'000; ++i)
        many_entries.push_back({fmt::format("images/{}", i), "", false});
    // Builds only the part below images/, which is itself a level: 32 levels here make a name 33
    // directories deep.
    const auto deep_dirs = [](int levels) {
        std::string path;
        for (int i = 0; i < levels; ++i)
            path += "a/";
        return path;
    };
    std::vector<Entry> many_directories{good_scene, good_manifest};
    // 1000 different subdirectories and images/ itself make 1001, one more than allowed.
    for (int i = 0; i < 1000; ++i)
        many_directories.push_back({fmt::format("images/{}/x.png", i), "", false});
    // Repeats one document name, with commas between. The archive stays the same size however
    // often its entry is listed.
    const auto listed = [](int times) {
        std::string list;
        for (int i = 0; i < times; ++i)
            list += i ? R"(,"scenes/s0.json")" : R"("scenes/s0.json")";
        return list;
    };

    // 4000 strings "a" and a manifest that maps "a" to a name of 1 MB: 4 GB once replaced.
    std::string many_a = R"({"scenes": [], "x": [)";
    for (int i = 0; i < 4000; ++i)
        many_a += i ? R"(,"a")" : R"("a")";
    many_a += "]}";
    const std::string long_name = "images/" + std::string(1 << 20, 'n');

    // What is put at the package path: an archive made from entries, given bytes, a special file,
    // a directory or nothing at all.
    enum class Kind { Zip, Bytes, Fifo, Directory, Missing };
    struct Case {
        std::string label;
        std::vector<Entry> entries;
        std::string error; // a part of the message; empty: loads
        Kind kind = Kind::Zip;
        std::string bytes = {};
    };
    // The strings with an explicit length hold a NUL byte, at which a plain literal would end.
    // Five images of 3.5 GiB declare 17.5 GiB; a 32-bit sum would wrap to 1.5 GiB and seem to fit
    // under the 2 GiB limit. Five listings of a 60 MiB document make 300 MiB, over the 256 MiB
    // allowed together. Two make only 120 MiB and pass that limit, but are refused for the memory
    // they would take once read.
    const std::vector<Case> cases = {
        // Names that would leave the directory, or are not files.
        {"parent", {good_scene, {"images/../../escape.png", "x"}, good_manifest}, "images/../../escape.png"},
        {"deep parent", {good_scene, {"images/a/../../../escape.png", "x"}, good_manifest}, "escape.png"},
        {"symlink",
         {good_scene, {"images/link", "/etc/passwd", false, {}, false, true}, good_manifest},
         "package entry images/link is not a regular file"},
        {"absolute, not an image entry", {good_scene, {"/images/abs.png", "x"}, good_manifest}, ""},
        {"repeated separators stay inside", {good_scene, {"images//sub/a.png", "x"}, good_manifest}, ""},
        {"NUL in an image name",
         {good_scene, {std::string("images/a.png\0/../../x", 21), "x"}, good_manifest},
         "package entry images/a.png\\0/../../x has a NUL byte in its name"},
        {"NUL in the manifest's name",
         {good_scene, {std::string("pwpackage.json\0junk", 19), good_manifest.data}},
         "has a NUL byte in its name"},
        // Missing and broken parts.
        {"no manifest", {good_scene}, "archive has no entry pwpackage.json"},
        {"missing document", {good_manifest}, "archive has no entry scenes/s0.json"},
        {"no scenes", {good_scene, manifest("[]")}, "package contains no scenes"},
        {"bad document", {{"scenes/s0.json", "{}"}, good_manifest}, "missing field `scenes`"},
        {"manifest without fps",
         {good_scene, {"pwpackage.json", R"({"scenes":[],"image_map":{}})"}},
         "missing field `fps`"},
        {"image checksum",
         {good_scene, {"images/a.png", "pixels", true, {}, true}, good_manifest},
         "Invalid checksum"},
        {"document checksum",
         {{"scenes/s0.json", good_scene.data, true, {}, true}, good_manifest},
         "Invalid checksum"},
        {"stored document checksum",
         {{"scenes/s0.json", good_scene.data, false, {}, true}, good_manifest},
         "Invalid checksum"},
        {"document stored under images/",
         {{"images/s0.json", good_scene.data}, manifest(R"(["images/s0.json"])")},
         ""},
        {"not a ZIP archive", {}, "not a ZIP archive", Kind::Bytes, "PK\x03\x04 and then nothing"},
        // Zip bombs: what the directory declares is refused before anything is written.
        {"a 3 GiB image",
         {good_scene, {"images/a.png", "x", true, 3 * GiB}, good_manifest},
         "package images are larger than 2147483648 bytes"},
        {"five images of 3.5 GiB",
         {good_scene,
          {"images/0.png", "x", true, 7 * GiB / 2},
          {"images/1.png", "x", true, 7 * GiB / 2},
          {"images/2.png", "x", true, 7 * GiB / 2},
          {"images/3.png", "x", true, 7 * GiB / 2},
          {"images/4.png", "x", true, 7 * GiB / 2},
          good_manifest},
         "package images are larger than 2147483648 bytes"},
        {"a 5 GiB image in ZIP64 sizes",
         {good_scene, {"images/a.png", "x", true, 5 * GiB}, good_manifest},
         "package images are larger than 2147483648 bytes"},
        {"an image larger than it declares",
         {good_scene, {"images/a.png", zeros, true, 1000}, good_manifest},
         "package entry images/a.png holds more than the 1000 bytes its directory declares"},
        {"more than 10000 entries", many_entries, "package has 10002 entries, more than 10000"},
        // Names that cost directories without bound.
        {"a name 33 directories deep",
         {good_scene, {"images/" + deep_dirs(32) + "x.png", "x"}, good_manifest},
         "package entry images/" + deep_dirs(32) + "x.png lies more than 32 directories deep"},
        {"a name 2000 directories deep",
         {good_scene, {"images/" + deep_dirs(2000) + "x.png", ""}, good_manifest},
         "lies more than 32 directories deep"},
        {"names needing 1001 directories", many_directories,
         "package images need more than 1000 directories"},
        // Document bombs.
        {"a 900 MiB document",
         {{"scenes/s0.json", spaces, true, 900 << 20}, good_manifest},
         "scene document scenes/s0.json is larger than 67108864 bytes"},
        {"documents together",
         {{"scenes/s0.json", spaces, true, 60 << 20},
          manifest(
              R"(["scenes/s0.json","scenes/s0.json","scenes/s0.json","scenes/s0.json","scenes/s0.json"])")},
         "scene documents are larger than 268435456 bytes together"},
        {"a document larger than it declares",
         {{"scenes/s0.json", spaces, true, 4096}, good_manifest},
         "package entry scenes/s0.json holds more than the 4096 bytes its directory declares"},
        // Listings: each is read as a document of its own.
        {"a document listed 10001 times",
         {good_scene, manifest("[" + listed(10'001) + "]")},
         "package lists more than 10000 scene documents"},
        {"listings read past the memory budget",
         {{"scenes/s0.json", spaces, true, 60 << 20}, manifest("[" + listed(2) + "]")},
         "scene documents would take about 1200 MiB once read, more than the memory budget of 1024 MiB"},
        {"replacements without bound",
         {{"scenes/s0.json", many_a}, manifest(R"(["scenes/s0.json"])", R"({"a":")" + long_name + R"("})")},
         "scene document scenes/s0.json is larger than 67108864 bytes once its image paths are replaced"},
        // Image references that lead outside the package.
        {"image_map to an absolute path",
         {good_scene, manifest(R"(["scenes/s0.json"])", R"({"logo.png":"/abs/secret.png"})")},
         "package image_map names /abs/secret.png, which is outside the package"},
        {"image_map to a parent",
         {good_scene, manifest(R"(["scenes/s0.json"])", R"({"logo.png":"images/../../secret.png"})")},
         "package image_map names images/../../secret.png, which is outside the package"},
        {"absolute image path in a document",
         {{"scenes/s0.json", document({image_scene(R"("/etc/hostname")")})}, good_manifest},
         "scene document scenes/s0.json names the image /etc/hostname, which is outside the package"},
        {"parent image path in a document",
         {{"scenes/s0.json", document({image_scene(R"({"k": [[0, "a.png"], [2, "../b.png"]]})")})},
          good_manifest},
         "scene document scenes/s0.json names the image ../b.png, which is outside the package"},
        // The package path itself.
        {"a FIFO", {}, ": not a regular file", Kind::Fifo},
        {"a directory", {}, ": Is a directory", Kind::Directory},
        {"missing", {}, ": No such file or directory", Kind::Missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempRoot temp;
        // The package lies beside the temporary root and not in it, so the root is empty before
        // each load.
        const fs::path package = temp.scratch() / "p.pwpkg";
        switch (c.kind) {
        case Kind::Zip:
            write_file(package, zip_fixtures::make_zip(c.entries));
            break;
        case Kind::Bytes:
            write_file(package, c.bytes);
            break;
        case Kind::Fifo:
            // Nobody writes to it, so a loader that opened it and waited would be stopped by the
            // child's time limit.
            ASSERT_EQ(::mkfifo(package.c_str(), 0600), 0);
            break;
        case Kind::Directory:
            fs::create_directory(package);
            break;
        case Kind::Missing:
            break;
        }
        // Taken after the package has been put in place, so that only what the load itself adds or
        // removes makes a difference.
        const auto before = temp.everything();
        // The child works on the same directories, so its leftovers are visible here. The loaded
        // package is destroyed as the lambda returns, which is why accepted packages must leave
        // nothing behind either.
        const auto result = test_common::run_limited({}, [&] {
            auto loaded = player::open::load_package(package);
            return loaded ? std::string("loaded") : "error: " + loaded.error().message();
        });
        // A child that crashed or ran into a limit counts as a failure, even where a refusal is
        // expected.
        ASSERT_EQ(result.status, 0) << "signal " << result.signal;
        if (c.error.empty())
            EXPECT_EQ(result.output, "loaded");
        else
            EXPECT_NE(result.output.find(c.error), std::string::npos) << result.output;
        // Nothing was written anywhere, and the temporary directory is gone.
        EXPECT_EQ(temp.everything(), before);
        EXPECT_TRUE(fs::is_empty(temp.root()));
        // The snapshots cover only the scratch directory; an entry written to its absolute name
        // would land outside it.
        EXPECT_FALSE(fs::exists("/images/abs.png"));
    }
}

// Image references end up at the extracted files whatever the temporary directory is called, also when
// the document wrote a path with escapes, and never outside the package.
TEST(Package, ImageReferencesLeadToTheExtractedFiles) {
    TempDir scratch;
    // The quotes and the backslash have a meaning in JSON. The path is put into the document's
    // text, so without escaping it would end the string early or change it.
    const fs::path tmp = scratch.path() / "a \"quoted\" and back\\slashed tmp";
    fs::create_directories(tmp);
    const std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);

    const std::string png = tiny_png();
    const fs::path package = scratch.path() / "p.pwpkg";
    write_file(
        package,
        zip_fixtures::make_zip(
            {{"scenes/s0.json", document({image_scene(R"("logo.png")"), image_scene(R"("caf\u00e9.png")"),
                                          image_scene(R"("images/1.png")"),
                                          image_scene(R"({"k": [[0, "caf\u00e9.png"], [2, "logo.png"]]})")})},
             {"images/0.png", png},
             {"images/1.png", png},
             {"pwpackage.json",
              R"({"scenes":["scenes/s0.json"],"fps":30,"image_map":{"logo.png":"images/0.png","café.png":"images/1.png"}})"}}));
    {
        auto loaded = player::open::load_package(package);
        ASSERT_TRUE(loaded) << loaded.error().message();
        const fs::path root = loaded->temp_dir.path();
        EXPECT_EQ(root.parent_path(), tmp);
        const std::string first = (root / "images/0.png").string();
        const std::string second = (root / "images/1.png").string();
        const auto paths = image_paths(loaded->animations[0]);
        // At frame 0 the track shows its first key frame, café.png, so the last three scenes all
        // show images/1.png.
        EXPECT_EQ(paths, (std::vector<std::string>{first, second, second, second}));
        for (const auto& path : paths)
            EXPECT_EQ(read_file(path), png) << path;
        // The helpers that draw the frames read the same documents again from what is kept beside them.
        const auto again = player::open::read_extracted_documents(root);
        ASSERT_TRUE(again) << again.error().message();
        ASSERT_EQ(again->size(), 1u);
        EXPECT_EQ(image_paths((*again)[0]), paths);
        // The track's second key frame.
        auto later = loaded->animations[0].build_scene(2, {engine::animdef::FrameSelector::Scene{3}});
        ASSERT_TRUE(later) << later.error().message();
        EXPECT_EQ(*std::get<renderer_core::scene::ImageNode>(later->children[0].kind).path, first);
    }
    // Leaving the block destroyed the loaded package and with it the only directory made here.
    EXPECT_TRUE(fs::is_empty(tmp));
    if (old_tmpdir.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
}

// Entry names are the bytes the archive stores, by one rule for the directory, the manifest and the
// extraction: no rewriting of separators or Unicode forms, distinct names never merged, a repeated name
// taken from its last entry, and entries the package does not use never fail it.
TEST(Package, EntryNamesAreTheStoredBytes) {
    using zip_fixtures::Entry;
    const std::string nfc = "images/\xC3\xA9.png";  // é as one code point
    const std::string nfd = "images/e\xCC\x81.png"; // e and a combining acute accent
    const auto manifest = [](std::string scenes, std::string image_map = "{}") {
        return Entry{"pwpackage.json",
                     fmt::format(R"({{"scenes":{},"fps":30,"image_map":{}}})", scenes, image_map)};
    };
    const Entry good_manifest = manifest(R"(["scenes/s0.json"])");
    const Entry good_scene{"scenes/s0.json", document({scene_json(3)})};
    struct Case {
        std::string label;
        std::vector<Entry> entries;
        // The complete set expected, so a file that should not have been extracted fails the case
        // just as a missing one does.
        std::map<std::string, std::string> files; // below the temporary directory, with their bytes
        // The default matches good_scene. Other counts tell which of several documents was really
        // loaded.
        std::uint32_t frames = 3;                 // of the loaded document
    };
    // In the backslash case both the C++ and the JSON spelling stand for a single backslash, so
    // the names agree byte for byte. The entry images/sub is marked as a directory without ending
    // in a slash; extracted as a file, it would block images/sub/a.png. In the last case the first
    // copy has 5 frames and the second 3, so the default of 3 shows that the last one was taken.
    const std::vector<Case> cases = {
        {"an unused entry with a backslash",
         {good_scene, {"docs\\readme.txt", "read me"}, good_manifest},
         {}},
        {"a document named with a backslash",
         {{"scenes\\s0.json", document({scene_json(4)})}, manifest(R"(["scenes\\s0.json"])")},
         {},
         4},
        {"an unused NFD name", {good_scene, {"docs/cafe\xCC\x81.txt", "x"}, good_manifest}, {}},
        {"a directory entry without a slash",
         {good_scene,
          {"images/sub", "", false, {}, false, false, true},
          {"images/sub/a.png", "a"},
          good_manifest},
         {{"images/sub/a.png", "a"}}},
        {"NFC and NFD copies stay apart",
         {good_scene, {nfc, "composed"}, {nfd, "decomposed"}, good_manifest},
         {{nfc, "composed"}, {nfd, "decomposed"}}},
        {"a repeated image name takes the last entry",
         {good_scene, {"images/a.png", "first"}, {"images/a.png", "last"}, good_manifest},
         {{"images/a.png", "last"}}},
        {"a repeated document name takes the last entry",
         {{"scenes/s0.json", document({scene_json(5)})}, good_scene, good_manifest},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempRoot temp;
        const fs::path package = temp.scratch() / "p.pwpkg";
        write_file(package, zip_fixtures::make_zip(c.entries));
        {
            auto loaded = player::open::load_package(package);
            ASSERT_TRUE(loaded) << loaded.error().message();
            ASSERT_EQ(loaded->animations.size(), 1u);
            // The global selector counts the frames of the whole document.
            EXPECT_EQ(loaded->animations[0].frame_count({engine::animdef::FrameSelector::Global{}}),
                      c.frames);
            std::map<std::string, std::string> files;
            // The documents kept for the helpers are not extracted entries.
            for (const auto& entry : fs::recursive_directory_iterator(loaded->temp_dir.path()))
                if (entry.is_regular_file() &&
                    entry.path().filename() != player::open::extracted_documents_name)
                    files[fs::relative(entry.path(), loaded->temp_dir.path()).string()] =
                        read_file(entry.path());
            // Entries outside images/, such as docs\readme.txt, were accepted but must not appear
            // here.
            EXPECT_EQ(files, c.files);
        }
        // The loaded package went out of scope with the inner block, so its files have to be gone.
        EXPECT_TRUE(fs::is_empty(temp.root()));
    }
}

// Images in subdirectories are extracted there, up to the deepest name allowed, the directories they share
// made once.
TEST(Package, SubdirectoryImagesAreExtracted) {
    TempRoot temp;
    const fs::path package = temp.scratch() / "p.pwpkg";
    std::string deepest = "images/";
    // With images/ itself this makes 32 directories, the deepest name still accepted; one more is
    // refused in the test of hostile packages.
    for (int i = 0; i < 31; ++i)
        deepest += "d/";
    // The two subdirectories take turns, so each is needed again after another was used, and the
    // loader must accept that it already exists. The entries come from libarchive and are stored
    // uncompressed.
    write_archive(package, {{"scenes/s0.json", document({scene_json(2)})},
                            {"images/sub/a.png", "bytes"},
                            {deepest + "x.png", "deep"},
                            {"images/sub/b.png", "more"},
                            {deepest + "y.png", "as deep"},
                            {"pwpackage.json", R"({"scenes":["scenes/s0.json"],"fps":5,"image_map":{}})"}});
    auto loaded = player::open::load_package(package);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(read_file(loaded->temp_dir.path() / "images/sub/a.png"), "bytes");
    EXPECT_EQ(read_file(loaded->temp_dir.path() / "images/sub/b.png"), "more");
    // Reading both deep files back shows that the second did not disturb the first in the
    // directory they share.
    EXPECT_EQ(read_file(loaded->temp_dir.path() / (deepest + "x.png")), "deep");
    EXPECT_EQ(read_file(loaded->temp_dir.path() / (deepest + "y.png")), "as deep");
    EXPECT_EQ(loaded->fps, 5u);
}

// A package the writer made plays whatever the sizes of its files: documents and images whose compressed
// data ends as the reader's output buffer fills (a small SVG followed by runs of newlines).
TEST(Package, WrittenPackagesLoadWhateverTheirSizes) {
    TempRoot temp;
    const fs::path project = temp.scratch() / "project";
    fs::create_directories(project);
    // A complete image of 62 characters, to which any number of newlines can be added without
    // changing what it shows.
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)";
    // The lengths lie around multiples of 8192. A run of newlines compresses to almost nothing, so
    // the compressed data can end while much of the output has still to be delivered.
    for (const std::size_t newlines : {8162u, 8170u, 8193u, 16384u}) {
        SCOPED_TRACE(newlines);
        const std::string image = svg + std::string(newlines, '\n');
        write_file(project / "logo.svg", image);
        // JSON allows white space after the document, so the document grows by the same amount as
        // the image and still loads.
        write_file(project / "doc.json",
                   document({image_scene(R"("logo.svg")")}) + std::string(newlines, '\n'));
        {
            CurrentDirectory in(project);
            ASSERT_TRUE(player::create::create_package({"doc.json"}, 30, "show.pwpkg"));
        }
        auto loaded = player::open::load_package(project / "show.pwpkg");
        ASSERT_TRUE(loaded) << loaded.error().message();
        // The whole content is compared, so output cut short at the end of a buffer would be
        // noticed even though only newlines were lost.
        EXPECT_EQ(read_file(image_paths(loaded->animations[0]).at(0)), image);
    }
}

} // namespace
