/*
 * Lets mkdtemp pick and create a unique directory, then deletes the whole tree in the destructor.
 */
#include "temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace test_common {

TempDir::TempDir(std::string_view label) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("pw-test-" + std::string(label) + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Failures go to the error code instead of being thrown from a destructor.
    std::filesystem::remove_all(path_, ignored);
}

} // namespace test_common
