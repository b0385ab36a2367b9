/*
 * Turns SVG text into shared documents, bounds what they may cost, and draws them, or chosen
 * top-level elements of them, with librsvg on a cairo context. The text is read twice: pugixml
 * gives labels, limits and estimates, librsvg does the drawing. A document and its views share one
 * Parsed, a pool from which a drawing thread borrows a handle and to which it must return it. The
 * effect-layer count given to parse is multiplied by the drawn area in draw to reserve working
 * memory first. plan_svg_layers selects elements by id for such views, while hide_other_layers
 * rewrites the text instead.
 */
#include "images/image_svg.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>

#include <cairo.h>
#include <fmt/core.h>
#include <librsvg/rsvg.h>
#include <pugixml.hpp>
#include <zlib.h>

#include "images/surface_limits.hpp"
#include "support/c_handle.hpp"
#include "support/memory_budget.hpp"
#include "support/utf8.hpp"
#include "text/text_layout.hpp"

namespace renderer_core::image_cache {

namespace {

using SvgHandle = support::CHandle<RsvgHandle, g_object_unref>;
using OwnedError = support::CHandle<GError, g_error_free>;

// The stream reads the string in place, without a copy, so `bytes` must stay alive until the
// synchronous parse has returned. Null when the library rejects the text.
SvgHandle parse_handle(const std::string& bytes) {
    support::CHandle<GInputStream, g_object_unref> stream(
        g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    GError* error = nullptr;
    // No base file and no flags: external references are never loaded and the library's size limits apply.
    RsvgHandle* handle =
        rsvg_handle_new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    // GLib sets the error only on failure; this holder frees it then and holds null otherwise.
    OwnedError owned_error(error);
    // Absolute units (mm, in, pt) convert at CSS's 96 pixels per inch, not the library's default of 90.
    if (handle)
        rsvg_handle_set_dpi(handle, 96.0);
    return SvgHandle(handle);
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
        // Only the viewBox's size counts; its origin is not part of the result.
        width = viewbox.width;
        height = viewbox.height;
    }
    // ink_extents divides by the larger side and draw builds its viewport from both, so zero,
    // negative and non-finite sizes are refused before a document exists.
    if (!(std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0))
        return std::nullopt;
    return std::pair{width, height};
}

// Beyond the default, the declaration, doctype, comments, processing instructions and blank text
// are kept, so that serialize can write them back. The doctype node is also what
// declares_markup_entities reads.
constexpr auto xml_parse_options = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                                   pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi;

// Success includes having a root element, so callers use document_element() without a check of
// their own.
bool parse_xml(pugi::xml_document& document, std::string_view xml) {
    return document.load_buffer(xml.data(), xml.size(), xml_parse_options, pugi::encoding_auto) &&
           document.document_element();
}

// Cuts at the last colon: "svg:g" gives "g", and a name without a prefix comes back whole. The
// result views the caller's string.
std::string_view local_name(const char* name) {
    std::string_view text = name;
    std::size_t colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// The label of a top-level layer: a "g" element's attribute named "label" in any namespace.
std::optional<std::string_view> layer_label(const pugi::xml_node& node) {
    if (node.type() != pugi::node_element || local_name(node.name()) != "g")
        return std::nullopt;
    // The first match in attribute order wins, and an empty value still counts as a label.
    for (const auto& attribute : node.attributes()) {
        if (local_name(attribute.name()) == "label")
            return std::string_view(attribute.value());
    }
    return std::nullopt;
}

// Gathers pugixml's output, which can arrive in several chunks, into one string.
struct StringWriter final : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

// Every element at or below `root`, in document order, without recursion (documents may nest deeply).
template <class Visit> void for_each_element(const pugi::xml_node& root, Visit&& visit) {
    pugi::xml_node node = root;
    for (;;) {
        // The root may be the document node itself, which is not visited but whose children are.
        if (node.type() == pugi::node_element)
            visit(node);
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            continue;
        }
        for (;;) {
            // Tested before the step to a sibling, because root's own siblings lie outside the
            // subtree; a root without children ends the walk here too.
            if (node == root)
                return;
            if (pugi::xml_node next = node.next_sibling()) {
                node = next;
                break;
            }
            node = node.parent();
        }
    }
}

// Raw format adds no indentation or line breaks, so the blank text kept by the parse options is
// not altered.
std::string serialize(const pugi::xml_document& document) {
    StringWriter writer;
    // The parsed declaration, if any, is written back as it was; none is added.
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(writer.text);
}

// Whether CSS text sets a property that applies to a picture as a whole (opacity, filters, masks, clips,
// blending) or decides whether an element is displayed at all.
bool mentions_group_effects(std::string_view css) {
    // A word matches anywhere in the text, so the answer errs towards true: "stop-opacity" counts
    // as "opacity". The words must be lower case, since only the text is folded.
    static constexpr std::string_view words[] = {"display", "opacity", "filter",   "mask",
                                                 "clip",    "blend",   "isolation"};
    return std::ranges::any_of(words, [css](std::string_view word) {
        return std::ranges::search(css, word, [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
               }).begin() != css.end();
    });
}

// Whether an attribute (or a declaration of a style attribute) names a group effect, and the working
// surfaces it costs: see SvgOutline::effect_layers.
std::uint64_t effect_cost(std::string_view name, std::string_view value, std::uint64_t filter_cost) {
    // Other values are not judged: an opacity of 1 still costs a surface.
    if (value.empty() || value == "none")
        return 0;
    // The caller's price follows the document's largest filter, whichever filter this value names.
    if (name == "filter")
        return filter_cost;
    if (name == "mask")
        return 3;
    if (name == "opacity" || name == "clip-path" || name == "mix-blend-mode" || name == "isolation")
        return 1;
    return 0;
}

// Sums the costs of the attributes and of the style's declarations. An effect given in both places
// is counted twice, so the result errs upwards.
std::uint64_t element_effect_layers(const pugi::xml_node& node, std::uint64_t filter_cost) {
    if (node.type() != pugi::node_element)
        return 0;
    std::uint64_t cost = 0;
    for (const auto& attribute : node.attributes()) {
        const std::string_view name = local_name(attribute.name());
        if (name != "style") {
            cost += effect_cost(name, attribute.value(), filter_cost);
            continue;
        }
        // "opacity:0.5; mask:url(#m)" is split at the semicolon and costs 1 + 3 = 4.
        std::string_view style = attribute.value();
        while (!style.empty()) {
            const std::size_t end = style.find(';');
            const std::string_view declaration = style.substr(0, end);
            const std::size_t colon = declaration.find(':');
            if (colon != std::string_view::npos)
                cost += effect_cost(support::utf8::trim_space(declaration.substr(0, colon)),
                                    support::utf8::trim_space(declaration.substr(colon + 1)), filter_cost);
            // The last declaration may lack a semicolon; then the whole rest is removed, which
            // ends the loop.
            style.remove_prefix(end == std::string_view::npos ? style.size() : end + 1);
        }
    }
    return cost;
}

// The largest sum of element_effect_layers along a chain of nested elements below `root`, without
// recursion.
std::uint64_t deepest_effect_chain(const pugi::xml_node& root, std::uint64_t filter_cost) {
    // One entry for each level from root down to `node`, so that stepping up needs no more than a
    // pop.
    std::vector<std::uint64_t> chain{element_effect_layers(root, filter_cost)}; // sums down to each level
    std::uint64_t deepest = 0;
    pugi::xml_node node = root;
    for (;;) {
        deepest = std::max(deepest, chain.back());
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            chain.push_back(chain.back() + element_effect_layers(child, filter_cost));
            continue;
        }
        for (;;) {
            if (node == root)
                return deepest;
            if (pugi::xml_node next = node.next_sibling()) {
                node = next;
                // The new sibling replaces the old one's entry, built on the parent's sum: a
                // parent at 3 and a sibling costing 1 give 4. There are at least two entries here,
                // because root has returned above.
                chain.back() = chain[chain.size() - 2] + element_effect_layers(next, filter_cost);
                break;
            }
            node = node.parent();
            chain.pop_back();
        }
    }
}

// Gathers what the price of an effect depends on in one walk over the elements, then measures the
// costliest chain in a second one.
std::uint64_t count_effect_layers(const pugi::xml_node& root) {
    std::uint64_t most_primitives = 0;
    bool uses = false;
    bool style_sheet_effects = false;
    for_each_element(root, [&](const pugi::xml_node& element) {
        const std::string_view name = local_name(element.name());
        if (name == "filter") {
            std::uint64_t primitives = 0;
            for (const auto& child : element.children())
                primitives += child.type() == pugi::node_element;
            most_primitives = std::max(most_primitives, primitives);
        } else if (name == "use") {
            uses = true;
        } else if (name == "style") {
            for (const auto& text : element.children())
                style_sheet_effects = style_sheet_effects || mentions_group_effects(text.value());
        }
    });
    // If the largest filter has 3 primitives, a filter costs 5. A filtered element inside a masked
    // one then gives 5 + 3 = 8, or 16 when the document has a "use" element.
    const std::uint64_t filter_cost = 2 + most_primitives;
    std::uint64_t layers = deepest_effect_chain(root, filter_cost);
    if (style_sheet_effects)
        layers += filter_cost + 3; // a style sheet may give any element one effect more
    // The chain is measured in the tree as written, but a "use" element draws its target within
    // its own chain, so the costs of two chains can add up.
    return uses ? 2 * layers : layers;
}

// The memory that all parsed handles of one document may take together: beyond it, threads wait for a
// handle instead of parsing another.
constexpr std::uint64_t handle_pool_bytes = std::uint64_t{256} << 20;

std::atomic<std::uint64_t> next_serial{1};

} // namespace

