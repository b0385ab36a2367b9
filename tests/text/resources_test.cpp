/*
 * Tests how font files are found, loaded and aliased, and how such changes reach a thread that has
 * already laid out text. Resources is a single instance for the process, so what one test sets can
 * still be there in the next; the tests therefore compare the generation and the font database
 * before and after a call. Two helpers look at the outcome through Pango and fontconfig, and the
 * captured log shows which fonts and aliases were refused. The directory walk and the name rules
 * are tested on their own, without that instance.
 */
#include "text/resources.hpp"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/captured_log.hpp"
#include "common/temp_dir.hpp"
#include "text/text_layout.hpp"

namespace {

namespace fs = std::filesystem;
using renderer_core::resources::Resources;

// The tests copy font files from here and expect DejaVu family names back, so these fonts must be
// installed.
const fs::path dejavu_dir = "/usr/share/fonts/truetype/dejavu";

using test_common::CapturedLog;
using test_common::TempDir;

class ResourcesTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so init() is called many times in one process and has
    // to tolerate that.
    void SetUp() override {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        Resources::init();
    }
};

// Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The family the calling thread's default font map picks for a CSS family list.
std::string resolved_family(const char* families) {
    // Comes before the default map is fetched, so that the answer reflects the current fonts and
    // aliases.
    renderer_core::text_layout::use_thread_fonts();
    PangoFontMap* map = pango_cairo_font_map_get_default();
    // The context and the font are references owned here and must be released; the default font
    // map is only borrowed.
    std::unique_ptr<PangoContext, decltype(&g_object_unref)> context(pango_font_map_create_context(map),
                                                                     g_object_unref);
    std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)> description(
        pango_font_description_from_string(families), pango_font_description_free);
    // Parsing a description from a string can take trailing words such as "Bold" or a number as
    // style and size. Setting the family again puts the whole list back as given.
    pango_font_description_set_family(description.get(), families);
    std::unique_ptr<PangoFont, decltype(&g_object_unref)> font(
        pango_font_map_load_font(map, context.get(), description.get()), g_object_unref);
    // Describes the font that was loaded, so the name is the family really picked and not the list
    // asked for.
    std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)> used(
        pango_font_describe(font.get()), pango_font_description_free);
    // The characters belong to `used`; they are copied into the returned string before it is
    // freed.
    return pango_font_description_get_family(used.get());
}

