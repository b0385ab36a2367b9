#pragma once
// The fonts a helper process draws with: the program's own font choice (the system's fonts and those the
// project added), sent as the setup message of its helpers so that their pictures match its own. And the
// project's font directories, tried in a helper process before this one loads them.

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace server::render {

inline constexpr std::string_view font_helper_kind = "fonts";

// The work of loading `directories`, as errors name it: "loading fonts from a, b".
std::string font_load_work(std::span<const std::string> directories);

// Loads the font `directories` into this process, then takes `aliases`, once a helper process of `program`
// has loaded the same directories within the render commands' limits: the font library reads every face
// of every file, and a directory it would spend minutes on is refused with the helper's error ("loading
// fonts from fonts takes more than the limit of 5 s of processor time"), this process's fonts left as
// they were. No directories: the aliases alone, no helper.
support::Status load_project_fonts(const std::filesystem::path& program,
                                   std::span<const std::string> directories,
                                   const std::map<std::string, std::string>& aliases);

// The font helper's side: serves the process `parent` (the id the pool added last). Returns the exit
// status.
int serve_font_helper(std::string_view parent);

// This process's font choice as a helper's setup message.
std::string font_setup();

// Loads the font choice of a setup message into this process, under a deadline of its own.
support::Status load_font_setup(std::string_view message);

} // namespace server::render