// What a document shares with the views made by showing_only. The fields up to max_handles are set
// in parse before the object is shared and stay unchanged, so they are read without the mutex;
// `idle` and `handles` are touched only under it once threads draw.
struct SvgDocument::Parsed {
    // A parsed handle with the memory reserved for it (none for the first, counted with its image).
    struct Handle {
        SvgHandle handle;
        support::MemoryReservation memory;
        RsvgHandle* get() const { return handle.get(); }
        explicit operator bool() const { return static_cast<bool>(handle); }
    };

    // Kept because take() parses the text again for each further handle.
    std::shared_ptr<const std::string> bytes;
    double width = 0;
    double height = 0;
    // Estimated size of one handle, at least 1.
    std::uint64_t handle_bytes = 0;
    std::uint64_t effect_layers = 0;
    // Upper bound for `handles`.
    std::size_t max_handles = 1;

    std::mutex mutex;
    // Signalled when a handle becomes idle and when a failed parse frees its place; either one
    // lets a waiting thread go on.
    std::condition_variable handle_returned;
    std::vector<Handle> idle; // parsed handles no thread is drawing
    std::size_t handles = 0;  // parsed handles in existence, idle or drawing

    // A handle for this thread alone: an idle one, a new one while the memory allows, else the next one
    // returned. Null when parsing again fails or the memory budget refuses a new one.
    Handle take() {
        std::unique_lock lock(mutex);
        // Checked again after each wake, as another thread may have taken the handle first or the
        // wake may be spurious.
        while (idle.empty() && handles >= max_handles)
            handle_returned.wait(lock);
        if (!idle.empty()) {
            Handle handle = std::move(idle.back());
            idle.pop_back();
            return handle;
        }
        // The place is claimed before the lock is released, so threads parsing at the same time
        // cannot exceed max_handles. The slow parse then runs unlocked and does not hold up
        // threads that return handles.
        ++handles;
        lock.unlock();
        Handle handle;
        // Reserved before parsing; a refusal leaves the handle null, just as a failed parse does.
        if (auto memory = support::reserve_memory(handle_bytes)) {
            handle.memory = std::move(*memory);
            handle.handle = parse_handle(*bytes);
        }
        if (!handle) {
            // Gives up the claimed place. Without the wake-up a waiting thread could sleep on,
            // since no handle will ever come back for this place.
            lock.lock();
            --handles;
            handle_returned.notify_one();
        }
        return handle;
    }