// Whether the font set of the calling thread's default font map holds a face read from `file`.
bool thread_fonts_hold_file(const fs::path& file) {
    renderer_core::text_layout::use_thread_fonts();
    FcConfig* config = pango_fc_font_map_get_config(PANGO_FC_FONT_MAP(pango_cairo_font_map_get_default()));
    FcPattern* pattern = FcPatternCreate();
    // The file path is the only condition, so the list holds just the faces read from that file.
    // The path must be spelled as it was when the font was loaded.
    FcPatternAddString(pattern, FC_FILE, reinterpret_cast<const FcChar8*>(file.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* fonts = FcFontList(config, pattern, objects);
    bool found = fonts && fonts->nfont > 0;
    if (fonts)
        FcFontSetDestroy(fonts);
    // The pattern and the object set are owned here, while `config` belongs to the font map and is
    // not released.
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

} // namespace

TEST(FontFileNames, ExtensionRules) {
    struct Case {
        const char* path;
        bool font;
    };
    // Case is ignored, and a leading dot does not start an extension: "dir/.ttf" is refused while
    // "fonts/.hidden.ttf" passes. Only the last extension of the last path component counts, which
    // rules out "font.ttf.bak" and "dir.ttf/file".
    const Case cases[] = {
        {"dir/FONT.TTF", true},  {"a.OtF", true},         {"fonts/.hidden.ttf", true},
        {"x.ttc", true},         {"x.otc", true},         {"x.woff", true},
        {"x.WOFF2", true},       {"dir/.ttf", false},     {"font.ttf.bak", false},
        {"ttf", false},          {"x.ttf.", false},       {"..", false},
        {"dir.ttf/file", false}, {"x.\xff\x74tf", false}, {"x.pfb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(renderer_core::resources::is_font_file_name(c.path), c.font);
    }
}

TEST(FontFileNames, LowercaseExtension) {
    struct Case {
        const char* path;
        std::optional<std::string> extension;
    };
    // An empty extension differs from none: "a." gives "", "noext" gives nothing. A trailing slash
    // is ignored, so "dir.svg/" gives "svg". The two bytes C3 A9 are a whole character and are
    // kept, but C3 alone is not valid UTF-8 and gives nothing.
    const Case cases[] = {
        {"photo.PNG", "png"},   {"a/b.tar.GZ", "gz"},       {".png", std::nullopt},
        {"a/..", std::nullopt}, {"noext", std::nullopt},    {"a.", ""},
        {"dir.svg/", "svg"},    {"x.\xc3\xa9", "\xc3\xa9"}, {"x.\xc3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(renderer_core::resources::lowercase_extension(c.path), c.extension);
    }
}

TEST(FontAliases, GenericFamilyTable) {
    struct Case {
        const char* name;
        bool generic;
    };
    // The match is exact, so neither case nor surrounding space is forgiven here. Trimming is left
    // to set_font_aliases, which accepts a padded name.
    const Case cases[] = {
        {"serif", true},
        {"sans-serif", true},
        {"monospace", true},
        {"cursive", true},
        {"fantasy", true},
        {"system-ui", true},
        {"ui-serif", true},
        {"ui-sans-serif", true},
        {"ui-monospace", true},
        {"ui-rounded", true},
        {"emoji", true},
        {"math", true},
        {"fangsong", true},
        {"Serif", false},
        {" serif", false},
        {"sans", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renderer_core::resources::is_generic_family(c.name), c.generic);
    }
}

TEST_F(ResourcesTest, InitReturnsOneInstance) {
    EXPECT_EQ(&Resources::init(), &Resources::get());
    EXPECT_GE(Resources::get().font_generation(), 1u);
    // The current font set carries the generation as its number, so the two must change together.
    EXPECT_EQ(Resources::get().current_fonts()->number(), Resources::get().font_generation());
}

TEST_F(ResourcesTest, AliasesApplyToThreadsThatAlreadyLaidOutText) {
    auto& resources = Resources::get();
    std::string log;
    CapturedLog capture(log, "debug");
    resolved_family("fantasy"); // this thread's font map exists before the aliases change

    auto before = resources.font_generation();
    // The name is padded with a space, a no-break space and a tab, and must still be recognised as
    // "fantasy".
    resources.set_font_aliases({{" fantasy\u00a0\t", "DejaVu Serif"}});
    EXPECT_GT(resources.font_generation(), before);
    EXPECT_EQ(resolved_family("fantasy"), "DejaVu Serif");
    // An installed family listed first wins; the alias counts only once the generic name is
    // reached.
    EXPECT_EQ(resolved_family("DejaVu Sans Mono, fantasy"), "DejaVu Sans Mono");

    struct Case {
        const char* generic;
        const char* family;
    };
    // Each is skipped: an unknown generic name (case matters) or a family that is not installed.
    const Case skipped[] = {
        {"Fantasy", "DejaVu Sans Mono"}, {"fantasy", "No Such Family Anywhere"}, {"fantasyx", "DejaVu Sans"}};
    for (const auto& c : skipped) {
        SCOPED_TRACE(c.generic);
        auto generation = resources.font_generation();
        resources.set_font_aliases({{c.generic, c.family}});
        // A skipped alias must not raise the generation, and the alias set earlier stays in force.
        EXPECT_EQ(resources.font_generation(), generation);
        EXPECT_EQ(resolved_family("fantasy"), "DejaVu Serif");
    }

    resources.set_font_aliases({{"fantasy", "DejaVu Sans Mono"}});
    EXPECT_EQ(resolved_family("fantasy"), "DejaVu Sans Mono");

    EXPECT_EQ(count(log, "WARN renderer_core::resources: font-aliases: unknown generic family 'Fantasy'"),
              1u);
    EXPECT_EQ(count(log, "WARN renderer_core::resources: font-aliases: unknown generic family 'fantasyx'"),
              1u);
    EXPECT_EQ(
        count(log, "WARN renderer_core::resources: font-aliases: font not found 'No Such Family Anywhere'"),
        1u);
    // One warning for each of the three skipped entries, and none from the two accepted aliases.
    EXPECT_EQ(count(log, "WARN"), 3u);
}

TEST_F(ResourcesTest, FontDirectoryAddedAfterLayoutIsSeen) {
    TempDir dir;
    fs::create_directories(dir.path() / "nested/deeper");
    // Only .hidden.ttf and SERIF.TTF should load. The .bak file fails the name rule, while
    // broken.otf passes it but leads nowhere, so it has to produce a warning.
    fs::copy_file(dejavu_dir / "DejaVuSansMono.ttf", dir.path() / ".hidden.ttf");
    fs::copy_file(dejavu_dir / "DejaVuSerif.ttf", dir.path() / "nested/deeper/SERIF.TTF");
    fs::copy_file(dejavu_dir / "DejaVuSans.ttf", dir.path() / "nested/sans.ttf.bak");
    fs::create_directory_symlink("..", dir.path() / "nested/deeper/loop"); // a cycle
    fs::create_symlink("gone", dir.path() / "broken.otf");

    auto& resources = Resources::get();
    std::string log;
    CapturedLog capture(log, "debug");
    EXPECT_FALSE(resolved_family("sans-serif").empty()); // lays text out with the older font set
    // Taken before the load, to show afterwards that loading makes a new database and leaves this
    // one as it was.
    auto old_db = resources.fontdb();
    auto before = resources.font_generation();

    resources.load_font_directories(std::vector<std::string>{dir.path().string()});
    EXPECT_GT(resources.font_generation(), before);
    EXPECT_NE(resources.fontdb(), old_db);
    EXPECT_TRUE(thread_fonts_hold_file(dir.path() / ".hidden.ttf"));
    EXPECT_TRUE(thread_fonts_hold_file(dir.path() / "nested/deeper/SERIF.TTF"));
    EXPECT_FALSE(thread_fonts_hold_file(dir.path() / "nested/sans.ttf.bak"));
    // The handle taken before the reload still answers from its own, unchanged set.
    EXPECT_NE(FcConfigGetFonts(old_db->config(), FcSetSystem), nullptr);
    // Fontconfig keeps fonts added by the program in the application set, apart from the system
    // set; null means that this configuration has none.
    EXPECT_EQ(FcConfigGetFonts(old_db->config(), FcSetApplication), nullptr);

    const std::string target = " DEBUG renderer_core::resources: ";
    EXPECT_EQ(count(log, target + "loaded font " + (dir.path() / ".hidden.ttf").string() + "\n"), 1u);
    EXPECT_EQ(count(log, target + "loaded font " + (dir.path() / "nested/deeper/SERIF.TTF").string() + "\n"),
              1u);
    // Counts without a path, so a font reached a second time through the `loop` link would show up
    // as a third load.
    EXPECT_EQ(count(log, "loaded font"), 2u);
    EXPECT_EQ(count(log, " WARN renderer_core::resources: failed to load font " +
                             (dir.path() / "broken.otf").string() + ": No such file or directory\n"),
              1u);

    // The same path again reads nothing, logs nothing and keeps the database; another spelling of it is
    // loaded again.
    auto db = resources.fontdb();
    auto generation = resources.font_generation();
    // Empties the string that the capture still writes to, so the next check sees only the
    // repeated load.
    log.clear();
    resources.load_font_directories(std::vector<std::string>{dir.path().string()});
    EXPECT_EQ(resources.fontdb(), db);
    EXPECT_EQ(resources.font_generation(), generation);
    EXPECT_EQ(log, "");
    resources.load_font_directories(std::vector<std::string>{dir.path().string() + "/nested/.."});
    EXPECT_NE(resources.fontdb(), db);

    // A directory that does not exist is remembered without adding fonts.
    resources.load_font_directories(std::vector<std::string>{(dir.path() / "missing").string()});
    // Read after the first attempt, because only the second is required to leave the generation
    // alone.
    generation = resources.font_generation();
    resources.load_font_directories(std::vector<std::string>{(dir.path() / "missing").string()});
    EXPECT_EQ(resources.font_generation(), generation);
}

TEST(Walkdir, FollowsLinksAndEndsOnCycles) {
    TempDir dir;
    TempDir outside;
    fs::create_directories(dir.path() / "a/b");
    fs::create_directories(dir.path() / ".hidden");
    fs::create_directories(outside.path() / "linked");
    std::FILE* files[] = {std::fopen((dir.path() / "top.ttf").c_str(), "w"),
                          std::fopen((dir.path() / "a/b/.dot").c_str(), "w"),
                          std::fopen((outside.path() / "linked/far.otf").c_str(), "w"),
                          std::fopen((dir.path() / ".hidden/in.ttf").c_str(), "w")};
    for (auto* f : files)
        std::fclose(f);
    // Both `to_root` and `up` lead back to the starting directory, one by an absolute path and one
    // by a relative path. `out` leads to a directory outside the tree, which is no cycle and must
    // be entered.
    fs::create_directory_symlink(dir.path(), dir.path() / "a/b/to_root");
    fs::create_directory_symlink("../..", dir.path() / "a/b/up");
    fs::create_directory_symlink(outside.path() / "linked", dir.path() / "a/out");
    fs::create_symlink("top.ttf", dir.path() / "alias.ttf");
    fs::create_symlink("nowhere", dir.path() / "dangling");

    auto listed = renderer_core::resources::walkdir(dir.path().string());
    // The order in which a directory is read is not fixed, so both lists are sorted before they
    // are compared.
    std::ranges::sort(listed);
    // A file reached through a link is listed under the link's path, as in a/out/far.otf. The
    // dangling link is listed like a file, and the two links that form cycles do not appear.
    std::vector<std::string> expected{
        (dir.path() / ".hidden/in.ttf").string(), (dir.path() / "a/b/.dot").string(),
        (dir.path() / "a/out/far.otf").string(),  (dir.path() / "alias.ttf").string(),
        (dir.path() / "dangling").string(),       (dir.path() / "top.ttf").string()};
    std::ranges::sort(expected);
    EXPECT_EQ(listed, expected);
    // A starting directory that does not exist gives an empty list.
    EXPECT_TRUE(renderer_core::resources::walkdir((dir.path() / "missing").string()).empty());
}

// Font files named like fonts but not regular files are reported and skipped: opening a FIFO without a
// writer, or reading a device, would never end.
TEST_F(ResourcesTest, FontDirectoryKeepsToRegularFiles) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.ttf").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero.otf");
    fs::create_directory(dir.path() / "folder.ttf");
    fs::copy_file(dejavu_dir / "DejaVuSans.ttf", dir.path() / "real.ttf");

    std::string log;
    {
        // The capture ends with this block, so the font lookups further down add nothing to `log`.
        CapturedLog capture(log, "debug");
        Resources::get().load_font_directories(std::vector<std::string>{dir.path().string()});
    }
    const std::string warn = " WARN renderer_core::resources: failed to load font ";
    EXPECT_EQ(count(log, warn + (dir.path() / "pipe.ttf").string() + ": not a regular file\n"), 1u) << log;
    EXPECT_EQ(count(log, warn + (dir.path() / "zero.otf").string() + ": not a regular file\n"), 1u) << log;
    EXPECT_EQ(count(log, "loaded font " + (dir.path() / "real.ttf").string() + "\n"), 1u) << log;
    // The refused files must not keep the regular font beside them from being loaded.
    EXPECT_TRUE(thread_fonts_hold_file(dir.path() / "real.ttf"));
    EXPECT_FALSE(thread_fonts_hold_file(dir.path() / "pipe.ttf"));
}

TEST(Walkdir, StopsAtItsDepthAndEntryLimits) {
    TempDir dir;
    fs::path deep = dir.path();
    // Builds a single chain with one file at each level: d/f1, d/d/f2, d/d/d/f3 and d/d/d/d/f4.
    for (int level = 1; level <= 4; ++level) {
        deep /= "d";
        fs::create_directory(deep);
        std::fclose(std::fopen((deep / ("f" + std::to_string(level))).c_str(), "w"));
    }
    std::string log;
    CapturedLog capture(log, "debug");
    // Two levels take in d and d/d, so f1 and f2 are listed and the third d is skipped with a
    // warning. The list is compared unsorted: the file of the upper level has to come first.
    auto listed = renderer_core::resources::walkdir(dir.path().string(), {.depth = 2, .entries = 100});
    EXPECT_EQ(listed,
              (std::vector<std::string>{(dir.path() / "d/f1").string(), (dir.path() / "d/d/f2").string()}));
    EXPECT_EQ(count(log, "directories more than 2 levels deep are skipped"), 1u) << log;

    // Each level holds two entries (a file and a directory): the walk stops after the fifth.
    log.clear();
    // The starting directory holds only d, which is the first entry; f1 and d/d make three, f2 and
    // d/d/d make five. The walk ends before f3, so two files are listed, and the depth of 16 plays
    // no part.
    listed = renderer_core::resources::walkdir(dir.path().string(), {.depth = 16, .entries = 5});
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(count(log, "only the first 5 entries are read"), 1u) << log;
}
