/*
 * Pins down the command line's contract: which arguments give which command, and which end the
 * program with a status, a stream and a text. The tests of whole command lines go through one
 * helper that adds the program name, then look at either the parsed command or the exit data. The
 * tests after them call the value parsers directly, where the exact error text and the numeric
 * limits are easier to cover.
 */
#include "server/cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/jobs/parse_unsigned.hpp"

namespace {

using server::Cmd;
using server::ParseExit;
using server::render::FontAlias;
using server::render::Resolution;
namespace cmd = server::cmd;

// The pointers in argv borrow from `arguments`, which outlives the call to Args::parse. The
// program name has to come first, as in a real argv, so that the first test argument is taken as
// the command.
std::expected<server::Args, ParseExit> parse(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv{"pelliwarp"};
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    return server::Args::parse(argv);
}

// Brackets keep empty arguments and spaces visible in a failure trace: "--token" followed by an
// empty string shows as [--token][].
std::string joined(const std::vector<std::string>& arguments) {
    std::string out;
    for (const std::string& argument : arguments)
        out += "[" + argument + "]";
    return out;
}

// A command with its defaults, then changed by `change`.
template <class T, class F> T with(F change) {
    // Fields that `change` leaves alone keep the struct's own defaults, so comparing with the
    // result also checks that the parser leaves them at those defaults.
    T command;
    change(command);
    return command;
}

// Each command line must give exactly the expected command, defaults included. Options may stand
// before, between or after the positional arguments, and a value may be separate, joined with "="
// or attached to a short option, as in -p65535.
TEST(Cli, ParsesCommandsWithDefaults) {
    cmd::RenderPng png;
    png.json_path = "a.json";
    png.output_dir = "out";
    cmd::RenderPng png_full = png;
    png_full.threads = 0;
    // Repeated --frames options add up in the order given, and duplicates stay: "3,1" then "2,3"
    // gives 3, 1, 2, 3, neither sorted nor merged.
    png_full.frames = std::vector<std::uint32_t>{3, 1, 2, 3};
    png_full.font_dirs = {"f1", "f2"};
    // An alias is cut at its first "=", so "a=b=c" gives "a" and "b=c". Either side may be empty,
    // and a second alias for "serif" is kept beside the first instead of replacing it.
    png_full.font_aliases = {{"serif", "Noto Serif"}, {"a", "b=c"}, {"", "Foo"}, {"serif", ""}};
    png_full.target_resolution = Resolution{1920, 1080};
    png_full.write_tree = true;

    struct Case {
        std::vector<std::string> arguments;
        Cmd expected;
    };
    // In the rows for open, "010" is decimal 10, not octal 8, and port 0 is accepted. An empty
    // --token is a value of its own, different from no token at all. The trailing slash of "proj/"
    // stays in the path.
    const Case cases[] = {
        {{"open", "proj"}, cmd::Open{3000, std::nullopt, "proj"}},
        {{"open", "-p", "+80", "--token", "", "proj/"}, cmd::Open{80, "", "proj/"}},
        {{"open", "--port=010", "--token=abc", "d"}, cmd::Open{10, "abc", "d"}},
        {{"open", "-p65535", "d"}, cmd::Open{65535, std::nullopt, "d"}},
        {{"open", "--port", "0", "d"}, cmd::Open{0, std::nullopt, "d"}},
        {{"render-png", "a.json", "out"}, png},
        {{"render-png",
          "a.json",
          "out",
          "-t",
          "0",
          "--frames",
          "3,1",
          "--frames",
          "2,3",
          "--font-dir",
          "f1",
          "--font-dir",
          "f2",
          "--font-alias",
          "serif=Noto Serif",
          "--font-alias",
          "a=b=c",
          "--font-alias",
          "=Foo",
          "--font-alias",
          "serif=",
          "--target-resolution",
          "+1920x+1080",
          "--write-tree"},
         png_full},
        {{"render-png", "--write-tree", "a.json", "--target-resolution=1920x1080", "out", "--frames",
          "3,1,2,3", "-t0", "--font-dir=f1", "--font-dir", "f2", "--font-alias", "serif=Noto Serif",
          "--font-alias=a=b=c", "--font-alias", "=Foo", "--font-alias", "serif="},
         png_full},
        {{"render-video", "a.json", "v.mp4"}, with<cmd::RenderVideo>([](auto& c) {
             c.json_path = "a.json";
             c.output_file = "v.mp4";
             // These three values are the defaults, spelled out so that a change to the struct's
             // defaults fails here. The later case with "--codec anything" leaves fps and crf to
             // the struct and would not notice.
             c.fps = 24;
             c.codec = "h264";
             c.crf = 23;
         })},
        {{"render-video", "a.json", "v.mp4", "--fps", "60", "--codec", "", "--crf", "18", "--threads",
          "18446744073709551615"},
         with<cmd::RenderVideo>([](auto& c) {
             c.json_path = "a.json";
             c.output_file = "v.mp4";
             // The largest 64-bit value, 2^64 - 1, must pass through unclamped.
             c.threads = 18446744073709551615ull;
             c.fps = 60;
             c.codec = "";
             c.crf = 18;
         })},
        {{"render-video", "a.json", "v.mp4", "--codec", "anything"}, with<cmd::RenderVideo>([](auto& c) {
             c.json_path = "a.json";
             c.output_file = "v.mp4";
             // The codec name is not checked while parsing; any UTF-8 text gets through, even an
             // empty one.
             c.codec = "anything";
         })},
        {{"render-pdf", "a.json", "o.pdf"}, with<cmd::RenderPdf>([](auto& c) {
             c.json_path = "a.json";
             c.output_file = "o.pdf";
         })},
        {{"render-pdf", "a.json", "o.pdf", "--frames", "7"}, with<cmd::RenderPdf>([](auto& c) {
             c.json_path = "a.json";
             c.output_file = "o.pdf";
             c.frames = std::vector<std::uint32_t>{7};
         })},
        {{"init", "newproj"}, cmd::Init{"newproj"}},
        {{"play", "deck.pwpkg"}, cmd::Play{"deck.pwpkg", 30, 30, false}},
        {{"play", "--lookahead", "4294967295", "--lookback", "+0", "--twin-view", "deck.pwpkg"},
         cmd::Play{"deck.pwpkg", 4294967295u, 0, true}},
        // After "--" a value that looks like an option is a positional argument.
        {{"init", "--", "-dir"}, cmd::Init{"-dir"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        const auto result = parse(c.arguments);
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_TRUE(result->cmd == c.expected);
    }
}

// Covers the command lines that end in a ParseExit: help asked for gives status 0 on stdout, and a
// usage error gives status 2 on stderr. The texts are fragments, so wording around them can change
// without breaking a case.
TEST(Cli, EndsWithStatusStreamAndText) {
    using enum ParseExit::Stream;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        ParseExit::Stream stream;
        std::string text; // contained in the output
    };
    // Some rows depend on parsing order. "-h" wins over the unknown "--bogus" after it. --frames
    // takes one value per use, so in "--frames 1 2" the 2 is a stray argument. An empty path
    // counts as missing, while an empty port is an invalid number. In "1,,2" the message names the
    // empty item, not the whole list.
    const Case cases[] = {
        // Help on request.
        {{"--help"}, 0, Stdout, "Usage: pelliwarp <COMMAND>"},
        {{"-h"}, 0, Stdout, "  render-video  Render a JSON animation to a video file via ffmpeg\n"},
        {{"help"}, 0, Stdout, "  init          Initialize a new project directory\n"},
        {{"help", "open"}, 0, Stdout, "Usage: pelliwarp open [OPTIONS] <DIRECTORY>"},
        {{"open", "--help"}, 0, Stdout, "  -p, --port <PORT>    [default: 3000]\n"},
        {{"open", "-h", "--bogus"}, 0, Stdout, "Project directory to serve (must contain pelliwarp.toml)"},
        {{"render-video", "--help"}, 0, Stdout, "Video codec: h264, h265, or vp9 [default: h264]"},
        {{"play", "--help"},
         0,
         Stdout,
         "Frames to pre-render ahead of the current playback position [default: 30]"},
        {{"render-png", "--help"}, 0, Stdout, "      --write-tree "},
        {{"init", "--help"}, 0, Stdout, "Usage: pelliwarp init <DIRECTORY>\n"},
        // Usage errors: unknown names, missing and stray arguments.
        {{"--version"}, 2, Stderr, "error: unexpected argument '--version' found"},
        {{"render"}, 2, Stderr, "error: unrecognized subcommand 'render'"},
        {{"help", "nope"}, 2, Stderr, "error: unrecognized subcommand 'nope'"},
        {{"open"}, 2, Stderr, "<DIRECTORY>\n\nUsage: pelliwarp open [OPTIONS] <DIRECTORY>\n"},
        {{"render-png", "a.json"}, 2, Stderr, "<OUTPUT_DIR>"},
        {{"init", "a", "b"}, 2, Stderr, "error: unexpected argument 'b' found"},
        {{"init", "-x", "a"}, 2, Stderr, "error: unexpected argument '-x' found"},
        {{"render-png", "a", "b", "--frames", "1", "2"}, 2, Stderr, "unexpected argument '2' found"},
        {{"open", "d", "-p"}, 2, Stderr, "a value is required for '--port <PORT>' but none was supplied"},
        {{"init", ""}, 2, Stderr, "a value is required for '<DIRECTORY>' but none was supplied"},
        {{"render-png", "a", "b", "--font-dir", ""}, 2, Stderr, "'--font-dir <FONT_DIRS>'"},
        // At most once.
        {{"open", "-p", "1", "--port", "2", "d"},
         2,
         Stderr,
         "the argument '--port <PORT>' cannot be used multiple times"},
        {{"open", "--token", "a", "--token", "a", "d"},
         2,
         Stderr,
         "'--token <TOKEN>' cannot be used multiple"},
        {{"render-png", "a", "b", "--write-tree", "--write-tree"},
         2,
         Stderr,
         "'--write-tree' cannot be used"},
        {{"play", "p", "--twin-view", "--twin-view"},
         2,
         Stderr,
         "'--twin-view' cannot be used multiple times"},
        {{"render-png", "a", "b", "-t", "1", "-t", "1"}, 2, Stderr, "'--threads <THREADS>' cannot be used"},
        {{"render-png", "a", "b", "--write-tree=false"}, 2, Stderr, "error: "},
        // Strict integers.
        {{"open", "-p", "65536", "d"}, 2, Stderr, "invalid value '65536' for '--port <PORT>'"},
        {{"open", "-p", "0x10", "d"}, 2, Stderr, "invalid value '0x10' for '--port <PORT>': invalid digit"},
        {{"open", "-p", "-1", "d"}, 2, Stderr, "error: "},
        {{"open", "-p", " 80", "d"}, 2, Stderr, "invalid value ' 80' for '--port <PORT>'"},
        {{"open", "-p", "+", "d"}, 2, Stderr, "invalid value '+' for '--port <PORT>'"},
        {{"open", "-p", "", "d"}, 2, Stderr, "invalid value '' for '--port <PORT>'"},
        {{"render-video", "a", "b", "--fps", "4294967296"},
         2,
         Stderr,
         "invalid value '4294967296' for '--fps <FPS>'"},
        {{"render-video", "a", "b", "--crf", "1.5"}, 2, Stderr, "invalid value '1.5' for '--crf <CRF>'"},
        {{"render-png", "a", "b", "-t", "18446744073709551616"}, 2, Stderr, "for '--threads <THREADS>'"},
        {{"render-png", "a", "b", "--frames", "1,,2"}, 2, Stderr, "invalid value '' for '--frames <FRAMES>'"},
        {{"render-pdf", "a", "b", "--frames", "1,x"}, 2, Stderr, "invalid value 'x' for '--frames <FRAMES>'"},
        {{"play", "p", "--lookback", "-0"}, 2, Stderr, "error: "},
        // Validators.
        {{"render-png", "a", "b", "--target-resolution", "1920X1080"},
         2,
         Stderr,
         "invalid value '1920X1080' for '--target-resolution <TARGET_RESOLUTION>': expected WxH format, got "
         "'1920X1080'\n"},
        {{"render-video", "a", "b", "--target-resolution", "0x1080"},
         2,
         Stderr,
         ": width and height must be greater than zero\n"},
        {{"render-png", "a", "b", "--font-alias", "serif"},
         2,
         Stderr,
         "invalid value 'serif' for '--font-alias <FONT_ALIASES>': expected GENERIC=FONTNAME, got 'serif'\n"},
        {{"render-pdf", "a", "b", "--font-alias", "a\xff=b"}, 2, Stderr, "invalid UTF-8 was detected"},
        {{"open", "--token", "\xc3\x28", "d"}, 2, Stderr, "invalid UTF-8 was detected"},
        {{"render-video", "a", "b", "--codec", "\xed\xa0\x80"}, 2, Stderr, "invalid UTF-8 was detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        const auto result = parse(c.arguments);
        // This has to stop the test, because reading error() from a result that holds a value is
        // undefined behaviour.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().status, c.status);
        EXPECT_EQ(result.error().stream, c.stream);
        EXPECT_NE(result.error().text.find(c.text), std::string::npos) << result.error().text;
        EXPECT_TRUE(result.error().text.ends_with("\n"));
        // Help text starts differently, so the prefix is required of usage errors only.
        if (c.status == 2) {
            EXPECT_TRUE(result.error().text.starts_with("error: ")) << result.error().text;
        }
    }
}

// With no arguments the text is the same as for --help, but the status and stream are those of a
// usage error. It has no "error: " prefix, so it cannot be a row of the table above.
TEST(Cli, NoArgumentsPrintsTopLevelHelpOnStderr) {
    const auto result = parse({});
    ASSERT_FALSE(result.has_value());
    const auto help = parse({"--help"});
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(result.error().status, 2);
    EXPECT_EQ(result.error().stream, ParseExit::Stream::Stderr);
    EXPECT_EQ(result.error().text, help.error().text);
}

// The argument strings are temporaries that are gone once parse returns, so this also needs the
// parsed path to own its bytes. Text options such as --token refuse bytes like these.
TEST(Cli, PathsAreKeptAsBytes) {
    // Paths need not be UTF-8; they are taken as typed.
    const auto result = parse({"init", "dir\xff"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::get<cmd::Init>(result->cmd).directory.native(), "dir\xff");
}

// The value is split at the first lowercase "x", and both halves must be whole unsigned 32-bit
// numbers. "1920x1080x2" therefore has the height "1080x2". The check for zero comes after both
// halves are read: "0xabc" complains about the height "abc", not about the width 0.
TEST(Cli, ParseResolution) {
    struct Case {
        std::string value;
        std::expected<Resolution, std::string> expected;
    };
    const Case cases[] = {
        {"1920x1080", Resolution{1920, 1080}},
        {"+1920x+1080", Resolution{1920, 1080}},
        {"1x4294967295", Resolution{1, 4294967295u}},
        {"1920X1080", std::unexpected("expected WxH format, got '1920X1080'")},
        {"", std::unexpected("expected WxH format, got ''")},
        {"x1080", std::unexpected("invalid width ''")},
        {"1920x", std::unexpected("invalid height ''")},
        {"1920x1080x2", std::unexpected("invalid height '1080x2'")},
        {"0x1080", std::unexpected("width and height must be greater than zero")},
        {"1920x0", std::unexpected("width and height must be greater than zero")},
        {"0xabc", std::unexpected("invalid height 'abc'")},
        {" 1920x1080", std::unexpected("invalid width ' 1920'")},
        {"1920x1080 ", std::unexpected("invalid height '1080 '")},
        {"4294967296x10", std::unexpected("invalid width '4294967296'")},
        {"-1x10", std::unexpected("invalid width '-1'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Comparing the whole std::expected checks the error text as well as the numbers, so the
        // messages are fixed to the character.
        EXPECT_EQ(server::parse_resolution(c.value), c.expected);
    }
}

// Only a missing "=" is an error. Spaces around it belong to the two names and are not trimmed, so
// " serif = X " gives " serif " and " X ".
TEST(Cli, ParseFontAlias) {
    struct Case {
        std::string value;
        std::expected<FontAlias, std::string> expected;
    };
    const Case cases[] = {
        {"serif=Noto Serif", FontAlias{"serif", "Noto Serif"}},
        {"a=b=c", FontAlias{"a", "b=c"}},
        {"=Foo", FontAlias{"", "Foo"}},
        {"serif=", FontAlias{"serif", ""}},
        {" serif = X ", FontAlias{" serif ", " X "}},
        {"serif", std::unexpected("expected GENERIC=FONTNAME, got 'serif'")},
        {"", std::unexpected("expected GENERIC=FONTNAME, got ''")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(server::parse_font_alias(c.value), c.expected);
    }
}

// The limit is inclusive: 65535 passes with a maximum of 65535 and 65536 fails. Leading zeros do
// not count towards overflow, however many there are. A single "+" is allowed before the digits,
// but no "-", not even for zero.
TEST(Cli, ParseUnsigned) {
    struct Case {
        std::string text;
        std::uint64_t max;
        std::optional<std::uint64_t> expected;
    };
    // The last rows reach the edge of the 64-bit type itself: 18446744073709551616 is 2^64 and
    // would wrap to 0 if the overflow were noticed only after the arithmetic.
    const Case cases[] = {
        {"0", 65535, 0},
        {"+80", 65535, 80},
        {"010", 65535, 10},
        {"0000000000000000000000065535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"0x10", 65535, std::nullopt},
        {"", 65535, std::nullopt},
        {"+", 65535, std::nullopt},
        {"++1", 65535, std::nullopt},
        {"-0", 65535, std::nullopt},
        {"1 ", 65535, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999999x", UINT64_MAX, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = server::jobs::parse_unsigned(c.text, c.max);
        EXPECT_EQ(result.has_value(), c.expected.has_value());
        // The check above does not stop the test on a mismatch, so both sides must hold a value
        // before they are dereferenced.
        if (result && c.expected) {
            EXPECT_EQ(*result, *c.expected);
        }
    }
    // A bad character after an overflow makes the text invalid, not too large.
    EXPECT_EQ(server::jobs::parse_unsigned("99999999999999999999999x", UINT64_MAX).error(),
              "invalid digit found in string");
    // Digits that are all valid but exceed the limit get the other message, which lets a user tell
    // a typing error from a range error.
    EXPECT_EQ(server::jobs::parse_unsigned("65536", 65535).error(), "number too large to fit in target type");
}

} // namespace
