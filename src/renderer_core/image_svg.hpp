#pragma once
// SVG images: parsed documents that several threads may draw at once, layer labels, and single-layer
// variants made by hiding the other top-level layers in the element tree.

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
    static std::shared_ptr<const SvgDocument> parse(std::shared_ptr<const std::string> bytes);

    SvgDocument(const SvgDocument&) = delete;
    SvgDocument& operator=(const SvgDocument&) = delete;
    ~SvgDocument();

    // Natural size in pixels.
    double width() const { return width_; }
    double height() const { return height_; }

    // Draws the document at its natural size with its top-left corner at the origin of `cr`'s user space,
    // with the fonts of the calling thread's layout (Resources::sync_thread_font_map). Safe from several
    // threads at once: each draw uses a parsed handle that no other thread is drawing.
    support::Status render(cairo_t* cr) const;

private:
    struct HandleDeleter {
        void operator()(RsvgHandle* handle) const;
    };
    using Handle = std::unique_ptr<RsvgHandle, HandleDeleter>;

    SvgDocument(std::shared_ptr<const std::string> bytes, Handle first, double width, double height);
    Handle take_handle() const;
    void return_handle(Handle handle) const;

    std::shared_ptr<const std::string> bytes_;
    double width_;
    double height_;
    mutable std::mutex idle_mutex_;
    mutable std::vector<Handle> idle_; // parsed handles no thread is drawing
};

bool is_gzip(std::string_view bytes);
// The inflated text of gzip-compressed SVG bytes; nothing when inflating fails or the text would exceed
// `max_svg_text_bytes`.
std::optional<std::string> inflate_gzip(std::string_view bytes);
inline constexpr std::size_t max_svg_text_bytes = std::size_t{256} << 20;

// Labels of the root element's direct child groups, in document order: the value of a "label" attribute
// whatever its namespace prefix. Empty when the text is not XML.
std::vector<std::string> svg_layer_labels(std::string_view xml);

// The document with the "style" of every labelled top-level group whose label is not `label` replaced by
// css_display_none of it. Nothing when the text is not XML.
std::optional<std::string> hide_other_layers(std::string_view xml, std::string_view label);

// The style with every "display" declaration dropped and "display:none" appended.
std::string css_display_none(std::string_view style);

} // namespace renderer_core::image_cache
