// OpenRaster archives: the layer stack read and its layers decoded.

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "images/image_ora.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A smaller limit than the program's keeps each run short; it is checked the same way.
    (void)renderer_core::image_cache::load_ora_from_data(
        std::string_view(reinterpret_cast<const char*>(data), size), std::uint64_t{64} << 20);
    return 0;
}
