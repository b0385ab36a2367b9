#pragma once
// The manifest of a player package, "pwpackage.json": the document entries in playing order, the frame
// rate and the map from every image path string of the documents to the archive entry holding its file.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace player::config {

// Listings in `scenes`, repeats included: each is read as a document of its own.
inline constexpr std::size_t max_listings = 10'000;

struct PackageConfig {
    std::vector<std::string> scenes;
    std::uint32_t fps = 0;
    // Several strings may name one entry. The order of the members carries no meaning.
    std::map<std::string, std::string> image_map;

    // Reads the manifest: all three keys required, repeats refused, other keys skipped, at most
    // max_listings scenes (refused as soon as the list passes it); errors carry the position.
    static support::Result<PackageConfig> from_json(std::string_view text);
    // Compact JSON with the keys in field order.
    std::string to_json() const;

    bool operator==(const PackageConfig&) const = default;
};

} // namespace player::config
