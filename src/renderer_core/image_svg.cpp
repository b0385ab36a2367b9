/*
 * Draws SVG documents with librsvg and edits their XML with pugixml to list layers or show a
 * single one. A document keeps its source bytes next to a pool of parsed handles: render takes one
 * out, draws with it and puts it back, and parses another when the pool is empty, so threads
 * drawing the same document never share a handle. The pool is the only state that changes, and a
 * mutex guards it. The free functions below work on plain text and hold no state.
 */
#include "renderer_core/image_svg.hpp"

#include <cmath>
#include <cstring>
#include <thread>

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <pugixml.hpp>
#include <zlib.h>

#include "renderer_core/resources.hpp"
#include "renderer_core/utf8.hpp"

namespace renderer_core::image_cache {

namespace {

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};

// The stream borrows bytes without copying, which is enough because the document is read
// completely before this returns. The error text is dropped; callers see just a null handle.
std::unique_ptr<RsvgHandle, GObjectUnref> parse_handle(const std::string& bytes) {
    std::unique_ptr<GInputStream, GObjectUnref> stream(
        g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    GError* error = nullptr;
    // No base file and no flags: external references are never loaded and the library's size limits apply.
    RsvgHandle* handle =
        rsvg_handle_new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    std::unique_ptr<GError, GErrorFree> owned_error(error);
    // Absolute units (mm, in, pt) convert at CSS's 96 pixels per inch, not the library's default of 90.
    if (handle)
        rsvg_handle_set_dpi(handle, 96.0);
    return std::unique_ptr<RsvgHandle, GObjectUnref>(handle);
}

// The document's size in pixels: its width and height, or its viewBox when those are relative or absent.
std::optional<std::pair<double, double>> natural_size(RsvgHandle* handle) {
    double width = 0;
    double height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) {
        gboolean has_width = false;
        gboolean has_height = false;
        gboolean has_viewbox = false;
        RsvgLength length_w{};
        RsvgLength length_h{};
        RsvgRectangle viewbox{};
        rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &length_w, &has_height, &length_h,
                                             &has_viewbox, &viewbox);
        if (!has_viewbox)
            return std::nullopt;
        width = viewbox.width;
        height = viewbox.height;
    }
    // Phrased as a negated conjunction so that NaN is refused too. The viewport in render relies
    // on both sizes being finite and positive.
    if (!(std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0))
        return std::nullopt;
    return std::pair{width, height};
}

// pugixml drops declarations, doctypes, comments, processing instructions and blank text by
// default. They are kept because hide_other_layers writes the tree back, and lost spaces or entity
// definitions could change the drawing.
constexpr auto xml_parse_options = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                                   pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi;

bool parse_xml(pugi::xml_document& document, std::string_view xml) {
    return document.load_buffer(xml.data(), xml.size(), xml_parse_options, pugi::encoding_auto) &&
           document.document_element();
}

// "inkscape:label" gives "label" and a name without a colon is returned whole. The prefix is cut
// off, not resolved to a namespace.
std::string_view local_name(const char* name) {
    std::string_view text = name;
    std::size_t colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// The label of a top-level layer: a "g" element's attribute named "label" in any namespace.
std::optional<std::string_view> layer_label(const pugi::xml_node& node) {
    if (node.type() != pugi::node_element || local_name(node.name()) != "g")
        return std::nullopt;
    // The returned view points into the tree, so it is valid only while the document lives and the
    // attribute is unchanged.
    for (const auto& attribute : node.attributes()) {
        if (local_name(attribute.name()) == "label")
            return std::string_view(attribute.value());
    }
    return std::nullopt;
}

struct StringWriter final : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

} // namespace

void SvgDocument::HandleDeleter::operator()(RsvgHandle* handle) const {
    g_object_unref(handle);
}

SvgDocument::SvgDocument(std::shared_ptr<const std::string> bytes, Handle first, double width, double height)
    : bytes_(std::move(bytes)), width_(width), height_(height) {
    // The handle made while parsing starts the pool, so the first drawing does not parse again.
    idle_.push_back(std::move(first));
}

SvgDocument::~SvgDocument() = default;

std::shared_ptr<const SvgDocument> SvgDocument::parse(std::shared_ptr<const std::string> bytes) {
    auto handle = parse_handle(*bytes);
    if (!handle)
        return nullptr;
    auto size = natural_size(handle.get());
    if (!size)
        return nullptr;
    return std::shared_ptr<const SvgDocument>(
        new SvgDocument(std::move(bytes), Handle(handle.release()), size->first, size->second));
}

