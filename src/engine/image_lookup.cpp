/*
 * Keeps one image lookup for the whole process in an atomic, null until install sets it, and
 * passes each look_up to it.
 */
#include "engine/image_lookup.hpp"

#include <atomic>

namespace engine::image_lookup {

namespace {

std::atomic<renderer_core::scene::ImageLookup> installed{nullptr};

} // namespace

void install(renderer_core::scene::ImageLookup lookup) {
    // Release pairs with the acquire in look_up: what was written before installing is visible to
    // a thread that sees the lookup.
    installed.store(lookup, std::memory_order_release);
}

std::optional<renderer_core::scene::ImageFacts> look_up(std::string_view path) {
    const renderer_core::scene::ImageLookup lookup = installed.load(std::memory_order_acquire);
    if (!lookup)
        return std::nullopt;
    return lookup(path);
}

} // namespace engine::image_lookup
