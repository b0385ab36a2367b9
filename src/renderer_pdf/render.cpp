// Scene trees as PDF pages: the document, page backgrounds and cameras, groups, clips and shapes.

#include "renderer_pdf/render.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <cairo-pdf.h>

#include "renderer_core/gradient_stops.hpp"
#include "renderer_pdf/pdf_renderer.hpp"
#include "scene/path_cost.hpp"
#include "scene/path_utils.hpp"
#include "scene/scene_geometry.hpp"
#include "support/interrupt.hpp"
#include "support/memory_budget.hpp"
#include "support/stack_thread.hpp"

namespace renderer_pdf {

namespace scene = renderer_core::scene;
namespace glyph_cache = renderer_core::glyph_cache;
using glyph_cache::PathVerb;
using renderer_core::cairo_paint::CairoContextPtr;
using renderer_core::cairo_paint::dash_is_valid;
using renderer_core::cairo_paint::make_path;
using renderer_core::cairo_paint::set_path;
using renderer_core::gradient_stops::PatternStop;
using renderer_core::transform::transform_node_box;
using namespace renderer_core::scene_geometry;

// The fraction is cut off, not rounded: 0.5 gives 127.5 and so 127, and from 1.0 upwards the
// result is 255.
std::uint8_t channel_byte(float c) {
    const float scaled = c * 255.0f;
    // Written as a negated comparison so that NaN, for which every comparison is false, returns
    // here too. Converting NaN or a value out of range to an integer type would be undefined.
    if (!(scaled > 0.0f))
        return 0;
    return scaled >= 255.0f ? 255 : static_cast<std::uint8_t>(scaled);
}

// The NaN test has to come first: `std::clamp` compares, and would hand a NaN through to Cairo.
double opacity(float value) {
    return std::isnan(value) ? 1.0 : std::clamp(value, 0.0f, 1.0f);
}

namespace {

// Colours reach Cairo as whole 255ths, so a channel of 0.5 is written as 127/255, about 0.498.
// `color.a` is not read here: the caller multiplies it into `alpha_product`, which is clamped but
// not cut to 8 bits.
void set_source(cairo_t* page, const renderer_core::color::Color& color, float alpha_product) {
    cairo_set_source_rgba(page, channel_byte(color.r) / 255.0, channel_byte(color.g) / 255.0,
                          channel_byte(color.b) / 255.0, opacity(alpha_product));
}

} // namespace

// Maps end points and control points alike. That is exact and not an approximation, since the
// image of a Bézier curve under an affine map is the curve of the mapped control points; the kind
// of each verb stays the same.
PathVerb shift_verb(const PathVerb& verb, const AffineTransform& t) {
    return std::visit(
        [&t](const auto& v) -> PathVerb {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, glyph_cache::MoveTo> || std::is_same_v<V, glyph_cache::LineTo>) {
                const auto p = t.map_point(v.x, v.y);
                return V{p.x, p.y};
            } else if constexpr (std::is_same_v<V, glyph_cache::QuadTo>) {
                const auto c = t.map_point(v.x1, v.y1), p = t.map_point(v.x, v.y);
                return V{c.x, c.y, p.x, p.y};
            } else if constexpr (std::is_same_v<V, glyph_cache::CubicTo>) {
                const auto c1 = t.map_point(v.x1, v.y1), c2 = t.map_point(v.x2, v.y2),
                           p = t.map_point(v.x, v.y);
                return V{c1.x, c1.y, c2.x, c2.y, p.x, p.y};
            } else {
                // Verbs of the remaining kinds, such as `Close`, pass through unchanged.
                return v;
            }
        },
        verb);
}

// Each call that returns true must be matched by one `pop`, which also takes back clips and
// drawing settings made in between. After false there is nothing to pop.
bool push_transform(cairo_t* page, const AffineTransform& transform) {
    const cairo_matrix_t local = renderer_core::cairo_paint::to_cairo_matrix(transform);
    cairo_matrix_t current;
    cairo_get_matrix(page, &current);
    cairo_matrix_t product;
    // Cairo applies the first operand first: a point goes through `local`, then through the matrix
    // the page already has.
    cairo_matrix_multiply(&product, &local, &current);
    // Saved before the matrix is tried, so that a refused product can be undone by the restore
    // below and the save depth is the same as before.
    cairo_save(page);
    if (!renderer_core::cairo_paint::set_matrix(page, product)) {
        cairo_restore(page);
        return false;
    }
    return true;
}

