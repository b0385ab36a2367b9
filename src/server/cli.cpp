/*
 * Turns the process arguments into one command record, or into the text, stream and exit status
 * with which the process ends. `Args::parse` builds a `Command`, whose constructor declares the
 * subcommands and options to CLI11, lets CLI11 split the arguments into raw strings, and then
 * judges leftovers, a missing subcommand and the help subcommand itself. `read_command` finds the
 * chosen subcommand, and a `Reader` converts its strings, stopping at the first problem. Errors
 * travel up as a `UsageError` pointing at the command concerned and become text in `usage_error`.
 * `HelpFormatter` supplies both the help pages and the usage line of errors.
 */
#include "server/cli.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "server/jobs/parse_unsigned.hpp"
#include "support/error.hpp"
#include "support/utf8.hpp"

namespace server {

// "1920x1080" splits at index 4 into "1920" and "1080". An uppercase 'X' is no separator, so
// "1920X1080" gets the format error. The error is the bare reason; `Reader::resolution` adds the
// option and the value.
std::expected<render::Resolution, std::string> parse_resolution(std::string_view value) {
    const auto x = value.find('x');
    if (x == std::string_view::npos)
        return std::unexpected(fmt::format("expected WxH format, got '{}'", value));
    const std::string_view width_text = value.substr(0, x);
    const std::string_view height_text = value.substr(x + 1);
    // The casts in the last line narrow to 32 bits and rely on this bound having been applied to
    // both numbers.
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    const auto width = jobs::parse_unsigned(width_text, max);
    if (!width)
        return std::unexpected(fmt::format("invalid width '{}'", width_text));
    const auto height = jobs::parse_unsigned(height_text, max);
    if (!height)
        return std::unexpected(fmt::format("invalid height '{}'", height_text));
    // Tested once both sides are numbers, so "0xabc" is reported for its height 'abc' and not for
    // the zero.
    if (*width == 0 || *height == 0)
        return std::unexpected("width and height must be greater than zero");
    return render::Resolution{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

// Later '=' signs belong to the font name: "serif=A=B" gives "serif" and "A=B". Either side may
// come out empty, as the separator is all that is required here.
std::expected<render::FontAlias, std::string> parse_font_alias(std::string_view value) {
    const auto eq = value.find('=');
    if (eq == std::string_view::npos) {
        return std::unexpected(fmt::format("expected GENERIC=FONTNAME, got '{}'", value));
    }
    return render::FontAlias{std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))};
}

namespace {

constexpr std::string_view help_description = "Print help";
constexpr std::string_view help_command_description =
    "Print this message or the help of the given subcommand(s)";

// The maximum is the values per occurrence times the occurrences expected. `value_option` sets
// both to 1, while a CLI11 flag expects no value and yields 0.
bool is_flag(const CLI::Option& option) {
    return option.get_items_expected_max() == 0;
}

// How an argument is named in help and messages: "<DIRECTORY>", "--port <PORT>", "--write-tree".
std::string argument_label(const CLI::Option& option) {
    // A positional shows its type name, which `positional` sets from `value_name`; the id it was
    // declared with does not appear.
    if (option.get_positional())
        return fmt::format("<{}>", option.get_type_name());
    // The long name wins where there is one, so "-p,--port" is labelled "--port <PORT>". The short
    // name is the fallback for an option without a long one.
    const std::string& name =
        option.get_lnames().empty() ? option.get_snames().front() : option.get_lnames().front();
    const std::string dashes = option.get_lnames().empty() ? "-" : "--";
    if (is_flag(option))
        return dashes + name;
    return fmt::format("{}{} <{}>", dashes, name, option.get_type_name());
}

// The help layout: usage line, then the sections of commands, positional arguments and options, each a
// two-column list aligned on its widest entry.
class HelpFormatter : public CLI::FormatterBase {
public:
    // `name` is the full command path for the usage line, which `help_text` builds with
    // `full_name`. The mode is ignored, so there is a single layout.
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
        std::string out;
        if (!app->get_description().empty())
            out += app->get_description() + "\n\n";
        out += fmt::format("Usage: {}\n", usage(app, name));

