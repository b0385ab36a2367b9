#pragma once
// Writing a player package: a ZIP archive with the animation documents ("scenes/s{i}.json"), every image
// file their image nodes name ("images/{n}.{ext}") and the manifest ("pwpackage.json"), in that order.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/error.hpp"

namespace player::create {

// Writes the package at `output` from the documents in playing order. Relative image paths resolve
// against the current directory. The package is written beside `output` and replaces it (a symbolic link
// there included, never followed) only once complete: on failure `output` stays as it was.
support::Status create_package(const std::vector<std::filesystem::path>& documents, std::uint32_t fps,
                               const std::filesystem::path& output);

} // namespace player::create
