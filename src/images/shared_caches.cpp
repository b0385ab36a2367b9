#include "images/shared_caches.hpp"

#include <new>

#include "images/image_cache.hpp"
#include "text/glyph_cache.hpp"

namespace renderer_core::shared_caches {

RenderJobScope::RenderJobScope(Images images) {
    if (images == Images::reread)
        image_cache::clear_image_cache();
}

RenderJobScope::~RenderJobScope() {
    try {
        glyph_cache::prune_text_cache();
    } catch (const std::bad_alloc&) {
        // Pruning lists the lines' recencies first; without memory for that the cache stays as it is
        // until the next job ends.
    }
}

} // namespace renderer_core::shared_caches
