// The project file reader (pelliwarp.toml) on any text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/service/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)server::config::ProjectConfig::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