namespace {

// A stop's position: its offset as f32 when within 0..1 (up to one f32 step outside, which is taken as the
// nearer end), otherwise 0.
double stop_position(double offset) {
    // Narrowed before the range test: an offset of 1.00000001 rounds to exactly 1.0f and is kept
    // as the end of the gradient.
    const float position = static_cast<float>(offset);
    const float below_zero = -std::numeric_limits<float>::denorm_min();
    const float above_one = std::nextafter(1.0f, 2.0f);
    // The negated test sends NaN to 0 as well. An offset well past the end does the same: 1.5
    // gives 0, not 1.
    if (!(position >= below_zero && position <= above_one))
        return 0.0;
    return std::clamp(position, 0.0f, 1.0f);
}

// False means that no source was set, and the caller must then skip its fill.
bool set_gradient_source(cairo_t* page, const scene::LinearGradient& gradient, const Bounds& bounds,
                         float alpha) {
    // A PDF reader sees positions as they are: only stops at one exact position form a run.
    return renderer_core::cairo_paint::set_gradient_source(
        page, gradient, bounds, 0.0, [alpha](const scene::GradientStop& stop) -> PatternStop {
            // The inherited alpha is folded into each stop, since the fill has no opacity of its
            // own: a stop of alpha 0.5 under an inherited 0.5 is written with 0.25.
            return {stop_position(stop.offset), channel_byte(stop.color.r) / 255.0,
                    channel_byte(stop.color.g) / 255.0, channel_byte(stop.color.b) / 255.0,
                    opacity(stop.color.a * alpha)};
        });
}

// The path's cost checked before Cairo is given it. A page counts no pixel rows: nothing is rasterised.
renderer_core::path_cost::DrawPlan plan_pdf_path(cairo_t* page, const VerbPath& path,
                                                 const scene::Style& style, bool fills, bool strokes,
                                                 bool dashed) {
    cairo_matrix_t m;
    cairo_get_matrix(page, &m);
    AffineTransform to_device{static_cast<float>(m.xx), static_cast<float>(m.yx), static_cast<float>(m.xy),
                              static_cast<float>(m.yy), static_cast<float>(m.x0), static_cast<float>(m.y0)};
    // The verbs may be in a space of their own. Its map is joined to the page's matrix so that the
    // cost is reckoned where the path lands on the page.
    if (path.map)
        to_device = path.map->concat(to_device);
    renderer_core::path_cost::PathUse use;
    use.fills = fills;
    use.strokes = strokes;
    // `dashed` is true only when `style.dash` is set, which is what makes the dereferences below
    // valid.
    if (dashed) {
        // Dashes are measured in the page's user space.
        const double scale = std::sqrt(std::abs(m.xx * m.yy - m.yx * m.xy));
        // The root of the determinant is one mean scale for both axes: under a matrix that scales
        // by 2 and by 8 it is 4, so a dash of 3 counts as 12.
        use.dash = {static_cast<float>(style.dash->on) * scale, static_cast<float>(style.dash->off) * scale};
    }
    return renderer_core::path_cost::plan_path(path.verbs, to_device, std::nullopt, use);
}

} // namespace