        std::vector<std::pair<std::string, std::string>> rows;
        // With an empty filter CLI11 lists all declared subcommands. The overload without an
        // argument, used in `innermost`, lists those the arguments selected, and would leave this
        // section empty on a plain help request.
        for (const CLI::App* sub : app->get_subcommands({}))
            rows.emplace_back(sub->get_name(), sub->get_description());
        section(out, "Commands", rows);

        rows.clear();
        for (const CLI::Option* option : app->get_options()) {
            if (option->get_positional())
                rows.emplace_back(argument_label(*option), describe(*option));
        }
        section(out, "Arguments", rows);

        rows.clear();
        // The help option comes last, after the command's own options.
        std::vector<const CLI::Option*> options;
        for (const CLI::Option* option : app->get_options()) {
            if (!option->get_positional() && option != app->get_help_ptr())
                options.push_back(option);
        }
        if (app->get_help_ptr() != nullptr)
            options.push_back(app->get_help_ptr());
        for (const CLI::Option* option : options) {
            // The four blanks are as wide as "-p, ", so that "--token <TOKEN>" starts in the same
            // column as the "--port <PORT>" after its short name.
            std::string names =
                option->get_snames().empty() ? "    " : fmt::format("-{}, ", option->get_snames().front());
            names += argument_label(*option);
            rows.emplace_back(std::move(names), describe(*option));
        }
        section(out, "Options", rows);
        return out;
    }

    // Static, because `usage_error` needs this line without the rest of the help.
    static std::string usage(const CLI::App* app, const std::string& name) {
        std::string line = name;
        // A command with subcommands stops here: its own options are not announced, and what
        // follows the subcommand is shown in that one's usage.
        if (!app->get_subcommands({}).empty())
            return line + " <COMMAND>";
        // The topic of `help` may be left out, hence square brackets in place of the angle
        // brackets that `argument_label` would give.
        if (app->get_name() == "help")
            return line + " [COMMAND]";
        for (const CLI::Option* option : app->get_options()) {
            // The help option alone does not earn an "[OPTIONS]": `init` has nothing else besides
            // its positional, so its line ends in "init <DIRECTORY>".
            if (!option->get_positional() && option != app->get_help_ptr()) {
                line += " [OPTIONS]";
                break;
            }
        }
        for (const CLI::Option* option : app->get_options()) {
            if (option->get_positional())
                line += " " + argument_label(*option);
        }
        return line;
    }

private:
    // The blank is added between two texts, not before a lone default: `--port` has no description
    // and shows just "[default: 3000]".
    static std::string describe(const CLI::Option& option) {
        std::string text = option.get_description();
        if (!option.get_default_str().empty()) {
            if (!text.empty())
                text += ' ';
            text += fmt::format("[default: {}]", option.get_default_str());
        }
        return text;
    }

    // An empty list leaves out the title too, so a command without positionals has no "Arguments"
    // heading.
    static void section(std::string& out, std::string_view title,
                        const std::vector<std::pair<std::string, std::string>>& rows) {
        if (rows.empty())
            return;
        // The widest left entry sets the column. With "init" and "render-video" the width is 12,
        // so "init" gets 8 blanks of padding before the two that separate the columns.
        std::size_t width = 0;
        for (const auto& row : rows)
            width = std::max(width, row.first.size());
        out += fmt::format("\n{}:\n", title);
        for (const auto& [left, right] : rows) {
            // Without a right column the padding is skipped, which avoids trailing blanks; the
            // topic of `help` is such a row.
            if (right.empty()) {
                out += fmt::format("  {}\n", left);
            } else {
                out += fmt::format("  {:<{}}  {}\n", left, width, right);
            }
        }
    }
};

// A usage error found after CLI11 has split the arguments; `app` names the command whose usage is shown.
struct UsageError {
    // Points into the `Command` that `Args::parse` holds as a local, so the error has to be turned
    // into text before that function returns.
    const CLI::App* app;
    std::string message;
};

template <class T> using Checked = std::expected<T, UsageError>;

// The arguments the render commands share. A command takes the ones its record has members for, declared
// (so listed in help, and read: the first problem wins) in this order before its own options.
struct RenderInputs {
    // Owned by the CLI11 app. A pointer stays null when the command's record has no such member,
    // so it may be used only under the same `requires` test that guarded its declaration.
    CLI::Option *json_path, *output, *threads, *frames, *font_dirs, *font_aliases, *target_resolution;
};

// The command description and the CLI11 options of each subcommand, kept to read the results.
struct Command {
    // Owns the subcommands and options that the raw pointers in this struct refer to; they are
    // valid as long as this member lives.
    CLI::App app;
    CLI::App* help = nullptr;
    CLI::Option* help_topic = nullptr;

