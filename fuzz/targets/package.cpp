// The player's package reader on any file: the package is written out and opened as the player opens it.

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "player/package.hpp"
#include "support/files.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The working directory is the fuzzing run's own.
    const char* path = "fuzz-input.pwpkg";
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!support::write_file_atomically(path, bytes, {}, support::Durability::unsynced))
        return 0;
    (void)player::open::load_package(path);
    return 0;
}
