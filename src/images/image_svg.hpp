#pragma once
// SVG images: parsed documents that several threads may draw at once, layer labels, and single-layer
// variants. A variant draws the top-level elements it shows one by one from a document parsed once for all
// layers; only documents where that could draw differently get a copy of their own per layer, made by
// hiding the other top-level layers in the element tree.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

extern "C" {
typedef struct _cairo cairo_t;
typedef struct _RsvgHandle RsvgHandle;
}

namespace renderer_core::image_cache {

class SvgDocument {
public:
    // Parses plain or gzip-compressed SVG bytes without a base file (so nothing outside the bytes is ever
    // loaded). Nothing when the SVG library refuses them or the document has no positive size.
    // `handle_bytes` is the memory one parsed handle is estimated to take (estimate_svg_memory), and
    // `effect_layers` the working surfaces a drawing may hold at once (SvgOutline::effect_layers).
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
    struct Parsed;

    SvgDocument(std::shared_ptr<Parsed> parsed, std::vector<std::string> element_ids);
    // render(), telling whether the memory budget refused the drawing.
    support::Status draw(cairo_t* cr, bool& memory_refused) const;

    std::shared_ptr<Parsed> parsed_;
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

// Memory a parsed SVG document is estimated to take in the SVG library, from its text's size and its
// element count (measured: about 2 KB per element plus 3 bytes per byte of text).
std::uint64_t estimate_svg_memory(std::uint64_t text_bytes, std::uint64_t elements);

bool is_gzip(std::string_view bytes);
// The text of SVG bytes: the bytes themselves, or their inflated text (kept in `inflated`) when they are
// gzip-compressed. Nothing when they do not inflate.
std::optional<std::string_view> svg_text(const std::string& bytes, std::optional<std::string>& inflated);
// The inflated text of gzip-compressed SVG bytes; nothing when inflating fails or the text would exceed
// `max_svg_text_bytes`.
std::optional<std::string> inflate_gzip(std::string_view bytes);
inline constexpr std::size_t max_svg_text_bytes = std::size_t{256} << 20;

// Filter effects that the SVG library would spend minutes on, refused before it sees the document: it
// runs each primitive over every pixel of the filter region, and these parameters multiply that work.
inline constexpr std::uint64_t max_filter_primitives = 16;    // in one filter
inline constexpr std::uint64_t max_filter_applications = 256; // primitives times the elements filtered
inline constexpr double max_turbulence_octaves = 16;          // noise evaluations per pixel
inline constexpr double max_convolve_order = 16;              // kernel columns or rows

// What the cache learns from an SVG text's element tree before parsing it for drawing.
struct SvgOutline {
    // Labels of the root element's direct child groups, in document order: the value of a "label"
    // attribute whatever its namespace prefix. Empty when the text is not XML.
    std::vector<std::string> labels;
    std::uint64_t elements = 0; // every element in the document; 0 when the text is not XML
    // Why the document is refused: a filter beyond the limits above, or entities whose text the element
    // tree cannot see (markup in an entity declaration). None when it may be drawn.
    std::optional<std::string> refusal;
    // The working surfaces the SVG library may hold at once while drawing it: along the deepest chain of
    // nested elements with group effects, a surface for each opacity, clip, blend or isolation, three for a
    // mask, and for a filter two plus the most primitives any filter has; a "use" element may bring in
    // the deepest chain once more. 0 for a document without effects.
    std::uint64_t effect_layers = 0;
};
SvgOutline outline_svg(std::string_view xml);

// The labels alone (outline_svg).
std::vector<std::string> svg_layer_labels(std::string_view xml);

// How the single-layer variants of one SVG document are drawn.
struct SvgLayerPlan {
    struct Element {
        std::string id;
        std::optional<std::string> label; // set for a labelled top-level group
    };
    // Each variant draws these top-level elements of `document`, in order, except the labelled groups
    // whose label is another: the whole document, or (when some top-level element has no id) a copy of it
    // whose top-level elements all carry one.
    std::shared_ptr<const SvgDocument> document;
    std::vector<Element> elements;

    // The variant of one layer.
    std::shared_ptr<const SvgDocument> variant(std::string_view label) const;
};

// The plan for the document `whole` parsed from `xml` (its bytes); nothing when the variants
// must be copies of their own (hide_other_layers): the text is not XML, the root element carries an
// effect that applies to the whole picture at once (opacity, filter, mask, clip, blending), a style
// sheet in the document could change the picture or the layers' display, or a top-level id cannot name
// its element alone.
std::optional<SvgLayerPlan> plan_svg_layers(std::string_view xml,
                                            const std::shared_ptr<const SvgDocument>& whole);

// The document with the "style" of every labelled top-level group whose label is not `label` replaced by
// css_display_none of it. Nothing when the text is not XML.
std::optional<std::string> hide_other_layers(std::string_view xml, std::string_view label);

// The style with every "display" declaration dropped and "display:none" appended.
std::string css_display_none(std::string_view style);

} // namespace renderer_core::image_cache