    struct {
        CLI::App* sub;
        CLI::Option *port, *token, *directory;
    } open{};
    struct {
        CLI::App* sub;
        RenderInputs inputs;
        CLI::Option* write_tree;
    } render_png{};
    struct {
        CLI::App* sub;
        RenderInputs inputs;
        CLI::Option *fps, *codec, *crf;
    } render_video{};
    struct {
        CLI::App* sub;
        RenderInputs inputs;
    } render_pdf{};
    struct {
        CLI::App* sub;
        CLI::Option* directory;
    } init{};
    struct {
        CLI::App* sub;
        CLI::Option *package, *lookahead, *lookback, *twin_view;
    } play{};

    explicit Command(std::string name);
};

// One value per occurrence; repetitions are collected and judged after parsing, so that the messages and
// the "at most once" rule are ours.
CLI::Option* value_option(CLI::App* app, const std::string& names, const std::string& value_name,
                          const std::string& description, const std::string& default_text = {}) {
    // No variable is bound, so CLI11 just stores the raw strings, and conversion is left to
    // `Reader`.
    CLI::Option* option = app->add_option(names, description);
    option->type_name(value_name);
    option->type_size(1);
    option->expected(1);
    // An option takes the one value after it and no more. In `--font-dir fonts in.json` the second
    // word thus stays available as a positional.
    option->allow_extra_args(false);
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // This text goes to the help and does not create a result: `count()` stays 0 when the option
    // is absent. `read_command` therefore passes the same default again when it reads.
    if (!default_text.empty())
        option->default_str(default_text);
    return option;
}

// CLI11 makes an option positional when its name has no leading dashes, so `id` must be given
// without them. It is not marked as required; `Reader::path` reports a missing one.
CLI::Option* positional(CLI::App* app, const std::string& id, const std::string& value_name,
                        const std::string& description) {
    return value_option(app, id, value_name, description);
}

CLI::Option* flag(CLI::App* app, const std::string& names, const std::string& description) {
    CLI::Option* option = app->add_flag(names, description);
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // `Reader::flag` looks at the count alone, so "--write-tree=false" would read as set if CLI11
    // let a flag carry such a value.
    option->disable_flag_override();
    return option;
}

template <class Render>
RenderInputs add_render_inputs(CLI::App* sub, const std::string& output_id, const std::string& output_name,
                               const std::string& output_description) {
    // Zeroed first, because the conditional parts below may leave members unset.
    RenderInputs inputs{};
    inputs.json_path = positional(sub, "json_path", "JSON_PATH", "Path to the JSON animation file");
    inputs.output = positional(sub, output_id, output_name, output_description);
    // The record type decides: `cmd::RenderPdf` has no `threads`, so `render-pdf` does not declare
    // the option and "--threads" is a stray argument there. Adding a member of this name to a
    // record makes the option appear in its command.
    if constexpr (requires(Render r) { r.threads; }) {
        inputs.threads = value_option(sub, "-t,--threads", "THREADS",
                                      "Number of threads to use for rendering (default: all available)");
    }
    if constexpr (requires(Render r) { r.frames; }) {
        inputs.frames = value_option(sub, "--frames", "FRAMES",
                                     "Comma-separated list of frame numbers to render (default: all frames)");
    }
    inputs.font_dirs = value_option(sub, "--font-dir", "FONT_DIRS",
                                    "Directories to load additional fonts from before rendering");
    inputs.font_aliases =
        value_option(sub, "--font-alias", "FONT_ALIASES",
                     "Map a CSS generic family to a specific font (e.g. sans-serif=DejaVu Sans)");
    if constexpr (requires(Render r) { r.target_resolution; }) {
        inputs.target_resolution =
            value_option(sub, "--target-resolution", "TARGET_RESOLUTION",
                         "Fit frames into this resolution, letterboxing with black (e.g. 1920x1080)");
    }
    return inputs;
}

// The formatter, the help flag and the leniency about extras must be set before the first
// `add_subcommand`: CLI11 copies them into a subcommand when it is created, and later changes to
// the parent would not reach it.
Command::Command(std::string name) {
    app.name(std::move(name));
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", std::string(help_description));
    // A missing or unknown subcommand and stray arguments are reported by `parse` itself, with the name of
    // the argument at fault.
    app.require_subcommand(0, 1);
    app.allow_extras();

    {
        auto* sub = app.add_subcommand("open", "Run the HTTP server for a project directory");
        open.sub = sub;
        open.port = value_option(sub, "-p,--port", "PORT", "", "3000");
        open.token =
            value_option(sub, "--token", "TOKEN", "Authentication token (default: randomly generated)");
        open.directory = positional(sub, "directory", "DIRECTORY",
                                    "Project directory to serve (must contain pelliwarp.toml)");
    }
    {
        auto* sub =
            app.add_subcommand("render-png", "Render all frames from a JSON animation file to PNG images");
        render_png.sub = sub;
        render_png.inputs = add_render_inputs<cmd::RenderPng>(sub, "output_dir", "OUTPUT_DIR",
                                                              "Directory to write frame{n}.png files into");
        render_png.write_tree =
            flag(sub, "--write-tree",
                 "Also write frame{n}.json with the evaluated scene tree for each rendered frame");
    }
    {
        auto* sub = app.add_subcommand("render-video", "Render a JSON animation to a video file via ffmpeg");
        render_video.sub = sub;
        render_video.inputs = add_render_inputs<cmd::RenderVideo>(sub, "output_file", "OUTPUT_FILE",
                                                                  "Output video file path (e.g. out.mp4)");
        render_video.fps = value_option(sub, "--fps", "FPS", "Frames per second", "24");
        render_video.codec = value_option(sub, "--codec", "CODEC", "Video codec: h264, h265, or vp9", "h264");
        render_video.crf = value_option(
            sub, "--crf", "CRF", "Constant rate factor for video quality (lower = better quality)", "23");
    }
    {
        auto* sub = app.add_subcommand("render-pdf",
                                       "Render all frames from a JSON animation file to a multi-page PDF");
        render_pdf.sub = sub;
        render_pdf.inputs = add_render_inputs<cmd::RenderPdf>(sub, "output_file", "OUTPUT_FILE",
                                                              "Output PDF file path (e.g. out.pdf)");
    }
    {
        auto* sub = app.add_subcommand("init", "Initialize a new project directory");
        init.sub = sub;
        init.directory = positional(sub, "directory", "DIRECTORY", "Directory to create the project in");
    }
    {
        auto* sub = app.add_subcommand("play", "Open a .pwpkg package file in the native player window");
        play.sub = sub;
        play.package = positional(sub, "package", "PACKAGE", "Path to the .pwpkg package file");
        play.lookahead = value_option(sub, "--lookahead", "LOOKAHEAD",
                                      "Frames to pre-render ahead of the current playback position", "30");
        play.lookback = value_option(
            sub, "--lookback", "LOOKBACK",
            "Frames to keep rendered behind the current playback position (for fast reverse)", "30");
        play.twin_view =
            flag(sub, "--twin-view",
                 "Open two windows: a clean one (for a projector) and a presenter window with speaker "
                 "notes always on. Either window's notes can still be toggled with the N key");
    }
    // An ordinary subcommand, separate from the "--help" flag. `Args::parse` answers it itself,
    // and it has no record in `Cmd`.
    help = app.add_subcommand("help", std::string(help_command_description));
    help_topic = positional(help, "command", "COMMAND", "");
}

// Reading the results of one subcommand's options, in declaration order; the first problem wins.
class Reader {
public:
    // The app is kept just to be named in errors, which show the usage of that command.
    explicit Reader(const CLI::App* app) : app_(app) {}