// Everything that can rule the drawing out is checked before the page is touched, so an early
// return leaves its path and source as they were. The fill comes first and the stroke covers its
// inner edge.
void fill_and_stroke(cairo_t* page, const VerbPath& path, const scene::Style& style, const Bounds& bounds,
                     float alpha) {
    // Multiplied once more by each colour's own alpha below: an inherited 0.5, a style alpha of
    // 0.5 and a colour alpha of 0.8 paint at 0.2.
    const float a = alpha * static_cast<float>(style.alpha);
    const bool fills = !paint_is_clear(style.fill_color);
    const bool strokes = style.stroke_color.a != 0.0f;
    if (!fills && !strokes)
        return;
    const float width = static_cast<float>(style.stroke_width);
    const float dash_offset = static_cast<float>(style.dash_offset);
    // An unusable dash pattern does not drop the stroke; it is drawn solid.
    const bool dashed = style.dash && dash_is_valid(static_cast<float>(style.dash->on),
                                                    static_cast<float>(style.dash->off), dash_offset);
    // A negative, infinite or NaN width drops the stroke alone; the fill is still drawn. A width
    // of 0 passes.
    const bool draws_stroke = strokes && width >= 0.0f && std::isfinite(width);
    if (!fills && !draws_stroke)
        return;
    const renderer_core::path_cost::DrawPlan plan =
        plan_pdf_path(page, path, style, fills, draws_stroke, dashed);
    if (!plan.draw)
        return;
    set_path(page, path);
    if (fills) {
        bool has_source = true;
        if (const auto* solid = std::get_if<scene::Color>(&style.fill_color))
            set_source(page, *solid, solid->a * a);
        else
            has_source =
                set_gradient_source(page, std::get<scene::LinearGradient>(style.fill_color), bounds, a);
        // Without a gradient source the fill is skipped, because Cairo would otherwise fill with
        // whatever source was set last. The stroke sets its own and goes ahead.
        if (has_source) {
            cairo_set_fill_rule(page, CAIRO_FILL_RULE_WINDING);
            // The path is kept because the stroke below uses it again.
            cairo_fill_preserve(page);
        }
    }
    if (draws_stroke) {
        set_source(page, style.stroke_color, style.stroke_color.a * a);
        cairo_set_line_width(page, width);
        cairo_set_miter_limit(page, 10.0);
        cairo_set_line_cap(page, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(page, CAIRO_LINE_JOIN_MITER);
        // The plan has its own say: it can turn down a valid dash pattern, and the stroke is then
        // solid.
        if (dashed && plan.dashed) {
            const double lengths[] = {static_cast<float>(style.dash->on),
                                      static_cast<float>(style.dash->off)};
            cairo_set_dash(page, lengths, 2, dash_offset);
        } else {
            // Cleared explicitly, since path nodes are drawn without a save of their own and a
            // dash set for an earlier one would still be in force.
            cairo_set_dash(page, nullptr, 0, 0.0);
        }
        cairo_stroke_preserve(page);
    }
    // Cairo's current path is not part of the saved state, so a leftover would survive `pop` and
    // be joined to the next group's clip rectangle.
    cairo_new_path(page);
}

namespace {

// `bounds` serves gradient fills: rectangles and ellipses pass their box, paths the extent of
// their verbs. Verbs that `make_path` turns down draw nothing.
void draw_shape(cairo_t* page, std::span<const PathVerb> verbs, const scene::Style& style,
                const Bounds& bounds, float alpha) {
    if (const auto path = make_path(verbs))
        fill_and_stroke(page, *path, style, bounds, alpha);
}

void draw_rect(cairo_t* page, const scene::RectNode& rect, float alpha) {
    const float w = static_cast<float>(rect.node_box.width);
    const float h = static_cast<float>(rect.node_box.height);
    if (rect.radius > 0) {
        const std::vector<PathVerb> verbs =
            renderer_core::path_utils::build_rounded_rect_verbs(w, h, static_cast<float>(rect.radius));
        draw_shape(page, verbs, rect.style, {0, 0, w, h}, alpha);
        return;
    }
    // Negated so that a NaN side is refused together with negative and infinite ones. A side of 0
    // passes.
    if (!(w >= 0.0f && h >= 0.0f && std::isfinite(w) && std::isfinite(h)))
        return;
    const std::array<PathVerb, 5> verbs = renderer_core::path_utils::build_rect_verbs(w, h);
    draw_shape(page, verbs, rect.style, {0, 0, w, h}, alpha);
}

// Four quarter curves counter-clockwise from the right-hand point.
void draw_ellipse(cairo_t* page, const scene::EllipseNode& ellipse, float alpha) {
    const float w = static_cast<float>(ellipse.node_box.width);
    const float h = static_cast<float>(ellipse.node_box.height);
    const float rx = w / 2.0f, ry = h / 2.0f;
    constexpr float k = 0.5522848f;
    // Each control point lies `k` of a radius from its end of the curve, along the tangent there.
    // For a box of 100 by 50, the first curve runs from (100, 25) through about (100, 11.2) and
    // (77.6, 0) to (50, 0), the top of the box.
    const std::array<PathVerb, 6> verbs = {
        glyph_cache::MoveTo{2 * rx, ry},
        glyph_cache::CubicTo{2 * rx, ry - k * ry, rx + k * rx, 0, rx, 0},
        glyph_cache::CubicTo{rx - k * rx, 0, 0, ry - k * ry, 0, ry},
        glyph_cache::CubicTo{0, ry + k * ry, rx - k * rx, 2 * ry, rx, 2 * ry},
        glyph_cache::CubicTo{rx + k * rx, 2 * ry, 2 * rx, ry + k * ry, 2 * rx, ry},
        glyph_cache::Close{},
    };
    draw_shape(page, verbs, ellipse.style, {0, 0, w, h}, alpha);
}

void draw_path(cairo_t* page, const scene::PathNode& node, float alpha) {
    const std::vector<PathVerb> verbs =
        renderer_core::path_utils::build_cropped_path_verbs(node.children, node.crop_start, node.crop_end);
    // Measured after cropping, so a gradient spans the part that is drawn, not the whole path.
    // Verbs without bounds get an empty box.
    const Bounds bounds = renderer_core::path_utils::verbs_bounds(verbs).value_or(Bounds{0, 0, 0, 0});
    draw_shape(page, verbs, node.style, bounds, alpha);
}

// The text is fitted first because the fit supplies both the map from layout to node box, pushed
// here, and the scales handed on to the line drawing. If the matrix is unusable the node is left
// out.
void draw_text(cairo_t* page, GlyphForms& forms, const scene::TextNode& node, const AffineTransform& parent,
               float alpha) {
    const renderer_core::text_paint::FittedText text = renderer_core::text_paint::fit_text_node(node);
    if (!push_transform(page, text.to_box.concat(transform_node_box(node.node_box, parent))))
        return;
    render_text_lines(page, forms, node.children, text.layout.lines,
                      renderer_core::text_paint::node_highlighting(node), alpha, text.fit.scale_x,
                      text.fit.scale_y, renderer_core::text_paint::node_reveal(node));
    pop(page);
}

} // namespace

void PdfRenderer::render_children(cairo_t* page, std::span<const scene::Node> nodes, float alpha, int depth) {
    // The children get the identity as parent because the transforms above them are already in the
    // page's matrix; passing them again would apply them twice.
    for_each_in_z_order(nodes, [&](const scene::Node& node) {
        // An interrupted program discards the document: the rest of the page is not worth drawing.
        if (!support::InterruptScope::flag().load(std::memory_order_relaxed))
            render_node(page, node, AffineTransform::identity(), alpha, depth);
    });
}

// Paths are drawn straight under the page's matrix, text and images place themselves, and the
// other kinds push their box here. Groups recurse through `render_children` with `depth` one
// higher; at `max_group_depth` a group's children are left out.
void PdfRenderer::render_node(cairo_t* page, const scene::Node& node, const AffineTransform& parent,
                              float alpha, int depth) {
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, scene::PathNode>) {
                draw_path(page, kind, alpha);
            } else if constexpr (std::is_same_v<K, scene::TextNode>) {
                draw_text(page, glyph_forms, kind, parent, alpha);
            } else if constexpr (std::is_same_v<K, scene::ImageNode>) {
                render_image(page, kind, parent, alpha);
            } else {
                if (!push_transform(page, transform_node_box(kind.node_box, parent)))
                    return;
                if constexpr (std::is_same_v<K, scene::RectNode>) {
                    draw_rect(page, kind, alpha);
                } else if constexpr (std::is_same_v<K, scene::EllipseNode>) {
                    draw_ellipse(page, kind, alpha);
                } else if (depth < max_group_depth) {
                    // An unusable clip rectangle leaves the children unclipped.
                    if (group_clips(kind)) {
                        // The clip is set in the group's box, before the camera is pushed, so the
                        // camera moves the children behind a fixed window. The outer `pop` lifts
                        // it again.
                        if (const std::optional<ClipRect> clip = group_clip_rect(kind)) {
                            cairo_rectangle(page, clip->left, clip->top, clip->right - clip->left,
                                            clip->bottom - clip->top);
                            cairo_set_fill_rule(page, CAIRO_FILL_RULE_WINDING);
                            cairo_clip(page);
                        }
                    }
                    // A camera that cannot be used leaves out the children, while the box pushed
                    // above is still popped below.
                    if (push_transform(
                            page, camera_transform(kind.camera, kind.node_box.width, kind.node_box.height))) {
                        const auto children = [&] {
                            // Group alpha is multiplied into every child instead of being applied
                            // to the group as a whole, so overlapping children of a translucent
                            // group show through one another. A group of 0.4 under an inherited
                            // 0.5 passes on 0.2.
                            render_children(page, kind.children, alpha * static_cast<float>(kind.alpha),
                                            depth + 1);
                        };
                        // Tested for equality, so each branch of the tree changes stack once, at
                        // this depth, and the groups below carry on there.
                        if (depth == shallow_group_depth)
                            support::run_with_stack(support::deep_stack_bytes, children);
                        else
                            children();
                        pop(page);
                    }
                }
                pop(page);
            }
        },
        node.kind);
}

