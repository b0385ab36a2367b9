#pragma once
// Values the rendering takes from the command line, shared with the command line's parser so that nothing
// below it needs the parser itself.

#include <cstdint>
#include <string>

namespace server::render {

// A frame size in pixels, both sides greater than zero.
struct Resolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Resolution&) const = default;
};

// A generic CSS family ("serif", "sans-serif", ...) mapped to an installed font family.
struct FontAlias {
    std::string generic;
    std::string family;
    bool operator==(const FontAlias&) const = default;
};

} // namespace server::render
