/*
 * Parses SVG bytes into a pool of librsvg handles, then measures or draws the document through
 * handles borrowed from that pool. A document and the views made from it share one pool, while
 * each keeps its own serial number and measured extents. Both measuring and rendering go through
 * draw(), which reserves memory for the working surfaces, borrows a handle, draws and gives the
 * handle back. Measuring runs under a mutex and keeps its result, except when the memory budget
 * refused the drawing.
 */
#include "images/svg_document.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <cairo.h>
#include <librsvg/rsvg.h>

#include "images/surface_limits.hpp"
#include "images/svg_handles.hpp"
#include "support/c_handle.hpp"
#include "support/memory_budget.hpp"
#include "text/text_layout.hpp"

namespace renderer_core::image_cache {

namespace {

using OwnedError = support::CHandle<GError, g_error_free>;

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
        // With neither an absolute size nor a viewBox there is nothing to measure by, so parse()
        // returns null.
        if (!has_viewbox)
            return std::nullopt;
        width = viewbox.width;
        height = viewbox.height;
    }
    if (!(std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0))
        return std::nullopt;
    return std::pair{width, height};
}

// Relaxed ordering is enough for the increments: only uniqueness matters, and no other data is
// published through the counter.
std::atomic<std::uint64_t> next_serial{1};

} // namespace

// The sizes are read through the member parsed_, since the parameter has been moved from by then.
// This relies on parsed_ being declared before width_ and height_.
SvgDocument::SvgDocument(std::shared_ptr<SvgHandlePool> parsed, std::vector<std::string> element_ids)
    : parsed_(std::move(parsed)), element_ids_(std::move(element_ids)), width_(parsed_->width),
      height_(parsed_->height), serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

SvgDocument::~SvgDocument() = default;

std::shared_ptr<const SvgDocument> SvgDocument::parse(std::shared_ptr<const std::string> bytes,
                                                      std::uint64_t handle_bytes,
                                                      std::uint64_t effect_layers) {
    auto handle = parse_handle(*bytes);
    if (!handle)
        return nullptr;
    auto size = natural_size(handle.get());
    if (!size)
        return nullptr;
    auto parsed = std::make_shared<SvgHandlePool>();
    parsed->bytes = std::move(bytes);
    parsed->width = size->first;
    parsed->height = size->second;
    // At least 1, because the pool size below is divided by it.
    parsed->handle_bytes = std::max<std::uint64_t>(handle_bytes, 1);
    parsed->effect_layers = effect_layers;
    // hardware_concurrency() may return 0; the floor of 2 also keeps the clamp's upper bound above
    // its lower one.
    const std::uint64_t threads = std::max(2u, std::thread::hardware_concurrency());
    // As many handles as fit in handle_pool_bytes, but at least one and no more than the threads.
    // If five fit, 8 threads give 5 and 4 threads give 4.
    parsed->max_handles = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(handle_pool_bytes / parsed->handle_bytes, 1, threads));
    parsed->idle.push_back(SvgHandlePool::Handle{std::move(handle), {}});
    parsed->handles = 1;
    return std::shared_ptr<const SvgDocument>(new SvgDocument(std::move(parsed), {}));
}

// Nothing is parsed again. Called on a view, the new ids replace that view's ids rather than
// narrowing them.
std::shared_ptr<const SvgDocument> SvgDocument::showing_only(std::vector<std::string> element_ids) const {
    // librsvg names an element by its fragment, so "a" becomes "#a".
    for (std::string& id : element_ids)
        id.insert(0, 1, '#');
    auto view = std::shared_ptr<SvgDocument>(new SvgDocument(parsed_, std::move(element_ids)));
    view->whole_ = false;
    return view;
}

