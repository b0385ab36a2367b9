/*
 * Checks how server::config::ProjectConfig turns TOML text and files into settings. Two
 * table-driven tests hand strings to parse, and the fixture at the end writes real files into a
 * temporary directory and hands their paths to load. Each table row pairs an input with either the
 * configuration it must give or text the error must contain, so a new case is normally just a new
 * row. The expected positions are exact lines and columns, so editing an input string usually
 * means recounting them.
 */
#include "server/service/config.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/temp_dir.hpp"

namespace {

using server::config::ProjectConfig;

// The expected configuration, or texts that the error's message contains.
using Parts = std::vector<std::string>;
using Expected = std::variant<ProjectConfig, Parts>;

// Valid rows compare the whole configuration, so a key that leaks into another field fails as
// well. Error rows pin only fragments of the message, which leaves the rest of its wording free.
TEST(ProjectConfig, ConvertsSnippets) {
    // The second row sets fps = 24 yet changes only the prologue, so it also pins 24 as the
    // default frame rate.
    const ProjectConfig defaults;
    // Copies the defaults afresh for every call, so a row states only what differs from them and
    // no row affects another.
    auto with = [&](auto change) {
        ProjectConfig config = defaults;
        change(config);
        return config;
    };
    struct Case {
        std::string text;
        Expected expected;
    };
    // The fps rows sit on both edges of the u32 range: 0 and 4294967295 load, while -1 and
    // 4294967296 are refused. Columns count from 1, so in fps = "24" the value starts at column 7.
    const Case cases[] = {
        {"", defaults},
        {"fps = 24\n\n# Prologue is automatically included into any scene file\nprologue = \"prologue.py\"\n",
         with([](auto& c) { c.prologue = "prologue.py"; })},
        {"fps = 0", with([](auto& c) { c.fps = 0; })},
        {"fps = 4294967295", with([](auto& c) { c.fps = 4294967295u; })},
        {"prologue = \"\"", with([](auto& c) { c.prologue = ""; })},
        {"font_directories = []", defaults},
        {"font_directories = [\"b\", \"a\", \"b\"]", with([](auto& c) {
             // Order and duplicates must survive: the list is neither sorted nor reduced to unique
             // entries.
             c.font_directories = {"b", "a", "b"};
         })},
        // Unknown keys, and known keys in other tables, are skipped whatever their values.
        {"FPS = 30\nfont_aliases = 1\nfont-directories = [1]\nother = { fps = \"x\" }\n[project]\nfps = 60\n",
         defaults},
        // Three spellings of one alias table.
        {"font-aliases = { serif = \"Noto Serif\", monospace = \"Fira\" }", with([](auto& c) {
             c.font_aliases = {{"serif", "Noto Serif"}, {"monospace", "Fira"}};
         })},
        {"font-aliases.serif = \"Noto Serif\"\nfont-aliases.monospace = \"Fira\"", with([](auto& c) {
             c.font_aliases = {{"serif", "Noto Serif"}, {"monospace", "Fira"}};
         })},
        {"[font-aliases]\nserif = \"Noto Serif\"\nmonospace = \"Fira\"\n", with([](auto& c) {
             c.font_aliases = {{"serif", "Noto Serif"}, {"monospace", "Fira"}};
         })},
        // Wrong types and ranges: the position, the quoted line and what was found and expected.
        {"fps = \"24\"", Parts{"line 1, column 7", "1 | fps = \"24\"", "      ^", "string", "u32"}},
        {"fps = 24.0", Parts{"line 1, column 7", "float"}},
        {"fps = -1", Parts{"line 1, column 7", "integer `-1`"}},
        {"fps = 4294967296", Parts{"integer `4294967296`"}},
        {"prologue = 3", Parts{"line 1, column 12", "integer", "string"}},
        {"\n\nfont_directories = [\"a\", 1]", Parts{"line 3, column 26", "3 | font_directories"}},
        {"font_directories = \"a\"", Parts{"line 1", "string", "sequence"}},
        {"font-aliases = \"serif\"", Parts{"line 1", "string", "map"}},
        {"[font-aliases]\nserif = 1\n", Parts{"line 2, column 9", "integer"}},
        // The first wrong value in the document is the one reported.
        {"prologue = 1\nfps = \"x\"", Parts{"line 1, column 12"}},
        // Syntax errors and duplicate keys come from the reader.
        {"fps = 24\nfps = 25\n", Parts{"line 2"}},
        {"fps = ", Parts{"TOML parse error at line 1"}},
        {"[unclosed", Parts{"TOML parse error at line 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = ProjectConfig::parse(c.text);
        if (const auto* config = std::get_if<ProjectConfig>(&c.expected)) {
            // An ASSERT ends the whole test, not just this row, and so keeps the dereference below
            // from running on an error.
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(*result, *config);
        } else {
            ASSERT_FALSE(result.has_value());
            // A chain of one means parse reports the error itself, with no outer context wrapped
            // around it.
            EXPECT_EQ(result.error().chain().size(), 1u);
            // Each fragment is searched for separately, so neither their order nor their distance
            // in the message is checked.
            for (const std::string& part : std::get<Parts>(c.expected)) {
                EXPECT_NE(result.error().message().find(part), std::string::npos)
                    << "missing '" << part << "' in:\n"
                    << result.error().message();
            }
        }
    }
}

// Nesting is measured before the TOML reader, which recurses once per level, sees the text: keys, table
// headers, arrays and inline tables all count, text inside strings and comments does not.
TEST(ProjectConfig, RefusesDeepNesting) {
    const auto repeat = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    // Needs at least one segment, since 0 - 1 would wrap around. dotted(3) is a.a.a; the text is
    // 2n - 1 characters long, and the dot before segment n stands at column 2n - 2.
    const auto dotted = [&](std::size_t segments) { return "a" + repeat(".a", segments - 1); };
    std::string headers;
    for (std::size_t depth = 1; depth <= 200; ++depth)
        headers += "[" + dotted(depth) + "]\n";
    // 200 opening brackets, more than the limit, so the row using them would be refused if quoted
    // or commented text counted.
    const std::string brackets = repeat("[{", 100);
    struct Case {
        std::string name;
        std::string text;
        std::string refused_at; // empty: the text loads
    };
    // Refusal comes at the character that opens level 129. With 129 segments that is the dot at
    // column 256, and 50000 segments stop at the same place. A header's levels carry over to its
    // keys: 100 + 29 segments fail at the last dot, column 56. In the arrays row x is one level,
    // so the 128th bracket fails, at column 4 + 128 = 132. An inline table and the first segment
    // of its key share one level, so the 128th brace fails, at 4 + 127 * 6 + 1 = 767.
    const Case cases[] = {
        {"128 key segments", dotted(128) + " = 1\n", ""},
        {"129 key segments", dotted(129) + " = 1\n", "line 1, column 256"},
        {"50000 key segments", dotted(50000) + " = 1\n", "line 1, column 256"},
        {"nested headers", headers, "line 129, column 257"},
        {"array of tables", "[[" + dotted(128) + "]]\n", "line 1, column 258"},
        {"header then key", "[" + dotted(100) + "]\n" + dotted(29) + " = 1\n", "line 2, column 56"},
        {"arrays", "x = " + repeat("[", 150) + repeat("]", 150), "line 1, column 132"},
        {"inline tables", "x = " + repeat("{ y = ", 150) + "1" + repeat("}", 150), "line 1, column 767"},
        {"dotted keys in inline tables", "x = { " + dotted(200) + " = 1 }", "line 1, column 260"},
        {"127 arrays", "x = " + repeat("[", 127) + repeat("]", 127), ""},
        {"brackets in strings and comments",
         "prologue = \"" + brackets + "\" # " + brackets + "\n\"" + repeat(".", 200) + "\" = '" + brackets +
             "'\nm = '''\n" + brackets + "'''\nn = \"\"\"\\\"\" " + brackets + "\"\"\"\"\"\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ProjectConfig::parse(c.text);
        if (c.refused_at.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().message();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        const std::string& message = result.error().message();
        // The longest input line has about 100000 characters, so only the start of the message is
        // printed on failure.
        EXPECT_TRUE(message.starts_with("TOML parse error at " + c.refused_at)) << message.substr(0, 200);
        EXPECT_NE(message.find("nesting deeper than 128 levels"), std::string::npos);
    }
}

class ProjectConfigFiles : public testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        // The unnamed stream closes at the end of this statement, so the content is on disk before
        // the path is returned. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    test_common::TempDir temp_{"config"};
    // Initialised from temp_, so it must stay declared after it.
    std::filesystem::path dir_ = temp_.path();
};

TEST_F(ProjectConfigFiles, ReadErrorsCarryTheSystemMessage) {
    struct Case {
        std::filesystem::path path;
        std::string message;
    };
    std::filesystem::create_directory(dir_ / "as-dir");
    // The write call runs while the table is built, so its file exists before the loop loads it.
    // In the last row byte 0xE9 would begin a three-byte UTF-8 character, but a quote follows it.
    const Case cases[] = {
        {dir_ / "missing.toml", "No such file or directory"},
        {dir_ / "as-dir", "Is a directory"},
        {write("latin1.toml", "prologue = \"caf\xe9\"\n"), "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto result = ProjectConfig::load(c.path);
        ASSERT_FALSE(result.has_value());
        // Compares the whole message, so load must not add the path or other context to it.
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST_F(ProjectConfigFiles, LoadsAFile) {
    const auto result =
        ProjectConfig::load(write("pelliwarp.toml", "fps = 30\nfont_directories = [\"fonts\"]\n"));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->fps, 30u);
    EXPECT_EQ(result->font_directories, std::vector<std::string>{"fonts"});
}

} // namespace