void PdfRenderer::render_scene(cairo_t* page, const scene::Scene& scene) {
    const float w = static_cast<float>(scene.width);
    const float h = static_cast<float>(scene.height);
    // One context serves all pages, so the matrix is reset before anything is placed in points.
    cairo_identity_matrix(page);
    cairo_rectangle(page, 0, 0, w, h);
    set_source(page, scene.fill_color, scene.fill_color.a);
    cairo_set_fill_rule(page, CAIRO_FILL_RULE_WINDING);
    cairo_fill(page);
    // The background is painted before this, so it covers the page wherever the camera looks. An
    // unusable camera leaves a page with its background only.
    if (!push_transform(page, camera_transform(scene.camera, scene.width, scene.height)))
        return;
    render_children(page, scene.children, 1.0f, 0);
    pop(page);
}

namespace {

// Tested as f32, the precision pages are drawn in: a side of 1e-50 is positive as a double but
// becomes 0 here and is refused. NaN fails the first comparison.
bool valid_page_side(double side) {
    const float f = static_cast<float>(side);
    return f > 0.0f && std::isfinite(f);
}

} // namespace

// Cairo keeps the address of this object as its write closure, so it must not move while the
// surface lives. `surface` and `page` are declared after `sink` and are therefore destroyed before
// it.
struct PdfWriter::State {
    Sink sink;
    std::optional<support::Error> sink_error; // the sink's first failure
    PdfRenderer renderer;
    CairoSurfacePtr surface; // made with the first page, whose size it needs
    CairoContextPtr page;
    bool finished = false;