support::Result<std::optional<SvgDocument::InkExtents>> SvgDocument::ink_extents() const {
    // Held through the drawing, so that a second caller waits for the first measurement instead of
    // repeating it.
    std::lock_guard lock(ink_mutex_);
    if (ink_known_) {
        if (ink_error_)
            return std::unexpected(*ink_error_);
        return ink_;
    }
    // Only shrinks: a 4096 by 2048 document gets scale 0.25 and is recorded at 1024 by 512.
    const double scale = std::min(1.0, max_ink_side / std::max(width_, height_));
    support::CHandle<cairo_surface_t, cairo_surface_destroy> recording(
        cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr));
    support::CHandle<cairo_t, cairo_destroy> cr(cairo_create(recording.get()));
    cairo_scale(cr.get(), scale, scale);
    bool refused = false;
    support::Status drawn = draw(cr.get(), refused);
    cr.reset();
    if (!drawn) {
        // A refusal depends on the memory free at the moment, so the next call tries again; any
        // other error is kept.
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
    // One infinite or NaN value makes the whole sum non-finite, so a single test covers all four.
    if (!(std::isfinite(x + y + width + height) && width >= 0 && height >= 0 && x > -unbounded_at &&
          y > -unbounded_at && x + width < unbounded_at && y + height < unbounded_at)) {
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

std::uint64_t SvgDocument::memory_bytes() const {
    return parsed_->handle_bytes * parsed_->max_handles;
}

std::uint64_t SvgDocument::effect_layers() const {
    return parsed_->effect_layers;
}

const std::shared_ptr<const std::string>& SvgDocument::bytes() const {
    return parsed_->bytes;
}

support::Status SvgDocument::render(cairo_t* cr) const {
    bool refused = false;
    return draw(cr, refused);
}

support::Status SvgDocument::draw(cairo_t* cr, bool& memory_refused) const {
    // The document's box on the device, each side at most what the library can make a surface of.
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    // All four corners are needed, since a rotation or skew can put any of them at an extreme.
    for (auto [x, y] : {std::pair{0.0, 0.0}, {width_, 0.0}, {0.0, height_}, {width_, height_}}) {
        cairo_user_to_device(cr, &x, &y);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    static constexpr double max_side = surface_limits::max_side;
    const auto side = [](double length) {
        return std::isfinite(length) ? std::min(std::ceil(length), max_side) : max_side;
    };
    const double surface_pixels = side(x1 - x0) * side(y1 - y0);
    // Four bytes a pixel: a 100 by 50 document drawn at scale 2 with 3 effect layers reserves 200
    // * 100 * 3 * 4 = 240000 bytes. The reservation is held until the drawing returns.
    auto working =
        support::reserve_memory(parsed_->effect_layers * static_cast<std::uint64_t>(surface_pixels) * 4);
    if (!working) {
        memory_refused = true;
        return std::unexpected(std::move(working).error());
    }
    text_layout::use_thread_fonts();
    SvgHandlePool::Handle handle = parsed_->take();
    if (!handle) {
        // Tells a refusal by the memory budget from a parse failure, so that ink_extents() does
        // not keep the former.
        memory_refused = !support::memory_scope_status();
        return support::fail("SVG document could not be parsed again");
    }
    RsvgRectangle viewport{0, 0, width_, height_};
    GError* error = nullptr;
    bool drawn = true;
    // Decided by the flag, not by an empty id list: a view of no elements draws nothing.
    if (whole_) {
        drawn = rsvg_handle_render_document(handle.get(), cr, &viewport, &error);
    } else {
        for (const std::string& id : element_ids_) {
            drawn = rsvg_handle_render_layer(handle.get(), cr, id.c_str(), &viewport, &error);
            // Stops at the first failure, as a GError already set must not be passed to another
            // call. Elements drawn before it stay on the target.
            if (!drawn)
                break;
        }
    }
    // Owns the error until return, so its message can still be read after the handle goes back,
    // which happens on failure too.
    OwnedError owned_error(error);
    parsed_->give_back(std::move(handle));
    if (!drawn)
        return support::fail("SVG drawing failed: {}", error ? error->message : "unknown error");
    return {};
}

} // namespace renderer_core::image_cache
