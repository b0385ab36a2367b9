#pragma once
// What a built document takes in memory while it is read and once it is an animation.

#include <cstdint>
#include <string_view>

namespace server::lancher {

// What reading a document takes, from its size and the number of JSON values in it (containers, strings
// and keys, other scalars), as measured on documents of every shape: at most about 2 bytes a byte and
// 180 a value while it is read, and 1 a byte and 100 a value for the animation read from it. Bounds with
// a margin.
struct DocumentCost {
    std::uint64_t reading = 0;
    std::uint64_t kept = 0;
};
DocumentCost document_cost(std::string_view text);

} // namespace server::lancher
