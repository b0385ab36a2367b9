#include "renderer_pdf/glyph_forms.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "renderer_pdf/pdf_renderer.hpp"
#include "scene/transform.hpp"

namespace renderer_pdf {

using renderer_core::cairo_paint::CairoContextPtr;
using renderer_core::cairo_paint::CairoSurfacePtr;
using renderer_core::glyph_outline::MappedOutline;

namespace {

// Occurrences of a glyph whose points agree this closely (in text units) share a shape: far below what a
// reader could see at any zoom, far above the rounding of the glyphs' absolute coordinates.
constexpr float tolerance = 1.0f / 2048.0f;
// Lines of fewer glyphs are painted glyph by glyph: a form of their own would cost more than it saves.
constexpr std::size_t min_line_glyphs = 16;
// A colour gets forms of its own once this many of its glyphs, or this many of its masks, have been
// painted: until then its glyphs are painted through soft masks, each costing about as much as two or
// three forms; a colour drawn this often, or that keeps coming back, costs less with forms of its own.
constexpr std::uint64_t glyphs_before_colour_forms = 256;
constexpr std::uint64_t masks_before_colour_forms = 4;
// A paint whose extents keep this far (in page units) from every edge of the page lies wholly inside it.
constexpr double edge_margin = 1.0;

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    return (hash ^ value) * 0x9E3779B97F4A7C15ull;
}

std::uint32_t packed(GlyphForms::Rgb color) {
    return std::uint32_t{color[0]} << 16 | std::uint32_t{color[1]} << 8 | color[2];
}

// An offset to 1/64 unit, for hashes: offsets that agree within the tolerance mostly fall together, and
// those that do not only cost a second form.
std::uint64_t step(double offset) {
    const double steps = std::floor(offset * 64.0);
    return std::abs(steps) < 1e18 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(steps)) : 0;
}

cairo_rectangle_t padded_extents(double left, double top, double right, double bottom) {
    return {std::floor(left) - 1.0, std::floor(top) - 1.0, std::ceil(right - left) + 3.0,
            std::ceil(bottom - top) + 3.0};
}

// Page units covered by a rectangle of user space at (x, y) under the matrix.
struct Box {
    double left, top, right, bottom;
};
Box device_box(const cairo_matrix_t& m, const cairo_rectangle_t& r, double x, double y) {
    Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const double cx : {r.x + x, r.x + x + r.width}) {
        for (const double cy : {r.y + y, r.y + y + r.height}) {
            double px = cx, py = cy;
            cairo_matrix_transform_point(&m, &px, &py);
            box = {std::min(box.left, px), std::min(box.top, py), std::max(box.right, px),
                   std::max(box.bottom, py)};
        }
    }
    return box;
}

} // namespace

struct GlyphForms::Shape {
    MappedOutline outline;
    std::uint64_t id = 0;
    std::uint64_t last_page = 0;
    std::size_t bytes = 0;
};

// A recording surface painted on pages: kept for later pages once complete (see the header).
struct GlyphForms::Form {
    CairoSurfacePtr surface;
    cairo_rectangle_t extents{};
    std::uint64_t first_page = 0;
    std::uint64_t last_page = 0;
    std::size_t bytes = 0;
    bool complete = false;
};

struct GlyphForms::Line {
    std::vector<Paint> paints; // their shapes named by `shape_ids`, which outlive the shapes
    std::vector<std::uint64_t> shape_ids;
    Form form;
};

struct GlyphForms::Cache {
    struct FormKey {
        std::uint64_t shape;
        std::uint32_t color;
        bool translucent;
        friend bool operator==(const FormKey&, const FormKey&) = default;
    };
    struct FormKeyHash {
        std::size_t operator()(const FormKey& key) const {
            return static_cast<std::size_t>(mix(mix(key.shape, key.color), key.translucent));
        }
    };
    struct Counted {
        std::uint64_t glyphs = 0;
        std::uint64_t masks = 0;
        std::uint64_t last_page = 0;
    };