SvgDocument::Handle SvgDocument::take_handle() const {
    {
        // The lock covers just the pop. The result can be null if parsing again fails, which
        // render checks.
        std::lock_guard lock(idle_mutex_);
        if (!idle_.empty()) {
            Handle handle = std::move(idle_.back());
            idle_.pop_back();
            return handle;
        }
    }
    // Every parsed handle is being drawn: parse another one, outside the lock.
    return Handle(parse_handle(*bytes_).release());
}

void SvgDocument::return_handle(Handle handle) const {
    // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of 2.
    // Handles beyond the limit are freed instead of pooled.
    static const std::size_t max_idle = std::max(2u, std::thread::hardware_concurrency());
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < max_idle)
        idle_.push_back(std::move(handle));
}

support::Status SvgDocument::render(cairo_t* cr) const {
    resources::Resources::get().sync_thread_font_map();
    Handle handle = take_handle();
    if (!handle)
        return support::fail("SVG document could not be parsed again");
    // The document is drawn at its natural size from the origin; any scaling or placement comes
    // from the matrix already set on cr.
    RsvgRectangle viewport{0, 0, width_, height_};
    GError* error = nullptr;
    bool drawn = rsvg_handle_render_document(handle.get(), cr, &viewport, &error);
    std::unique_ptr<GError, GErrorFree> owned_error(error);
    // Put back whether or not the drawing succeeded. The message read below belongs to
    // owned_error, not to the handle.
    return_handle(std::move(handle));
    if (!drawn)
        return support::fail("SVG drawing failed: {}", error ? error->message : "unknown error");
    return {};
}

bool is_gzip(std::string_view bytes) {
    return bytes.starts_with("\x1f\x8b");
}

std::optional<std::string> inflate_gzip(std::string_view bytes) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    std::string text;
    // zlib only reads the input; the cast is there because next_in is not declared const.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status == Z_OK) {
        std::size_t produced = text.size();
        if (produced >= max_svg_text_bytes)
            break;
        // The buffer starts at 64 KiB and doubles, up to the limit. If the first round fills 65536
        // bytes, the second grows it to 131072 and writes from 65536 on; next_out is set anew each
        // round because resizing may move the text.
        text.resize(std::min(max_svg_text_bytes, std::max<std::size_t>(produced * 2, 1 << 16)));
        stream.next_out = reinterpret_cast<Bytef*>(text.data() + produced);
        stream.avail_out = static_cast<uInt>(text.size() - produced);
        status = inflate(&stream, Z_NO_FLUSH);
        text.resize(text.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    // Only a completed stream counts. Truncated or corrupt input, or a stream still unfinished at
    // the size limit, gives nothing rather than partial text.
    if (status != Z_STREAM_END)
        return std::nullopt;
    return text;
}

std::vector<std::string> svg_layer_labels(std::string_view xml) {
    std::vector<std::string> labels;
    pugi::xml_document document;
    if (!parse_xml(document, xml))
        return labels;
    // Only direct children of the root are looked at, and repeated labels are all listed. Each is
    // copied because the tree is gone on return.
    for (const auto& child : document.document_element().children()) {
        if (auto label = layer_label(child))
            labels.emplace_back(*label);
    }
    return labels;
}

std::optional<std::string> hide_other_layers(std::string_view xml, std::string_view label) {
    pugi::xml_document document;
    if (!parse_xml(document, xml))
        return std::nullopt;
    for (auto child : document.document_element().children()) {
        auto child_label = layer_label(child);
        // Elements without a label, such as shared definitions, stay as they are, and so does
        // every group carrying the wanted label. If none carries it, all labelled groups end up
        // hidden.
        if (!child_label || *child_label == label)
            continue;
        // The style attribute is used because it overrides a display presentation attribute on the
        // same element.
        pugi::xml_attribute style = child.attribute("style");
        if (!style)
            style = child.append_attribute("style");
        style.set_value(css_display_none(style.value()).c_str());
    }
    StringWriter writer;
    // The parsed declaration, if any, is written back as it was; none is added.
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    // A member of a local is not moved implicitly, so without std::move the text would be copied.
    return std::move(writer.text);
}

// Rebuilds the style without the pieces that begin with "display", then adds its own. "fill:red;
// display:inline" keeps "fill:red;", drops the second piece after trimming and returns
// "fill:red;display:none".
std::string css_display_none(std::string_view style) {
    std::string out;
    while (true) {
        std::size_t end = style.find(';');
        std::string_view piece = utf8::trim_space(style.substr(0, end));
        if (!piece.empty() && !piece.starts_with("display")) {
            out += piece;
            out += ';';
        }
        if (end == std::string_view::npos)
            break;
        style.remove_prefix(end + 1);
    }
    out += "display:none";
    return out;
}

} // namespace renderer_core::image_cache
