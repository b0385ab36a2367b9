#pragma once
// The command line: one top-level command with six subcommands, parsed into `server::Args`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/render/options.hpp"

namespace server {

namespace cmd {

struct Open {
    std::uint16_t port = 3000;
    std::optional<std::string> token;
    std::filesystem::path directory;

    bool operator==(const Open&) const = default;
};

struct RenderPng {
    std::filesystem::path json_path;
    std::filesystem::path output_dir;
    std::optional<std::uint64_t> threads;
    std::optional<std::vector<std::uint32_t>> frames;
    std::vector<std::filesystem::path> font_dirs;
    std::vector<render::FontAlias> font_aliases;
    std::optional<render::Resolution> target_resolution;
    bool write_tree = false;

    bool operator==(const RenderPng&) const = default;
};

struct RenderVideo {
    std::filesystem::path json_path;
    std::filesystem::path output_file;
    std::optional<std::uint64_t> threads;
    std::vector<std::filesystem::path> font_dirs;
    std::vector<render::FontAlias> font_aliases;
    std::optional<render::Resolution> target_resolution;
    std::uint32_t fps = 24;
    std::string codec = "h264";
    std::uint32_t crf = 23;

    bool operator==(const RenderVideo&) const = default;
};

struct RenderPdf {
    std::filesystem::path json_path;
    std::filesystem::path output_file;
    std::optional<std::vector<std::uint32_t>> frames;
    std::vector<std::filesystem::path> font_dirs;
    std::vector<render::FontAlias> font_aliases;

    bool operator==(const RenderPdf&) const = default;
};

struct Init {
    std::filesystem::path directory;

    bool operator==(const Init&) const = default;
};

struct Play {
    std::filesystem::path package;
    std::uint32_t lookahead = 30;
    std::uint32_t lookback = 30;
    bool twin_view = false;

    bool operator==(const Play&) const = default;
};

} // namespace cmd

using Cmd = std::variant<cmd::Open, cmd::RenderPng, cmd::RenderVideo, cmd::RenderPdf, cmd::Init, cmd::Play>;

// How a parse that yields no command ends the process: help on request, or a usage error.
struct ParseExit {
    enum class Stream { Stdout, Stderr };
    int status = 0;
    std::string text; // complete, ending with a newline
    Stream stream = Stream::Stdout;
};

struct Args {
    Cmd cmd;

    // `argv` as main received it (the first entry names the program). Never prints.
    static std::expected<Args, ParseExit> parse(std::span<const char* const> argv);
};

// The value of --target-resolution: "WxH" with the split at the first lowercase 'x'.
std::expected<render::Resolution, std::string> parse_resolution(std::string_view value);

// The value of --font-alias: "GENERIC=FONTNAME" with the split at the first '='.
std::expected<render::FontAlias, std::string> parse_font_alias(std::string_view value);

} // namespace server
