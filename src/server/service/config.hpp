#pragma once
// The project file `pelliwarp.toml`: frame rate, prologue script, extra fonts.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace server::config {

struct ProjectConfig {
    std::uint32_t fps = 24;
    std::optional<std::string> prologue; // relative to the project directory
    std::vector<std::string> font_directories;
    std::map<std::string, std::string> font_aliases; // generic family -> installed family

    bool operator==(const ProjectConfig&) const = default;

    // Reads the file at `path`. Read errors carry the system's message; syntax and type errors carry the
    // line and column, the quoted line and what was found and expected.
    static support::Result<ProjectConfig> load(const std::filesystem::path& path);

    // The same conversion over text already read (`load` after reading the file).
    static support::Result<ProjectConfig> parse(std::string_view text);
};

} // namespace server::config
