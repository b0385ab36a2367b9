// The player's package reader on any file: the package is written out and opened as the player opens it.

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "player/open.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The working directory is the fuzzing run's own.
    const char* path = "fuzz-input.pwpkg";
    std::FILE* file = std::fopen(path, "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    (void)player::open::load_package(path);
    return 0;
}
