#pragma once
// `init`: writes a new project (project file, prologue, one scene, one sequence) without overwriting.

#include <filesystem>
#include <iosfwd>

namespace server {

// Creates `directory` and the project's files below it; files that exist are kept with a warning.
// The banner and progress go to `out`, warnings and errors to `err`. Returns the exit status (0 or 1).
int run_init(const std::filesystem::path& directory, std::ostream& out, std::ostream& err);

} // namespace server