    // Takes back a non-null handle from take(), together with its reservation, which therefore
    // lasts while the handle is idle. Each successful take() needs one such call, or the pool
    // loses that place for good and waiting threads may never wake.
    void give_back(Handle handle) {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(handle));
        handle_returned.notify_one();
    }
};

// Views are built here as well and get serials of their own. The sizes are read through the member
// because the parameter has been moved from. Relaxed order is enough for a counter that only hands
// out distinct numbers.
SvgDocument::SvgDocument(std::shared_ptr<Parsed> parsed, std::vector<std::string> element_ids)
    : parsed_(std::move(parsed)), element_ids_(std::move(element_ids)), width_(parsed_->width),
      height_(parsed_->height), serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

SvgDocument::~SvgDocument() = default;

std::shared_ptr<const SvgDocument> SvgDocument::parse(std::shared_ptr<const std::string> bytes,
                                                      std::uint64_t handle_bytes,
                                                      std::uint64_t effect_layers) {
    // The first handle is parsed at once: it shows that the text is usable, yields the size, and
    // then waits in the pool for the first drawing.
    auto handle = parse_handle(*bytes);
    if (!handle)
        return nullptr;
    auto size = natural_size(handle.get());
    if (!size)
        return nullptr;
    auto parsed = std::make_shared<Parsed>();
    parsed->bytes = std::move(bytes);
    parsed->width = size->first;
    parsed->height = size->second;
    // At least 1, because the pool's size is found by dividing by it.
    parsed->handle_bytes = std::max<std::uint64_t>(handle_bytes, 1);
    parsed->effect_layers = effect_layers;
    // hardware_concurrency may return 0 when the count is unknown, so 2 is the floor.
    const std::uint64_t threads = std::max(2u, std::thread::hardware_concurrency());
    // With 20 MiB a handle, 256 / 20 allows 12 handles, cut to 8 on a machine with 8 threads. With
    // 300 MiB the division gives 0, and the clamp raises it to 1 so that drawing stays possible.
    parsed->max_handles = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(handle_pool_bytes / parsed->handle_bytes, 1, threads));
    parsed->idle.push_back(Parsed::Handle{std::move(handle), {}});
    parsed->handles = 1;
    return std::shared_ptr<const SvgDocument>(new SvgDocument(std::move(parsed), {}));
}

