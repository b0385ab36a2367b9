#pragma once
// The state that every frame drawn in the process shares, whichever job or thread draws it, and the one
// scope that decides when it is let go. Each job that draws or builds frames (a render command's frames or
// a run of PDF pages, a preview, scene trees, a video export's frames, a cycle of the player's frame cache)
// holds a RenderJobScope from before its first frame until every worker of it has ended.
//
// - The image cache (image_cache.hpp): decoded images, the copies drawn from, SVG renderings,
//   and the files refused for a limit. Emptied when a job starts, so that a file changed on disk is read
//   anew and an image refused for a limit is tried (and reported) again by the next job only. Kept when the
//   job ends, so that work between jobs (node bounds) finds what the last job read.
// - The line cache (text/glyph_cache.hpp): laid-out lines, pruned to the most recently used when
//   a job ends, however it ends.
//
// The raster back end's glyph masks need no scope: made from outlines alone, they are never stale, bounded by
// their own generations, and kept from job to job, since a mask is the same whoever made it and whenever.

namespace renderer_core::shared_caches {

class RenderJobScope {
public:
    enum class Images {
        reread, // the image cache is emptied as the job starts
        kept,   // others draw from the same images meanwhile (the player's window), which never change
    };

    explicit RenderJobScope(Images images = Images::reread);
    // Prunes the line cache.
    ~RenderJobScope();
    RenderJobScope(const RenderJobScope&) = delete;
    RenderJobScope& operator=(const RenderJobScope&) = delete;
};

} // namespace renderer_core::shared_caches