    // After the first failure the sink is not called again and every later write fails at once.
    // The destructor uses the same rule to silence the sink by setting an error itself.
    static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
        auto* state = static_cast<State*>(closure);
        if (state->sink_error)
            return CAIRO_STATUS_WRITE_ERROR;
        if (auto status = state->sink({data, length}); !status) {
            state->sink_error = std::move(status).error();
            return CAIRO_STATUS_WRITE_ERROR;
        }
        return CAIRO_STATUS_SUCCESS;
    }

    // The sink's error when it failed, otherwise Cairo's.
    support::Status status(cairo_status_t cairo) const {
        if (sink_error)
            return std::unexpected(*sink_error);
        if (cairo != CAIRO_STATUS_SUCCESS)
            return support::fail("PDF serialization error: {}", cairo_status_to_string(cairo));
        return {};
    }
};

PdfWriter::PdfWriter(Sink sink) : state_(std::make_unique<State>()) {
    state_->sink = std::move(sink);
}

PdfWriter::~PdfWriter() {
    // Cairo writes the rest of the document when the surface goes; a document that was not finished is
    // abandoned, so nothing more may reach the sink.
    state_->sink_error = support::Error("abandoned");
    // The context holds a reference to the surface, so it goes first; the reset of the surface can
    // then end it while the sink is still silenced.
    state_->page.reset();
    state_->surface.reset();
}

