#include "files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace test_common {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ignored; // a parent that cannot be made shows as the file missing
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace test_common