    // The value given once, else the default text; both go through the same conversion.
    Checked<std::string> single(const CLI::Option* option, std::string_view default_text = {}) const {
        // The count is the number of stored results. After this check it is 0 or 1, so `front()`
        // below has an element once absence is handled.
        PW_CHECK(once(option));
        if (option->count() == 0)
            return std::string(default_text);
        return option->results().front();
    }

    Checked<std::filesystem::path> path(const CLI::Option* option) const {
        // Asked before `single`, which would turn absence into an empty text. This keeps a missing
        // argument and an empty value apart, with a message for each.
        if (option->count() == 0) {
            return fail(fmt::format("the following required arguments were not provided:\n  {}",
                                    argument_label(*option)));
        }
        auto text = single(option);
        if (!text)
            return std::unexpected(text.error());
        if (text->empty()) {
            return fail(
                fmt::format("a value is required for '{}' but none was supplied", argument_label(*option)));
        }
        return std::filesystem::path(*text);
    }

    // Repetition is allowed, so `once` is not asked: each occurrence adds one directory in the
    // order given, and none gives an empty list. One empty value fails the whole option.
    std::expected<std::vector<std::filesystem::path>, UsageError> paths(const CLI::Option* option) const {
        std::vector<std::filesystem::path> out;
        for (const std::string& text : option->results()) {
            if (text.empty()) {
                return fail(fmt::format("a value is required for '{}' but none was supplied",
                                        argument_label(*option)));
            }
            out.emplace_back(text);
        }
        return out;
    }

