#pragma once
// SVG documents that several threads may draw at once: parsed once, measured, drawn whole or showing only
// some of their top-level elements.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

extern "C" {
typedef struct _cairo cairo_t;
}

namespace renderer_core::image_cache {

class SvgHandlePool; // svg_handles.hpp

class SvgDocument {
public:
    // Parses plain or gzip-compressed SVG bytes without a base file (so nothing outside the bytes is ever
    // loaded). Nothing when the SVG library refuses them or the document has no positive size.
    // `handle_bytes` is the memory one parsed handle is estimated to take (estimate_svg_memory), and
    // `effect_layers` the working surfaces a drawing may hold at once (svg_outline.hpp).
    static std::shared_ptr<const SvgDocument> parse(std::shared_ptr<const std::string> bytes,
                                                    std::uint64_t handle_bytes,
                                                    std::uint64_t effect_layers = 0);

    SvgDocument(const SvgDocument&) = delete;
    SvgDocument& operator=(const SvgDocument&) = delete;
    ~SvgDocument();

    // The same parsed document drawing only the top-level elements with these ids, in this order, each
    // where and as the whole document draws it.
    std::shared_ptr<const SvgDocument> showing_only(std::vector<std::string> element_ids) const;

    // Natural size in pixels.
    double width() const { return width_; }
    double height() const { return height_; }

    // Different for every document and view made in this process, so that renderings made from one are
    // never taken for another's.
    std::uint64_t serial() const { return serial_; }

    // What drawing the document covers at its natural size, in its user units: found once, by drawing it
    // into a recording at a size of at most max_ink_side pixels (so that the SVG library's working
    // surfaces stay small), widened by one pixel of that drawing. Nothing when it draws nothing. Not
    // `bounded` (and no extents) when some of its drawing has no extents of its own: the SVG library
    // paints a mask with an operation that reaches as far as the target, wherever the masked content
    // lies, so such a document is drawn only where it lands. The SVG library's error when it cannot draw
    // the document (kept: measured once), or the memory budget's when that refused the drawing.
    struct InkExtents {
        double x0 = 0;
        double y0 = 0;
        double x1 = 0;
        double y1 = 0;
        bool bounded = true;
    };
    support::Result<std::optional<InkExtents>> ink_extents() const;

    // Memory one parsed handle is estimated to take, and what the handles may take at most together.
    std::uint64_t handle_bytes() const;
    std::uint64_t memory_bytes() const;
    std::uint64_t effect_layers() const;

    // The bytes the document was parsed from.
    const std::shared_ptr<const std::string>& bytes() const;

    // Draws the document at its natural size with its top-left corner at the origin of `cr`'s user space,
    // with the fonts of the calling thread's layout (text_layout::use_thread_fonts). Safe from several
    // threads at once: each draw uses a parsed handle that no other thread is drawing (waiting for one
    // when as many exist as the document's memory allows). The SVG library makes its working surfaces
    // (groups with opacity, masks, filters) the size of the whole document on the device, whatever part
    // of it the target shows: their memory, estimated from that size and effect_layers(), is reserved in
    // the memory budget first, and a refusal fails the drawing (and the calling scope) with its error.
    support::Status render(cairo_t* cr) const;

    inline static constexpr double max_ink_side = 1024;

private:
    SvgDocument(std::shared_ptr<SvgHandlePool> pool, std::vector<std::string> element_ids);
    // render(), telling whether the memory budget refused the drawing.
    support::Status draw(cairo_t* cr, bool& memory_refused) const;

    std::shared_ptr<SvgHandlePool> parsed_;
    std::vector<std::string> element_ids_; // "#id" each; empty: the whole document
    bool whole_ = true;
    double width_ = 0;
    double height_ = 0;
    std::uint64_t serial_ = 0;
    mutable std::mutex ink_mutex_;
    mutable bool ink_known_ = false; // not after a drawing the memory budget refused
    mutable std::optional<InkExtents> ink_;
    mutable std::optional<support::Error> ink_error_;
};

} // namespace renderer_core::image_cache