// The view shares parsed_, so nothing is parsed and both draw from the same pool. The library
// names an element by a fragment, hence "a" becomes "#a".
std::shared_ptr<const SvgDocument> SvgDocument::showing_only(std::vector<std::string> element_ids) const {
    for (std::string& id : element_ids)
        id.insert(0, 1, '#');
    auto view = std::shared_ptr<SvgDocument>(new SvgDocument(parsed_, std::move(element_ids)));
    // This flag, not an empty list, separates whole from partial drawing: a view without ids draws
    // nothing.
    view->whole_ = false;
    return view;
}

// The result is worked out once for each document or view and kept, a lasting error included. The
// lock is held during the drawing, so threads asking at the same time wait for one result instead
// of drawing again. A drawing without inked area yields none.
support::Result<std::optional<SvgDocument::InkExtents>> SvgDocument::ink_extents() const {
    std::lock_guard lock(ink_mutex_);
    if (ink_known_) {
        if (ink_error_)
            return std::unexpected(*ink_error_);
        return ink_;
    }
    // Large documents are drawn smaller, so that the longer side is max_ink_side; small ones are
    // never enlarged.
    const double scale = std::min(1.0, max_ink_side / std::max(width_, height_));
    // Created without extents, so the surface itself cuts off no ink outside the document's box.
    support::CHandle<cairo_surface_t, cairo_surface_destroy> recording(
        cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr));
    support::CHandle<cairo_t, cairo_destroy> cr(cairo_create(recording.get()));
    cairo_scale(cr.get(), scale, scale);
    bool refused = false;
    support::Status drawn = draw(cr.get(), refused);
    cr.reset();
    if (!drawn) {
        // A refused reservation is not remembered, as memory may be free at the next call. Other
        // errors are copied into ink_error_ before the return below moves them out.
        ink_known_ = !refused;
        if (ink_known_)
            ink_error_ = drawn.error();
        return std::unexpected(std::move(drawn).error());
    }
    ink_known_ = true;
    double x = 0, y = 0, width = 0, height = 0;
    cairo_recording_surface_ink_extents(recording.get(), &x, &y, &width, &height);
    // Cairo's coordinates end at 2^23: extents reaching that far, or reported without a size, stand for an
    // operation without bounds.
    static constexpr double unbounded_at = 8388607;
    // A NaN or an infinity among the four values makes their sum non-finite, so one test covers
    // them all.
    if (!(std::isfinite(x + y + width + height) && width >= 0 && height >= 0 && x > -unbounded_at &&
          y > -unbounded_at && x + width < unbounded_at && y + height < unbounded_at)) {
        // The zeros carry no position; the false flag tells unbounded ink from the none that
        // stands for an empty drawing.
        ink_ = InkExtents{0, 0, 0, 0, false};
    } else if (width > 0 && height > 0) {
        // One pixel of the smaller drawing on each side.
        ink_ =
            InkExtents{(x - 1) / scale, (y - 1) / scale, (x + width + 1) / scale, (y + height + 1) / scale};
    }
    return ink_;
}