    // For values that are kept as text. Paths do not pass through here, so their bytes are not
    // required to be UTF-8.
    Checked<std::string> text(const CLI::Option* option, std::string_view value) const {
        if (!support::utf8::is_valid(value))
            return invalid(option, value, "invalid UTF-8 was detected");
        return std::string(value);
    }

    // The largest value of `T` is the bound, 65535 for the 16-bit port, and the cast relies on it.
    // The parser's own reason ends up in the message.
    template <class T> Checked<T> integer(const CLI::Option* option, std::string_view value) const {
        auto number = jobs::parse_unsigned(value, std::numeric_limits<T>::max());
        if (!number)
            return invalid(option, value, number.error());
        return static_cast<T>(*number);
    }

    // The default is parsed like a given value, so a default text that does not fit `T` would be
    // reported as an error in the user's option.
    template <class T>
    Checked<T> integer_option(const CLI::Option* option, std::string_view default_text) const {
        auto value = single(option, default_text);
        if (!value)
            return std::unexpected(value.error());
        return integer<T>(option, *value);
    }

    // Absence stays an empty optional, so the caller can tell "not given" from any number that was
    // given.
    template <class T> Checked<std::optional<T>> optional_integer(const CLI::Option* option) const {
        PW_CHECK(once(option));
        if (option->count() == 0)
            return std::optional<T>();
        auto value = integer<T>(option, option->results().front());
        if (!value)
            return std::unexpected(value.error());
        return std::optional<T>(*value);
    }

