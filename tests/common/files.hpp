#pragma once
// Small files written and read by tests (not atomically: only the test reads them).

#include <filesystem>
#include <string>
#include <string_view>

namespace test_common {

// Writes `bytes` to `path`, creating missing parent directories; replaces any earlier content.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of `path`, empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

} // namespace test_common
