// The JPEG decoder: every input is read as JPEG content (its signature put in front when missing).

#include <cstddef>
#include <cstdint>
#include <string>

#include "images/image_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string signature("\xff\xd8\xff", 3);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!bytes.starts_with(signature))
        bytes.insert(0, signature);
    // A smaller pixel limit than the program's keeps each run short; the limit is checked the same way.
    (void)renderer_core::image_cache::decode_raster(bytes, std::uint64_t{1} << 22);
    return 0;
}