    // Occurrences are joined in order: "--frames 3,1 --frames 3" gives 3, 1, 3, neither sorted nor
    // stripped of duplicates. Without the option the result is an empty optional, not an empty
    // list.
    Checked<std::optional<std::vector<std::uint32_t>>> frames(const CLI::Option* option) const {
        if (option->count() == 0)
            return std::optional<std::vector<std::uint32_t>>();
        std::vector<std::uint32_t> frames;
        for (const std::string& value : option->results()) {
            std::string_view rest = value;
            while (true) {
                const auto comma = rest.find(',');
                // When no comma is left, `comma` is `npos` and `substr` takes the whole rest, so
                // the last number needs no case of its own. In "1," the piece after the comma is
                // the empty text, which is handed on as well.
                auto frame = integer<std::uint32_t>(option, rest.substr(0, comma));
                if (!frame)
                    return std::unexpected(frame.error());
                frames.push_back(*frame);
                // Must come before the prefix is removed: `npos + 1` wraps to 0, which would
                // remove nothing and repeat the last number without end.
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
        }
        return frames;
    }

    Checked<std::vector<render::FontAlias>> font_aliases(const CLI::Option* option) const {
        std::vector<render::FontAlias> aliases;
        for (const std::string& value : option->results()) {
            // Called for its check; the returned copy is not needed. Coming first, it makes bad
            // encoding the reported reason even where the '=' is missing too.
            PW_CHECK(text(option, value));
            auto alias = parse_font_alias(value);
            if (!alias)
                return invalid(option, value, alias.error());
            aliases.push_back(std::move(*alias));
        }
        return aliases;
    }

    Checked<std::optional<render::Resolution>> resolution(const CLI::Option* option) const {
        PW_CHECK(once(option));
        if (option->count() == 0)
            return std::optional<render::Resolution>();
        const std::string& value = option->results().front();
        // As with the font aliases, the encoding is judged before the format.
        PW_CHECK(text(option, value));
        auto resolution = parse_resolution(value);
        if (!resolution)
            return invalid(option, value, resolution.error());
        return std::optional<render::Resolution>(*resolution);
    }

    // Giving a flag twice is an error, not a second "yes".
    Checked<bool> flag(const CLI::Option* option) const {
        PW_CHECK(once(option));
        return option->count() > 0;
    }

    // The shared arguments into `render`, the output into the member `output`.
    template <class Render>
    Checked<void> render_inputs(const RenderInputs& o, Render& render,
                                std::filesystem::path Render::*output) const {
        // Follows the order of `add_render_inputs`, which decides what is reported: `render-png
        // --threads x` complains about the missing <JSON_PATH>, not about 'x'.
        render.json_path = PW_TRY(path(o.json_path));
        // The member pointer lets one function fill `output_dir` for PNG and `output_file` for
        // video and PDF.
        render.*output = PW_TRY(path(o.output));
        // The same test as at the declaration. It drops the line for records without the member,
        // where the option pointer is null.
        if constexpr (requires(Render r) { r.threads; })
            render.threads = PW_TRY(optional_integer<std::uint64_t>(o.threads));
        if constexpr (requires(Render r) { r.frames; })
            render.frames = PW_TRY(frames(o.frames));
        render.font_dirs = PW_TRY(paths(o.font_dirs));
        render.font_aliases = PW_TRY(font_aliases(o.font_aliases));
        if constexpr (requires(Render r) { r.target_resolution; })
            render.target_resolution = PW_TRY(resolution(o.target_resolution));
        return {};
    }

    Checked<std::optional<std::string>> optional_text(const CLI::Option* option) const {
        PW_CHECK(once(option));
        if (option->count() == 0)
            return std::optional<std::string>();
        auto value = text(option, option->results().front());
        if (!value)
            return std::unexpected(value.error());
        return std::optional<std::string>(std::move(*value));
    }

private:
    // Returns the bare `std::unexpected`, which converts to a `Checked` of whatever type the
    // calling method returns.
    std::unexpected<UsageError> fail(std::string message) const {
        return std::unexpected(UsageError{app_, std::move(message)});
    }

    std::unexpected<UsageError> invalid(const CLI::Option* option, std::string_view value,
                                        std::string_view reason) const {
        return fail(fmt::format("invalid value '{}' for '{}': {}", value, argument_label(*option), reason));
    }

    // Zero occurrences pass; what absence means is left to the caller.
    Checked<void> once(const CLI::Option* option) const {
        if (option->count() > 1) {
            return fail(
                fmt::format("the argument '{}' cannot be used multiple times", argument_label(*option)));
        }
        return {};
    }

    const CLI::App* app_;
};

// Expects that a subcommand other than `help` was entered, which `Args::parse` has settled before
// the call. At most one is marked as parsed, so the order of the tests does not matter.
Checked<Cmd> read_command(const Command& command) {
    if (command.open.sub->parsed()) {
        const auto& o = command.open;
        Reader read(o.sub);
        cmd::Open open;
        // The default texts here repeat those in the `Command` constructor, which feed the help.
        // The two have to change together, or the help will announce a value that is not used.
        open.port = PW_TRY(read.integer_option<std::uint16_t>(o.port, "3000"));
        open.token = PW_TRY(read.optional_text(o.token));
        open.directory = PW_TRY(read.path(o.directory));
        return open;
    }
    if (command.render_png.sub->parsed()) {
        const auto& o = command.render_png;
        Reader read(o.sub);
        cmd::RenderPng png;
        PW_CHECK(read.render_inputs(o.inputs, png, &cmd::RenderPng::output_dir));
        png.write_tree = PW_TRY(read.flag(o.write_tree));
        return png;
    }
    if (command.render_video.sub->parsed()) {
        const auto& o = command.render_video;
        Reader read(o.sub);
        cmd::RenderVideo video;
        PW_CHECK(read.render_inputs(o.inputs, video, &cmd::RenderVideo::output_file));
        video.fps = PW_TRY(read.integer_option<std::uint32_t>(o.fps, "24"));
        // Two steps: `single` picks the given or the default name, then `text` checks its
        // encoding.
        const std::string codec = PW_TRY(read.single(o.codec, "h264"));
        video.codec = PW_TRY(read.text(o.codec, codec));
        video.crf = PW_TRY(read.integer_option<std::uint32_t>(o.crf, "23"));
        return video;
    }
    if (command.render_pdf.sub->parsed()) {
        const auto& o = command.render_pdf;
        Reader read(o.sub);
        cmd::RenderPdf pdf;
        PW_CHECK(read.render_inputs(o.inputs, pdf, &cmd::RenderPdf::output_file));
        return pdf;
    }
    if (command.init.sub->parsed()) {
        Reader read(command.init.sub);
        return cmd::Init{PW_TRY(read.path(command.init.directory))};
    }
    // Reached by elimination, without asking `play.sub`. A new subcommand needs its own branch
    // above, or its arguments would be read as those of `play`.
    const auto& o = command.play;
    Reader read(o.sub);
    cmd::Play play;
    play.package = PW_TRY(read.path(o.package));
    play.lookahead = PW_TRY(read.integer_option<std::uint32_t>(o.lookahead, "30"));
    play.lookback = PW_TRY(read.integer_option<std::uint32_t>(o.lookback, "30"));
    play.twin_view = PW_TRY(read.flag(o.twin_view));
    return play;
}

// Walks up to the top-level app, putting each parent in front: "render-pdf" becomes "pelliwarp
// render-pdf" when the program has that name.
std::string full_name(const CLI::App* app) {
    std::string name = app->get_name();
    for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
    }
    return name;
}

std::string help_text(const CLI::App* app) {
    return app->get_formatter()->make_help(app, full_name(app), CLI::AppFormatMode::Normal);
}

// The message goes in without a final newline, as the frame around it adds the line breaks. The
// status is 2, against 0 for help that was asked for.
ParseExit usage_error(const CLI::App* app, std::string_view message) {
    return ParseExit{2,
                     fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                                 HelpFormatter::usage(app, full_name(app))),
                     ParseExit::Stream::Stderr};
}

