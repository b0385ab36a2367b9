#include "server/render/picture_limit.hpp"

namespace server::render {

support::Status check_picture_size(std::uint64_t width, std::uint64_t height) {
    // Sides are at most 32 bits each, so the product cannot overflow.
    if (width * height > max_picture_pixels)
        return support::fail("picture of {}x{} pixels is over the limit of {} pixels", width, height,
                             max_picture_pixels);
    return {};
}

} // namespace server::render
