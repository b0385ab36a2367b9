#include "renderer_raster/shared_caches.hpp"

#include <new>

#include "images/image_cache.hpp"
#include "text/glyph_cache.hpp"

namespace renderer_raster {

RenderJobScope::RenderJobScope(Images images) {
    if (images == Images::reread)
        renderer_core::image_cache::clear_image_cache();
}

RenderJobScope::~RenderJobScope() {
    try {
        renderer_core::glyph_cache::prune_text_cache();
    } catch (const std::bad_alloc&) {
        // Pruning lists the lines' recencies first; without memory for that the cache stays as it is
        // until the next job ends.
    }
}

} // namespace renderer_raster