// The innermost command that the arguments had entered when parsing stopped.
const CLI::App* innermost(const CLI::App& app) {
    // `get_subcommands()` without a filter gives the subcommands entered so far, also after an
    // exception has cut parsing short. Taking the first is enough, since the app admits one at
    // most.
    const CLI::App* current = &app;
    while (true) {
        const auto selected = current->get_subcommands();
        if (selected.empty())
            return current;
        current = selected.front();
    }
}

// "/usr/bin/pelliwarp" becomes "pelliwarp". The fixed name steps in when nothing is left, as for
// an empty entry or one ending in '/'.
std::string program_name(std::string_view argv0) {
    const auto slash = argv0.rfind('/');
    if (slash != std::string_view::npos)
        argv0.remove_prefix(slash + 1);
    return argv0.empty() ? std::string("pelliwarp") : std::string(argv0);
}

} // namespace

std::expected<Args, ParseExit> Args::parse(std::span<const char* const> argv) {
    Command command(program_name(argv.empty() || argv[0] == nullptr ? "" : argv[0]));
    // Without arguments the full help is shown, but as an error: status 2 on stderr. The early
    // return also guards `argv.begin() + 1` below, which needs at least one entry.
    if (argv.size() <= 1)
        return std::unexpected(ParseExit{2, help_text(&command.app), ParseExit::Stream::Stderr});

    // CLI11 takes the arguments last to first.
    std::vector<std::string> arguments(argv.begin() + 1, argv.end());
    std::reverse(arguments.begin(), arguments.end());
    // `CLI::ParseError` is the base of the other exceptions caught here, so its handler has to
    // stay last; placed earlier it would turn a help request into a usage error.
    try {
        command.app.parse(arguments);
    } catch (const CLI::CallForHelp&) {
        return std::unexpected(ParseExit{0, help_text(innermost(command.app)), ParseExit::Stream::Stdout});
    } catch (const CLI::CallForAllHelp&) {
        return std::unexpected(ParseExit{0, help_text(innermost(command.app)), ParseExit::Stream::Stdout});
    } catch (const CLI::ArgumentMismatch& error) {
        // An option at the end without its value; CLI11 names the option at the start of its message.
        const CLI::App* current = innermost(command.app);
        const std::string_view what = error.what();
        for (const CLI::Option* option : current->get_options()) {
            // The colon makes the match exact: "--port:" cannot match a message about a longer
            // name that begins with "--port".
            if (what.starts_with(option->get_name() + ":")) {
                return std::unexpected(
                    usage_error(current, fmt::format("a value is required for '{}' but none was supplied",
                                                     argument_label(*option))));
            }
        }
        // No option name fits, so CLI11's own message is passed on.
        return std::unexpected(usage_error(current, what));
    } catch (const CLI::ParseError& error) {
        return std::unexpected(usage_error(innermost(command.app), error.what()));
    }

    const CLI::App* current = innermost(command.app);
    // CLI11 keeps a "--" separator among the leftovers without counting it as one.
    if (command.app.remaining_size(true) > 0) {
        const auto rest = command.app.remaining(true);
        const auto stray = std::ranges::find_if(rest, [](const std::string& arg) { return arg != "--"; });
        // The fallback to the front element keeps the end iterator from being dereferenced should
        // the list hold nothing but separators.
        const std::string& first = stray == rest.end() ? rest.front() : *stray;
        // `pelliwarp foo` has entered no subcommand, so 'foo' is taken for a mistyped one.
        // `pelliwarp --foo`, and the 'b' in `pelliwarp init a b`, are unexpected arguments.
        if (current == &command.app && !first.starts_with('-')) {
            return std::unexpected(usage_error(current, fmt::format("unrecognized subcommand '{}'", first)));
        }
        return std::unexpected(usage_error(current, fmt::format("unexpected argument '{}' found", first)));
    }
    // Follows the test for leftovers, so that a mistyped subcommand is named instead of being
    // reported as missing.
    if (current == &command.app)
        return std::unexpected(usage_error(current, "a subcommand is required"));

    // Has to be dealt with before `read_command`, which has no branch for it and would go on to
    // read `play`.
    if (command.help->parsed()) {
        if (command.help_topic->count() == 0) {
            return std::unexpected(ParseExit{0, help_text(&command.app), ParseExit::Stream::Stdout});
        }
        const std::string& topic = command.help_topic->results().front();
        // The unfiltered list includes `help` itself, so `help help` shows a page too. The name
        // must match exactly.
        for (const CLI::App* sub : command.app.get_subcommands({})) {
            if (sub->get_name() == topic) {
                return std::unexpected(ParseExit{0, help_text(sub), ParseExit::Stream::Stdout});
            }
        }
        return std::unexpected(usage_error(command.help, fmt::format("unrecognized subcommand '{}'", topic)));
    }

    auto cmd = read_command(command);
    // The message is built while `command` is alive, because `app` in the error points into it.
    if (!cmd)
        return std::unexpected(usage_error(cmd.error().app, cmd.error().message));
    return Args{std::move(*cmd)};
}

} // namespace server
