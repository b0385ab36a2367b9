#pragma once
// The images evaluation measures: an image node's natural size and its layer labels come from the lookup
// the program installs once, before any evaluation starts (the image cache's, images/image_cache.hpp), so
// that evaluation shares the cache the back ends draw from without linking the decoders itself. Until one
// is installed, every image evaluates as one that does not load.

#include <optional>
#include <string_view>

#include "scene/image_facts.hpp"

namespace engine::image_lookup {

// Makes `lookup` the one evaluation asks from now on, in every thread.
void install(renderer_core::scene::ImageLookup lookup);

// The facts of the image at `path` from the installed lookup; none when it does not load or none is
// installed.
std::optional<renderer_core::scene::ImageFacts> look_up(std::string_view path);

} // namespace engine::image_lookup
