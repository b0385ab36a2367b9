#pragma once
// A directory of the test's own in the system temporary directory, removed with everything in it when the
// object goes. Named "pw-test-{label}-XXXXXX", never "pelliwarp-...": tests that point TMPDIR somewhere
// look there for the program's own leftovers by that prefix.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_common {

class TempDir {
public:
    // Throws std::system_error when the directory cannot be made (which fails the test).
    explicit TempDir(std::string_view label = "scratch");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    // The directory, with symbolic links in its parents resolved.
    const std::filesystem::path& path() const { return path_; }
    // `name` inside the directory, as a string.
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace test_common
