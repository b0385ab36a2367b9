// The animation document reader on any text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/animdef.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)engine::animdef::AnimationDef::from_json(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