std::uint64_t SvgDocument::handle_bytes() const {
    return parsed_->handle_bytes;
}

// The estimate for a full pool, not for the handles that exist now.
std::uint64_t SvgDocument::memory_bytes() const {
    return parsed_->handle_bytes * parsed_->max_handles;
}

std::uint64_t SvgDocument::effect_layers() const {
    return parsed_->effect_layers;
}

const std::shared_ptr<const std::string>& SvgDocument::bytes() const {
    return parsed_->bytes;
}

// Drops the refusal flag, which only ink_extents needs to decide whether a failure is worth
// keeping.
support::Status SvgDocument::render(cairo_t* cr) const {
    bool refused = false;
    return draw(cr, refused);
}

support::Status SvgDocument::draw(cairo_t* cr, bool& memory_refused) const {
    // The document's box on the device, each side at most what the library can make a surface of.
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    // All four corners are mapped, because under a rotation any of them can be the outermost.
    for (auto [x, y] : {std::pair{0.0, 0.0}, {width_, 0.0}, {0.0, height_}, {width_, height_}}) {
        cairo_user_to_device(cr, &x, &y);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    static constexpr double max_side = surface_limits::max_side;
    // A non-finite length counts as the maximum, which keeps the product finite and its conversion
    // to an integer defined.
    const auto side = [](double length) {
        return std::isfinite(length) ? std::min(std::ceil(length), max_side) : max_side;
    };
    const double surface_pixels = side(x1 - x0) * side(y1 - y0);
    // Four bytes a pixel for each effect layer: 3 layers over 100 by 50 pixels reserve 3 * 5000 *
    // 4 = 60000 bytes, held until draw returns. It comes before take(), so a refused thread does
    // not occupy a handle.
    auto working =
        support::reserve_memory(parsed_->effect_layers * static_cast<std::uint64_t>(surface_pixels) * 4);
    if (!working) {
        memory_refused = true;
        return std::unexpected(std::move(working).error());
    }
    text_layout::use_thread_fonts();
    Parsed::Handle handle = parsed_->take();
    if (!handle) {
        // take() returns null both for refused memory and for a failed parse; the status of the
        // memory scope decides which of them is reported to ink_extents.
        memory_refused = !support::memory_scope_status();
        return support::fail("SVG document could not be parsed again");
    }
    // The document at its natural size; scaling and position come from the context's matrix.
    RsvgRectangle viewport{0, 0, width_, height_};
    GError* error = nullptr;
    bool drawn = true;
    if (whole_) {
        drawn = rsvg_handle_render_document(handle.get(), cr, &viewport, &error);
    } else {
        // Later ids are painted over earlier ones. The loop stops at the first failure, since GLib
        // does not allow an error that is already set to be passed to another call.
        for (const std::string& id : element_ids_) {
            drawn = rsvg_handle_render_layer(handle.get(), cr, id.c_str(), &viewport, &error);
            if (!drawn)
                break;
        }
    }
    OwnedError owned_error(error);
    // Returned before the result is looked at, so that a failed drawing does not cost the pool a
    // handle.
    parsed_->give_back(std::move(handle));
    if (!drawn)
        return support::fail("SVG drawing failed: {}", error ? error->message : "unknown error");
    return {};
}

std::uint64_t estimate_svg_memory(std::uint64_t text_bytes, std::uint64_t elements) {
    // Text the element-tree reader refuses may still parse as SVG: then assume the dense case.
    if (elements == 0)
        return text_bytes * 40;
    // 10000 bytes with 100 elements give 30000 + 204800 = 234800; the dense case above would give
    // 400000 for the same text.
    return text_bytes * 3 + elements * 2048;
}

// Compares gzip's two opening bytes and nothing more; damage further on shows up in inflate_gzip.
bool is_gzip(std::string_view bytes) {
    return bytes.starts_with("\x1f\x8b");
}

// The result views either `bytes` or the caller's `inflated`, so both must stay alive and
// unchanged while it is used. Plain text passes through without a copy; none means that the
// compressed data could not be inflated.
std::optional<std::string_view> svg_text(const std::string& bytes, std::optional<std::string>& inflated) {
    if (!is_gzip(bytes))
        return bytes;
    inflated = inflate_gzip(bytes);
    if (!inflated)
        return std::nullopt;
    return *inflated;
}

std::optional<std::string> inflate_gzip(std::string_view bytes) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    std::string text;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    // Input that ends too early lets inflate make no progress on a later pass; its Z_BUF_ERROR
    // then ends the loop.
    while (status == Z_OK) {
        std::size_t produced = text.size();
        // Text that reaches the limit before zlib reports the end of the stream leaves with status
        // Z_OK and is refused below.
        if (produced >= max_svg_text_bytes)
            break;
        // The buffer starts at 65536 bytes and doubles to 131072, 262144 and so on, up to the
        // limit, so small files stay cheap and large ones need few passes.
        text.resize(std::min(max_svg_text_bytes, std::max<std::size_t>(produced * 2, 1 << 16)));
        stream.next_out = reinterpret_cast<Bytef*>(text.data() + produced);
        stream.avail_out = static_cast<uInt>(text.size() - produced);
        status = inflate(&stream, Z_NO_FLUSH);
        // Trimmed to what was written, so that the text's size is the write position of the next
        // pass.
        text.resize(text.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    // For gzip data this status also means that the checksum and length in the trailer matched.
    if (status != Z_STREAM_END)
        return std::nullopt;
    return text;
}

namespace {

// The numbers at the start of an attribute's value (one or two, separated by blanks or a comma); a value
// that does not parse counts as 0, as the library then falls back to a default.
std::pair<double, double> numbers(const pugi::xml_node& element, const char* name) {
    const char* text = element.attribute(name).value();
    char* end = nullptr;
    const double first = std::strtod(text, &end);
    // strtod leaves `end` at the start when it reads no number; a missing attribute reads as empty
    // text and ends here too.
    if (end == text)
        return {0, 0};
    text = end;
    while (*text == ' ' || *text == ',' || *text == '\t' || *text == '\n' || *text == '\r')
        ++text;
    const double second = std::strtod(text, &end);
    // A single number stands for both: "3" gives 3 and 3, "3, 5" gives 3 and 5.
    return {first, end == text ? first : second};
}

// Whether an element is drawn through a filter: a filter attribute, or one in its style.
bool applies_filter(const pugi::xml_node& element) {
    const std::string_view filter = element.attribute("filter").value();
    if (!filter.empty() && filter != "none")
        return true;
    // The word counts wherever it stands, even in "filter:none", so the answer errs towards yes.
    return std::string_view(element.attribute("style").value()).find("filter") != std::string_view::npos;
}

// Only direct children count: an feMergeNode inside an feMerge adds nothing.
std::uint64_t filter_primitives(const pugi::xml_node& filter) {
    std::uint64_t primitives = 0;
    for (const auto& child : filter.children())
        primitives += child.type() == pugi::node_element && local_name(child.name()).starts_with("fe");
    return primitives;
}

// Why the filter primitive, or the filter, is beyond the limits; none when it is not.
std::optional<std::string> filter_refusal(const pugi::xml_node& element) {
    const std::string_view name = local_name(element.name());
    if (name == "filter") {
        const std::uint64_t primitives = filter_primitives(element);
        if (primitives > max_filter_primitives)
            return fmt::format("a filter has {} primitives, more than the limit of {}", primitives,
                               max_filter_primitives);
    } else if (name == "feTurbulence") {
        const double octaves = numbers(element, "numOctaves").first;
        // Negated so that a NaN, which strtod reads from "nan", is refused as well; a missing
        // attribute reads as 0 and passes.
        if (!(octaves <= max_turbulence_octaves))
            return fmt::format("feTurbulence has {} octaves, more than the limit of {}", octaves,
                               max_turbulence_octaves);
    } else if (name == "feConvolveMatrix") {
        const auto [columns, rows] = numbers(element, "order");
        // One side above the limit, or a NaN, is enough to refuse.
        if (!(columns <= max_convolve_order && rows <= max_convolve_order))
            return fmt::format("feConvolveMatrix has order {} {}, more than the limit of {}", columns, rows,
                               max_convolve_order);
    }
    return std::nullopt;
}

// Entity declarations whose text holds markup or other entities: the library expands them into elements
// and text that the element tree here never sees.
bool declares_markup_entities(const pugi::xml_document& document) {
    for (const auto& node : document.children()) {
        if (node.type() != pugi::node_doctype)
            continue;
        std::string_view subset = node.value();
        for (std::size_t at = subset.find("<!ENTITY"); at != std::string_view::npos;
             at = subset.find("<!ENTITY", at + 1)) {
            // The 8 below is the length of "<!ENTITY"; without a closing '>' the rest of the
            // subset is searched.
            const std::size_t end = subset.find('>', at);
            const std::string_view declaration =
                subset.substr(at + 8, end == std::string_view::npos ? std::string_view::npos : end - at - 8);
            // '&' also catches character references such as "&#60;", which can spell a '<', and
            // '%' catches parameter entities. SYSTEM marks an entity whose text lies outside the
            // document.
            if (declaration.find_first_of("<&%") != std::string_view::npos ||
                declaration.find("SYSTEM") != std::string_view::npos)
                return true;
        }
    }
    return false;
}

} // namespace

// Text that pugixml cannot read yields an outline without elements, which estimate_svg_memory
// takes as the dense case. Labels are collected before the checks, so a refused document still has
// them.
SvgOutline outline_svg(std::string_view xml) {
    SvgOutline outline;
    pugi::xml_document document;
    if (!parse_xml(document, xml))
        return outline;
    for (const auto& child : document.document_element().children()) {
        if (auto label = layer_label(child))
            outline.labels.emplace_back(*label);
    }
    std::uint64_t filtered = 0;        // elements drawn through a filter
    std::uint64_t most_primitives = 0; // of one filter: each filtered element counts as running that many
    bool style_sheet_filters = false;  // a style sheet may filter any element
    for_each_element(document, [&](const pugi::xml_node& element) {
        ++outline.elements;
        // The first refusal is kept, while the remaining elements are still counted.
        if (outline.refusal)
            return;
        outline.refusal = filter_refusal(element);
        const std::string_view name = local_name(element.name());
        if (name == "filter") {
            most_primitives = std::max(most_primitives, filter_primitives(element));
        } else if (name == "style") {
            style_sheet_filters =
                style_sheet_filters ||
                std::string_view(element.child_value()).find("filter") != std::string_view::npos;
        }
        filtered += applies_filter(element);
    });
    if (outline.refusal)
        return outline;
    if (declares_markup_entities(document)) {
        outline.refusal = "its document type declares entities holding markup";
        return outline;
    }
    // 200 filtered elements and a largest filter of 5 primitives count as 1000 runs. When a style
    // sheet mentions filters, all elements are taken as filtered.
    const std::uint64_t applications = (style_sheet_filters ? outline.elements : filtered) * most_primitives;
    if (applications > max_filter_applications)
        outline.refusal =
            fmt::format("its filters run {} primitives over the elements they apply to, more than "
                        "the limit of {}",
                        applications, max_filter_applications);
    outline.effect_layers = count_effect_layers(document.document_element());
    return outline;
}

// Does the full work of outline_svg, but a refusal does not show in the result.
std::vector<std::string> svg_layer_labels(std::string_view xml) {
    return outline_svg(xml).labels;
}

// Unlabelled elements belong to every variant: of a background without a label and layers "A" and
// "B", the variant for "A" draws the background and "A". Several elements with the same label all
// stay, in document order.
std::shared_ptr<const SvgDocument> SvgLayerPlan::variant(std::string_view label) const {
    std::vector<std::string> ids;
    for (const Element& element : elements) {
        if (!element.label || *element.label == label)
            ids.push_back(element.id);
    }
    return document->showing_only(std::move(ids));
}

// Gives none when drawing the top-level elements one by one could differ from drawing the
// document: effects on the root apply to the joined picture, and a style sheet may do the same.
std::optional<SvgLayerPlan> plan_svg_layers(std::string_view xml,
                                            const std::shared_ptr<const SvgDocument>& whole) {
    pugi::xml_document document;
    if (!parse_xml(document, xml))
        return std::nullopt;
    pugi::xml_node root = document.document_element();
    for (const auto& attribute : root.attributes()) {
        const std::string_view name = local_name(attribute.name());
        // The style is judged by its text, other attributes by their name alone, so even an
        // opacity of 1 on the root ends the plan.
        if (name == "style" ? mentions_group_effects(attribute.value()) : mentions_group_effects(name))
            return std::nullopt;
    }
    // Every id in the document, counted: a top-level element is drawn by its id, which must name it alone.
    std::unordered_map<std::string_view, std::size_t> ids;
    bool style_sheet_matters = false;
    for_each_element(document, [&](const pugi::xml_node& element) {
        // The keys view strings held by `document`, which therefore has to outlive the map.
        if (pugi::xml_attribute id = element.attribute("id"))
            ++ids[id.value()];
        if (local_name(element.name()) == "style") {
            for (const auto& text : element.children())
                style_sheet_matters = style_sheet_matters || mentions_group_effects(text.value());
        }
    });
    if (style_sheet_matters)
        return std::nullopt;

    SvgLayerPlan plan;
    bool unnamed = false;
    for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element)
            continue;
        std::optional<std::string> label;
        if (auto found = layer_label(child))
            label.emplace(*found);
        const std::string_view id = child.attribute("id").value();
        // An empty id is noted for the second pass. A '#' within an id would be ambiguous beside
        // the one that showing_only puts in front, and a count above 1 means that another element,
        // at any depth, has the same id.
        if (id.empty()) {
            unnamed = true;
        } else if (id.find('#') != std::string_view::npos || ids[id] > 1) {
            return std::nullopt;
        }
        plan.elements.push_back({std::string(id), std::move(label)});
    }
    // With every element addressable, the variants draw from the handles of `whole` and nothing is
    // parsed again.
    if (!unnamed) {
        plan.document = whole;
        return plan;
    }

    // A copy whose unnamed top-level elements get ids no element uses.
    std::size_t next = 0;
    std::size_t element_index = 0;
    for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element)
            continue;
        // Both loops skip the same nodes, so the index matches each element child with its entry
        // from the first pass.
        SvgLayerPlan::Element& element = plan.elements[element_index++];
        if (!element.id.empty())
            continue;
        // `next` keeps counting from one element to the next, so the new ids also differ from each
        // other although `ids` is not extended.
        do {
            element.id = "pelliwarp-part-" + std::to_string(next++);
        } while (ids.contains(element.id));
        pugi::xml_attribute id = child.attribute("id");
        if (!id)
            id = child.append_attribute("id");
        id.set_value(element.id.c_str());
    }
    // The changed text needs a document with a pool of its own; the estimates of `whole` are
    // reused, as added ids bring no new effects.
    plan.document = SvgDocument::parse(std::make_shared<const std::string>(serialize(document)),
                                       whole->handle_bytes(), whole->effect_layers());
    if (!plan.document)
        return std::nullopt;
    return plan;
}

// Elements without a label stay visible, as in SvgLayerPlan::variant. A label that no layer has
// hides all labelled layers.
std::optional<std::string> hide_other_layers(std::string_view xml, std::string_view label) {
    pugi::xml_document document;
    if (!parse_xml(document, xml))
        return std::nullopt;
    for (auto child : document.document_element().children()) {
        auto child_label = layer_label(child);
        if (!child_label || *child_label == label)
            continue;
        pugi::xml_attribute style = child.attribute("style");
        if (!style)
            style = child.append_attribute("style");
        style.set_value(css_display_none(style.value()).c_str());
    }
    return serialize(document);
}

// "fill:red; display:inline" becomes "fill:red;display:none", and an empty style becomes
// "display:none".
std::string css_display_none(std::string_view style) {
    std::string out;
    while (true) {
        std::size_t end = style.find(';');
        std::string_view piece = support::utf8::trim_space(style.substr(0, end));
        // Earlier display declarations are dropped rather than overridden, because one marked
        // !important would win over the one appended at the end.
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