    std::unordered_multimap<std::uint64_t, Shape> shapes; // by the outline's hash
    std::unordered_map<FormKey, Form, FormKeyHash> forms;
    std::unordered_multimap<std::uint64_t, Line> lines;       // by `line_hash`
    std::unordered_map<std::uint64_t, std::uint64_t> seen;    // lines seen once: hash to page
    std::unordered_map<std::uint32_t, Counted> colour_glyphs; // glyphs painted per colour
    std::size_t form_bytes = 0;                               // shapes and forms
    std::size_t line_bytes = 0;
    std::uint64_t next_shape = 1;
    std::uint64_t page = 0; // of the page being drawn, from 1
    // Forms and lines first painted on this page, settled when it ends.
    std::vector<FormKey> new_forms;
    std::vector<std::pair<std::uint64_t, const Line*>> new_lines;

    // Glyphs of one rare colour painted one after another, waiting to be painted through one mask.
    struct Held {
        std::vector<Paint> paints; // at their offsets from (origin_x, origin_y)
        cairo_matrix_t matrix{};   // the page's when they were painted
        double origin_x = 0, origin_y = 0;
    };
    Held held;

    // The page's size, and the empty form of its size.
    double page_width = 0, page_height = 0;
    std::size_t page_paints = 0;
    bool page_covered = false;
    CairoSurfacePtr cover;
    double cover_width = 0, cover_height = 0;

    bool inside(const Box& box) const {
        return box.left >= edge_margin && box.top >= edge_margin && box.right <= page_width - edge_margin &&
               box.bottom <= page_height - edge_margin;
    }
    // Records a paint of `form` at (x, y) under `m` for its completeness.
    void painted(Form& form, const cairo_matrix_t& m, double x, double y) {
        form.last_page = page;
        if (!form.complete && form.first_page == page && inside(device_box(m, form.extents, x, y)))
            form.complete = true;
    }
};

namespace {

// Erases the entries least recently used on earlier pages until `bytes` is at most `target`; entries the
// current page used stay. `size` gives an entry's bytes, `last_page` its last use.
template <typename Map, typename Size, typename LastPage>
void evict_by_age(Map& map, std::size_t& bytes, std::size_t target, std::uint64_t page, Size size,
                  LastPage last_page) {
    if (bytes <= target)
        return;
    std::vector<typename Map::iterator> old;
    for (auto it = map.begin(); it != map.end(); ++it)
        if (last_page(it->second) < page)
            old.push_back(it);
    std::ranges::sort(old, {}, [&](const auto& it) { return last_page(it->second); });
    for (const auto& it : old) {
        if (bytes <= target)
            break;
        bytes -= size(it->second);
        map.erase(it);
    }
}

} // namespace

GlyphForms::GlyphForms() : cache_(std::make_unique<Cache>()) {}
GlyphForms::~GlyphForms() = default;

const GlyphForms::Shape* GlyphForms::shape(const MappedOutline& outline) {
    Cache& c = *cache_;
    for (auto [it, end] = c.shapes.equal_range(outline.hash); it != end; ++it) {
        if (renderer_core::glyph_outline::same_shape(it->second.outline, outline, tolerance)) {
            it->second.last_page = c.page;
            return &it->second;
        }
    }
    const std::size_t bytes = renderer_core::glyph_outline::outline_bytes(outline) + 256;
    if (c.form_bytes + bytes > 2 * max_form_bytes)
        return nullptr;
    Shape& shape = c.shapes.emplace(outline.hash, Shape{outline, c.next_shape++, c.page, bytes})->second;
    c.form_bytes += bytes;
    return &shape;
}