support::Status PdfWriter::add_page(const scene::Scene& scene) {
    State& state = *state_;
    if (state.finished)
        return support::fail("PDF serialization error: {}", "the document is finished");
    if (!valid_page_side(scene.width) || !valid_page_side(scene.height))
        return support::fail("invalid scene dimensions");
    // Narrowed to f32 like the background rectangle in `render_scene`, so that page and background
    // have the same size.
    const double width = static_cast<float>(scene.width), height = static_cast<float>(scene.height);
    if (!state.surface) {
        state.surface.reset(cairo_pdf_surface_create_for_stream(&State::write, &state, width, height));
        // Cairo dates the document with the clock unless told otherwise; an empty date leaves the entry
        // out, so that a document's bytes depend on what it shows alone.
        cairo_pdf_surface_set_metadata(state.surface.get(), CAIRO_PDF_METADATA_CREATE_DATE, "");
        state.page.reset(cairo_create(state.surface.get()));
    }
    // Cairo wants the size before anything is drawn on the page. For the first page this repeats
    // the size the surface was made with.
    cairo_pdf_surface_set_size(state.surface.get(), width, height);
    state.renderer.start_page(width, height);
    state.renderer.render_scene(state.page.get(), scene);
    // A page that had to leave out what the memory budget refused is not a page of the document.
    PW_CHECK(support::memory_scope_status());
    cairo_show_page(state.page.get());
    // A Cairo context keeps its first error and ignores later drawing, so this one check covers
    // every call made for the page.
    return state.status(cairo_status(state.page.get()));
}

support::Status PdfWriter::finish() {
    State& state = *state_;
    if (state.finished)
        return support::fail("PDF serialization error: {}", "the document is finished");
    // Set before anything can fail: after a failed `finish`, further pages and a second `finish`
    // are refused as well.
    state.finished = true;
    // Cairo would write one blank page for nothing drawn, and a document without pages is not a valid
    // PDF (readers refuse a page count of 0).
    if (!state.surface)
        return support::fail("PDF serialization error: {}", "a document needs at least one page");
    // Read before the context is released, since an error from drawing is kept there.
    cairo_status_t status = cairo_status(state.page.get());
    state.page.reset();
    // Cairo writes the rest of the document here, so the sink can still fail at this point. The
    // surface's status is therefore asked for afterwards, and an earlier drawing error takes
    // precedence over it.
    cairo_surface_finish(state.surface.get());
    if (status == CAIRO_STATUS_SUCCESS)
        status = cairo_surface_status(state.surface.get());
    return state.status(status);
}

// An empty list of scenes is an error, reported by `finish`. When any page fails, the bytes
// gathered so far are dropped.
support::Result<std::vector<std::uint8_t>> render_to_pdf(std::span<const scene::Scene> scenes) {
    // Every page size is checked before anything is drawn: a bad one fails the whole call anyway.
    for (const scene::Scene& scene : scenes)
        if (!valid_page_side(scene.width) || !valid_page_side(scene.height))
            return support::fail("invalid scene dimensions");

    // One scope for the document: its image copies are kept to its end.
    support::MemoryScope scope("document");
    // Declared before the writer, whose sink refers to it, so that it is destroyed after the
    // writer on every return.
    std::vector<std::uint8_t> bytes;
    PdfWriter writer([&bytes](std::span<const std::uint8_t> data) -> support::Status {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return {};
    });
    for (const scene::Scene& scene : scenes)
        PW_CHECK(writer.add_page(scene));
    PW_CHECK(writer.finish());
    return bytes;
}

} // namespace renderer_pdf