cairo_surface_t* GlyphForms::form(const Shape& shape, Rgb color, bool translucent) {
    Cache& c = *cache_;
    const Cache::FormKey key{shape.id, packed(color), translucent};
    if (auto found = c.forms.find(key); found != c.forms.end())
        return found->second.surface.get();
    // Cairo's copy of the path, and the recording around it.
    const std::size_t bytes = shape.outline.verbs.size() * 64 + 1024;
    if (c.form_bytes + bytes > 2 * max_form_bytes)
        return nullptr;

    const renderer_core::path_utils::Bounds& b = shape.outline.bounds;
    // The recording's extents hold the whole outline: a paint shows nothing outside them.
    const cairo_rectangle_t extents =
        padded_extents(b.x, b.y, double{b.x} + double{b.width}, double{b.y} + double{b.height});
    CairoSurfacePtr surface(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    {
        CairoContextPtr context(cairo_create(surface.get()));
        const renderer_core::cairo_paint::VerbPath path{shape.outline.verbs, std::nullopt, b};
        renderer_core::cairo_paint::set_path(context.get(), path);
        cairo_set_source_rgb(context.get(), color[0] / 255.0, color[1] / 255.0, color[2] / 255.0);
        cairo_set_fill_rule(context.get(), CAIRO_FILL_RULE_WINDING);
        cairo_fill(context.get());
        if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
            return nullptr;
    }
    cairo_surface_t* recorded = surface.get();
    c.forms.emplace(key, Form{std::move(surface), extents, c.page, c.page, bytes, false});
    c.new_forms.push_back(key);
    c.form_bytes += bytes;
    return recorded;
}

namespace {

std::uint64_t line_hash(std::span<const GlyphForms::Paint> paints) {
    std::uint64_t hash = paints.size();
    for (const GlyphForms::Paint& paint : paints) {
        hash = mix(hash, paint.shape->id);
        hash = mix(hash, packed(paint.color));
        hash = mix(hash, static_cast<std::uint64_t>(paint.alpha * 65535.0));
        hash = mix(hash, step(paint.x));
        hash = mix(hash, step(paint.y));
    }
    return hash;
}

bool near(double a, double b) {
    return std::abs(a - b) <= tolerance;
}

renderer_core::transform::AffineTransform translation(double x, double y) {
    return renderer_core::transform::AffineTransform::translate(static_cast<float>(x), static_cast<float>(y));
}

// The page's matrix moved to (x, y) of its user space.
cairo_matrix_t matrix_at(cairo_t* page, double x, double y) {
    cairo_matrix_t m;
    cairo_get_matrix(page, &m);
    cairo_matrix_translate(&m, x, y);
    return m;
}

// A recording of each form painted at its paint's offset (with the paint's opacity when `translucent`),
// whose extents hold all of them; null when Cairo fails.
CairoSurfacePtr record_forms(std::span<cairo_surface_t* const> forms,
                             std::span<const GlyphForms::Paint> paints, bool translucent) {
    double left = 0, top = 0, right = 0, bottom = 0;
    for (std::size_t i = 0; i < paints.size(); ++i) {
        cairo_rectangle_t form{};
        cairo_recording_surface_get_extents(forms[i], &form);
        const double x = form.x + paints[i].x, y = form.y + paints[i].y;
        left = i == 0 ? x : std::min(left, x);
        top = i == 0 ? y : std::min(top, y);
        right = i == 0 ? x + form.width : std::max(right, x + form.width);
        bottom = i == 0 ? y + form.height : std::max(bottom, y + form.height);
    }
    const cairo_rectangle_t extents = padded_extents(left, top, right, bottom);
    CairoSurfacePtr surface(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return CairoSurfacePtr();
    CairoContextPtr context(cairo_create(surface.get()));
    for (std::size_t i = 0; i < paints.size(); ++i) {
        cairo_set_source_surface(context.get(), forms[i], paints[i].x, paints[i].y);
        if (translucent && paints[i].alpha != 1.0)
            cairo_paint_with_alpha(context.get(), paints[i].alpha);
        else
            cairo_paint(context.get());
    }
    if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
        return CairoSurfacePtr();
    return surface;
}

} // namespace

GlyphForms::Line* GlyphForms::find_line(std::span<const Paint> paints, std::uint64_t hash) {
    for (auto [it, end] = cache_->lines.equal_range(hash); it != end; ++it) {
        const Line& line = it->second;
        if (line.paints.size() != paints.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; same && i < paints.size(); ++i) {
            const Paint& p = line.paints[i];
            const Paint& q = paints[i];
            same = line.shape_ids[i] == q.shape->id && p.color == q.color && p.alpha == q.alpha &&
                   near(p.x, q.x) && near(p.y, q.y);
        }
        if (same)
            return &it->second;
    }
    return nullptr;
}

GlyphForms::Line* GlyphForms::make_line(std::span<const Paint> paints, std::uint64_t hash) {
    Cache& c = *cache_;
    const std::size_t bytes = paints.size() * (sizeof(Paint) + sizeof(std::uint64_t) + 256) + 1024;
    if (c.line_bytes + bytes > 2 * max_line_bytes)
        return nullptr;
    std::vector<cairo_surface_t*> forms;
    forms.reserve(paints.size());
    for (const Paint& paint : paints) {
        forms.push_back(form(*paint.shape, paint.color, paint.alpha != 1.0));
        if (!forms.back())
            return nullptr;
    }
    CairoSurfacePtr surface = record_forms(forms, paints, true);
    if (!surface)
        return nullptr;
    cairo_rectangle_t extents{};
    cairo_recording_surface_get_extents(surface.get(), &extents);
    Line line{
        {paints.begin(), paints.end()}, {}, Form{std::move(surface), extents, c.page, c.page, bytes, false}};
    line.shape_ids.reserve(paints.size());
    for (Paint& paint : line.paints) {
        line.shape_ids.push_back(paint.shape->id);
        paint.shape = nullptr; // shapes may be evicted before the line
    }
    Line& stored = c.lines.emplace(hash, std::move(line))->second;
    c.new_lines.emplace_back(hash, &stored);
    c.line_bytes += bytes;
    return &stored;
}

void GlyphForms::paint_form(cairo_t* page, cairo_surface_t* form, double x, double y, double alpha) {
    if (!push_transform(page, translation(x, y)))
        return;
    cairo_set_source_surface(page, form, 0, 0);
    if (alpha == 1.0)
        cairo_paint(page);
    else
        cairo_paint_with_alpha(page, alpha);
    pop(page);
}

void GlyphForms::paint_path(cairo_t* page, const Paint& paint, double origin_x, double origin_y) {
    if (!push_transform(page, translation(origin_x + paint.x, origin_y + paint.y)))
        return;
    const MappedOutline& outline = paint.shape->outline;
    renderer_core::cairo_paint::set_path(page, {outline.verbs, std::nullopt, outline.bounds});
    cairo_set_source_rgba(page, paint.color[0] / 255.0, paint.color[1] / 255.0, paint.color[2] / 255.0,
                          paint.alpha);
    cairo_set_fill_rule(page, CAIRO_FILL_RULE_WINDING);
    cairo_fill(page);
    pop(page);
}

void GlyphForms::paint_line(cairo_t* page, std::span<const Paint> paints, double origin_x, double origin_y) {
    Cache& c = *cache_;
    Line* line = nullptr;
    if (paints.size() >= min_line_glyphs) {
        const std::uint64_t hash = line_hash(paints);
        line = find_line(paints, hash);
        if (!line) {
            // A line becomes a form when it comes round again.
            if (auto seen = c.seen.find(hash); seen != c.seen.end()) {
                c.seen.erase(seen);
                line = make_line(paints, hash);
            } else if (c.seen.size() < 2 * max_remembered) {
                c.seen.emplace(hash, c.page);
            }
        }
    }
    if (!line) {
        paint_glyphs(page, paints, origin_x, origin_y);
        return;
    }
    settle(page);
    const cairo_matrix_t at = matrix_at(page, origin_x, origin_y);
    c.painted(line->form, at, 0, 0);
    // The glyph forms the line paints count as used, and those first painted on this page as lying
    // where they lie in this paint.
    for (std::size_t i = 0; i < line->paints.size(); ++i) {
        const Paint& p = line->paints[i];
        auto found = c.forms.find(Cache::FormKey{line->shape_ids[i], packed(p.color), p.alpha != 1.0});
        if (found != c.forms.end())
            c.painted(found->second, at, p.x, p.y);
    }
    paint_form(page, line->form.surface.get(), origin_x, origin_y, 1.0);
}

void GlyphForms::paint_glyphs(cairo_t* page, std::span<const Paint> paints, double origin_x,
                              double origin_y) {
    Cache& c = *cache_;
    for (std::size_t first = 0, end = 0; first < paints.size(); first = end) {
        const Rgb color = paints[first].color;
        const double alpha = paints[first].alpha;
        for (end = first + 1;
             end < paints.size() && paints[end].color == color && paints[end].alpha == alpha;)
            ++end;
        const std::span<const Paint> run = paints.subspan(first, end - first);
        bool own_forms = color == Rgb{0, 0, 0};
        if (!own_forms) {
            auto counted = c.colour_glyphs.find(packed(color));
            if (counted == c.colour_glyphs.end() && c.colour_glyphs.size() < 2 * max_remembered)
                counted = c.colour_glyphs.emplace(packed(color), Cache::Counted{}).first;
            if (counted != c.colour_glyphs.end()) {
                Cache::Counted& counts = counted->second;
                own_forms =
                    counts.glyphs >= glyphs_before_colour_forms || counts.masks >= masks_before_colour_forms;
                counts.glyphs += run.size();
                counts.last_page = c.page;
            }
        }
        if (own_forms) {
            settle(page);
            paint_each(page, run, origin_x, origin_y);
        } else {
            hold(page, run, origin_x, origin_y);
        }
    }
}

void GlyphForms::paint_each(cairo_t* page, std::span<const Paint> run, double origin_x, double origin_y) {
    Cache& c = *cache_;
    const cairo_matrix_t at = matrix_at(page, origin_x, origin_y);
    for (const Paint& paint : run) {
        const bool translucent = paint.alpha != 1.0;
        cairo_surface_t* glyph = form(*paint.shape, paint.color, translucent);
        if (!glyph) {
            paint_path(page, paint, origin_x, origin_y);
            continue;
        }
        c.painted(c.forms.find(Cache::FormKey{paint.shape->id, packed(paint.color), translucent})->second, at,
                  paint.x, paint.y);
        paint_form(page, glyph, origin_x + paint.x, origin_y + paint.y, paint.alpha);
    }
}

void GlyphForms::hold(cairo_t* page, std::span<const Paint> run, double origin_x, double origin_y) {
    Cache::Held& held = cache_->held;
    cairo_matrix_t m;
    cairo_get_matrix(page, &m);
    if (!held.paints.empty()) {
        const Paint& last = held.paints.back();
        const bool same_matrix = m.xx == held.matrix.xx && m.yx == held.matrix.yx && m.xy == held.matrix.xy &&
                                 m.yy == held.matrix.yy && m.x0 == held.matrix.x0 && m.y0 == held.matrix.y0;
        if (last.color != run.front().color || last.alpha != run.front().alpha || !same_matrix ||
            held.paints.size() + run.size() > glyphs_before_colour_forms)
            settle(page);
    }
    if (held.paints.empty())
        held.matrix = m, held.origin_x = origin_x, held.origin_y = origin_y;
    for (const Paint& paint : run)
        held.paints.push_back({paint.shape, paint.color, origin_x + paint.x - held.origin_x,
                               origin_y + paint.y - held.origin_y, paint.alpha});
}

void GlyphForms::settle(cairo_t* page) {
    Cache::Held& held = cache_->held;
    if (held.paints.empty())
        return;
    cairo_save(page);
    cairo_set_matrix(page, &held.matrix);
    if (!mask_run(page, held.paints, held.origin_x, held.origin_y))
        paint_each(page, held.paints, held.origin_x, held.origin_y);
    cairo_restore(page);
    held.paints.clear();
}

bool GlyphForms::mask_run(cairo_t* page, std::span<const Paint> run, double origin_x, double origin_y) {
    Cache& c = *cache_;
    const cairo_matrix_t at = matrix_at(page, origin_x, origin_y);
    std::vector<Form*> shapes;
    std::vector<cairo_surface_t*> forms;
    shapes.reserve(run.size());
    forms.reserve(run.size());
    for (const Paint& paint : run) {
        if (!form(*paint.shape, {0, 0, 0}, false))
            return false;
        shapes.push_back(&c.forms.find(Cache::FormKey{paint.shape->id, 0, false})->second);
        forms.push_back(shapes.back()->surface.get());
    }
    const CairoSurfacePtr mask = record_forms(forms, run, false);
    if (!mask)
        return false;
    for (std::size_t i = 0; i < run.size(); ++i)
        c.painted(*shapes[i], at, run[i].x, run[i].y);
    const Rgb color = run.front().color;
    if (auto counted = c.colour_glyphs.find(packed(color)); counted != c.colour_glyphs.end())
        ++counted->second.masks;
    if (!push_transform(page, translation(origin_x, origin_y)))
        return true;
    cairo_set_source_rgba(page, color[0] / 255.0, color[1] / 255.0, color[2] / 255.0, run.front().alpha);
    cairo_mask_surface(page, mask.get(), 0, 0);
    pop(page);
    return true;
}

void GlyphForms::start_page(double width, double height) {
    Cache& c = *cache_;
    c.held.paints.clear(); // settled by the page's text; its shapes may go now
    // Forms first painted on the page that ended without ever lying wholly inside it lack what it left
    // out: they are not painted again.
    for (const Cache::FormKey& key : c.new_forms) {
        auto found = c.forms.find(key);
        if (found != c.forms.end() && !found->second.complete) {
            c.form_bytes -= found->second.bytes;
            c.forms.erase(found);
        }
    }
    c.new_forms.clear();
    for (const auto& [hash, line] : c.new_lines) {
        for (auto [it, end] = c.lines.equal_range(hash); it != end; ++it) {
            if (&it->second == line) {
                if (!line->form.complete) {
                    c.line_bytes -= line->form.bytes;
                    c.lines.erase(it);
                }
                break;
            }
        }
    }
    c.new_lines.clear();

    ++c.page;
    const auto last = [](const auto& entry) { return entry.last_page; };
    evict_by_age(
        c.forms, c.form_bytes, max_form_bytes, c.page, [](const Form& f) { return f.bytes; }, last);
    evict_by_age(
        c.shapes, c.form_bytes, max_form_bytes, c.page, [](const Shape& s) { return s.bytes; }, last);
    evict_by_age(
        c.lines, c.line_bytes, max_line_bytes, c.page, [](const Line& l) { return l.form.bytes; },
        [](const Line& l) { return l.form.last_page; });
    std::size_t seen = c.seen.size();
    evict_by_age(
        c.seen, seen, max_remembered, c.page, [](std::uint64_t) { return std::size_t{1}; },
        [](std::uint64_t page) { return page; });
    std::size_t colours = c.colour_glyphs.size();
    evict_by_age(
        c.colour_glyphs, colours, max_remembered, c.page,
        [](const Cache::Counted&) { return std::size_t{1}; }, last);

    c.page_width = width, c.page_height = height;
    c.page_paints = 0;
    c.page_covered = false;
}

void GlyphForms::before_paints(cairo_t* page, std::size_t count) {
    Cache& c = *cache_;
    // Glyphs painted before the page's region is made one rectangle: up to here its cost is small.
    constexpr std::size_t paints_before_cover = 64;
    // The cover's region reaches this many page sizes beyond the page on every side, well past any
    // region that content on the page adds; smaller for huge pages, within Cairo's coordinate range.
    constexpr double reach = 4;
    constexpr double scale = 2 * reach + 1;
    c.page_paints += count;
    if (c.page_covered || c.page_paints < paints_before_cover)
        return;
    c.page_covered = true;
    if (!(std::max(c.page_width, c.page_height) * scale * (1 + reach) < 4e6))
        return;
    if (!c.cover || c.cover_width != c.page_width || c.cover_height != c.page_height) {
        const cairo_rectangle_t extents{0, 0, c.page_width, c.page_height};
        CairoSurfacePtr surface(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents));
        CairoContextPtr context(cairo_create(surface.get()));
        cairo_rectangle(context.get(), 0, 0, c.page_width, c.page_height);
        cairo_rectangle(context.get(), 0, 0, c.page_width, c.page_height);
        cairo_set_fill_rule(context.get(), CAIRO_FILL_RULE_EVEN_ODD);
        cairo_fill(context.get());
        if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
            return;
        c.cover = std::move(surface);
        c.cover_width = c.page_width, c.cover_height = c.page_height;
    }
    cairo_save(page);
    cairo_identity_matrix(page);
    cairo_translate(page, -reach * c.page_width, -reach * c.page_height);
    cairo_scale(page, scale, scale);
    cairo_set_source_surface(page, c.cover.get(), 0, 0);
    cairo_paint(page);
    cairo_restore(page);
}

} // namespace renderer_pdf
