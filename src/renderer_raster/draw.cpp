/*
 * Draws a tree of scene nodes onto a Cairo context. The walk runs through draw_list, which hands
 * siblings in z order to draw_node; groups combine their transform and alpha with those of their
 * parent and come back to draw_list, while rectangles, ellipses and paths become verb paths that
 * meet in fill_and_stroke. Transform, alpha and nesting totals travel down as arguments, so
 * siblings cannot affect one another through them; the Cairo context is the shared state, and a
 * shape sets its matrix before adding its path. Input that cannot be drawn is skipped and the walk
 * goes on with the next node.
 */
#include "renderer_raster/draw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "renderer_core/gradient_stops.hpp"
#include "renderer_raster/render.hpp"
#include "scene/path_cost.hpp"
#include "scene/scene_geometry.hpp"
#include "support/interrupt.hpp"
#include "support/memory_budget.hpp"
#include "support/stack_thread.hpp"

namespace renderer_raster {

namespace scene = renderer_core::scene;
namespace glyph_cache = renderer_core::glyph_cache;
using renderer_core::cairo_paint::dash_is_valid;
using renderer_core::gradient_stops::raster_position_step;
using renderer_core::path_utils::build_cropped_path_verbs;
using renderer_core::path_utils::build_rect_verbs;
using renderer_core::path_utils::build_rounded_rect_verbs;
using renderer_core::transform::transform_node_box;
using namespace renderer_core::scene_geometry;

PaintColor convert_color(const renderer_core::color::Color& color) {
    // The test is all or nothing: (0.5, 0.5, 1.2, 0.1) becomes opaque black rather than having its
    // blue clamped, and its low alpha is lost too.
    const auto valid = [](float c) { return c >= 0.0f && c <= 1.0f; }; // false for NaN
    if (valid(color.r) && valid(color.g) && valid(color.b) && valid(color.a))
        return {color.r, color.g, color.b, color.a};
    return {0, 0, 0, 1};
}

float clamped_alpha(float color_alpha, float multiplier) {
    const float product = color_alpha * multiplier;
    // NaN needs this test because std::clamp would hand it back unchanged. Infinity gives 0 as
    // well, not 1, whereas a finite 0.8 × 1.5 = 1.2 is clamped to 1.
    if (!std::isfinite(product))
        return 0.0f;
    return std::clamp(product, 0.0f, 1.0f);
}

namespace {

// False when no gradient can be built, which paints nothing.
bool set_gradient_source(cairo_t* context, const scene::LinearGradient& gradient, const Bounds& bounds,
                         float alpha) {
    // The callback converts one stop at a time, so a stop with an invalid colour turns black while
    // its neighbours keep theirs. Alpha is multiplied into the stops, which leaves the later fill
    // needing no opacity of its own.
    return renderer_core::cairo_paint::set_gradient_source(
        context, gradient, bounds, raster_position_step, [alpha](const scene::GradientStop& stop) {
            // color_stop expects an offset within 0..1: -0.2 becomes 0, 1.7 becomes 1, and NaN or
            // infinity goes to the start of the gradient.
            const double offset = std::isfinite(stop.offset) ? std::clamp(stop.offset, 0.0, 1.0) : 0.0;
            const PaintColor color = convert_color(stop.color);
            return color_stop(offset, color.r, color.g, color.b, clamped_alpha(color.a, alpha));
        });
}

// False when the fill paints nothing visible.
bool set_fill_source(cairo_t* context, const scene::Paint& paint, const Bounds& bounds, float alpha) {
    if (const auto* solid = std::get_if<scene::Color>(&paint)) {
        const PaintColor color = convert_color(*solid);
        set_source_color(context, color.r, color.g, color.b, clamped_alpha(color.a, alpha));
        return true;
    }
    // std::get throws if the paint holds anything but a gradient here, so another kind of paint
    // needs its own branch above.
    return set_gradient_source(context, std::get<scene::LinearGradient>(paint), bounds, alpha);
}

// The path's cost checked against the target's rows in device space, before Cairo is given it.
renderer_core::path_cost::DrawPlan plan_raster_path(const VerbPath& path, const scene::Style& style,
                                                    cairo_t* context, const AffineTransform& transform,
                                                    bool fills, bool strokes) {
    double x1, y1, x2, y2;
    // Cairo reports clip extents in user space, so the matrix is dropped to read them in device
    // pixels, and the restore brings back the matrix the caller had.
    cairo_save(context);
    cairo_identity_matrix(context);
    cairo_clip_extents(context, &x1, &y1, &x2, &y2);
    cairo_restore(context);
    renderer_core::path_cost::PathUse use;
    use.fills = fills;
    // Narrowed to float and tested as stroke_current_path does it, so the plan counts a stroke
    // exactly when one would be drawn.
    const float width = static_cast<float>(style.stroke_width);
    if (strokes && width >= 0.0f && std::isfinite(width)) {
        use.strokes = true;
        // Miter joins reach up to twice the width (miter limit 4) beyond the path; a hairline is one pixel.
        const double scale =
            std::sqrt(std::abs(double{transform.a} * transform.d - double{transform.b} * transform.c));
        // The scale is the square root of the area factor, an average when the axes differ:
        // stretching by 4 and 1 gives 2. A stroke of width 3 at that scale spreads 2 × 3 × 2 = 12
        // pixels; a hairline reaches half a pixel to either side.
        use.stroke_spread = width == 0.0f ? 0.5 : 2.0 * width * scale;
        const float dash_offset = static_cast<float>(style.dash_offset);
        // Dash lengths go to the plan in device pixels. A dash that Cairo would refuse stays
        // unset, matching the solid line that is then stroked.
        if (style.dash && dash_is_valid(static_cast<float>(style.dash->on),
                                        static_cast<float>(style.dash->off), dash_offset))
            use.dash = {static_cast<float>(style.dash->on) * scale,
                        static_cast<float>(style.dash->off) * scale};
    }
    // The path's own map, when it has one, comes before the node's transform.
    const AffineTransform to_device = path.map ? path.map->concat(transform) : transform;
    return renderer_core::path_cost::plan_path(path.verbs, to_device, renderer_core::path_cost::Rows{y1, y2},
                                               use);
}

} // namespace

void stroke_current_path(cairo_t* context, const renderer_core::color::Color& stroke_color, float alpha,
                         float width, const std::optional<scene::Dash>& dash, float dash_offset,
                         const AffineTransform& transform) {
    // Returning before any setting is touched leaves the context's source and line state as they
    // were.
    if (!(width >= 0.0f) || !std::isfinite(width))
        return;
    const PaintColor color = convert_color(stroke_color);
    set_source_color(context, color.r, color.g, color.b, clamped_alpha(color.a, alpha));
    // Line settings persist in the context from one stroke to the next, so they are set afresh
    // here rather than assumed.
    cairo_set_miter_limit(context, 4.0);
    cairo_set_line_cap(context, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(context, CAIRO_LINE_JOIN_MITER);

    // Width 0 is a hairline one device pixel wide, as PDF viewers draw zero-width lines, rather than
    // nothing, which is what Cairo would draw. The path is already in device space, so the matrix can go;
    // dash lengths are scaled to keep their size on screen.
    double length_scale = 1.0;
    // An ordinary width keeps the matrix, which already scales the dashes, hence the factor 1. For
    // a hairline under a uniform scale of 2, a dash of 6 must be passed as 12. The identity matrix
    // is still in place on return, so the next drawing has to set its own.
    if (width == 0.0f) {
        length_scale =
            std::sqrt(std::abs(double{transform.a} * transform.d - double{transform.b} * transform.c));
        cairo_identity_matrix(context);
        cairo_set_line_width(context, 1.0);
    } else {
        // The width is in user units and the current matrix shapes the pen, so an uneven scale
        // gives a stroke of uneven thickness.
        cairo_set_line_width(context, width);
    }

    if (dash && dash_is_valid(static_cast<float>(dash->on), static_cast<float>(dash->off), dash_offset)) {
        const double lengths[] = {static_cast<float>(dash->on) * length_scale,
                                  static_cast<float>(dash->off) * length_scale};
        cairo_set_dash(context, lengths, 2, dash_offset * length_scale);
    } else {
        // Without this, the dash of an earlier stroke would carry over to this one.
        cairo_set_dash(context, nullptr, 0, 0.0);
    }
    cairo_stroke_preserve(context);
}

void fill_and_stroke(const VerbPath& path, const scene::Style& style, cairo_t* context,
                     const AffineTransform& transform, float alpha) {
    const float a = alpha * static_cast<float>(style.alpha);
    // A path with no height, such as a horizontal line, has no visible fill but can still be
    // stroked.
    const bool fills = fill_is_visible(path.bounds) && !paint_is_clear(style.fill_color);
    // Only an alpha of exactly 0 turns the stroke off. A NaN alpha passes and ends up opaque black
    // through convert_color.
    const bool strokes = style.stroke_color.a != 0.0f;
    if (!fills && !strokes)
        return;
    const renderer_core::path_cost::DrawPlan plan =
        plan_raster_path(path, style, context, transform, fills, strokes);
    // The plan is consulted first, so a path it turns down never reaches Cairo. A transform that
    // cannot be set also leaves the shape out.
    if (!plan.draw || !set_transform(context, transform))
        return;
    // Cairo transforms points as they are added, so the matrix must be in place before the path
    // is.
    set_path(context, path);
    if (fills && set_fill_source(context, style.fill_color, path.bounds, a)) {
        cairo_set_fill_rule(context, CAIRO_FILL_RULE_WINDING);
        // The path is preserved because the stroke below uses it again; drawing the stroke second
        // puts it on top of the fill.
        cairo_fill_preserve(context);
    }
    if (strokes) {
        // When the plan does not keep the dash, the outline is still drawn, as a solid line.
        stroke_current_path(context, style.stroke_color, a, static_cast<float>(style.stroke_width),
                            plan.dashed ? style.dash : std::nullopt, static_cast<float>(style.dash_offset),
                            transform);
    }
    // Both drawing calls preserve the path, so it is dropped here to keep it out of whatever is
    // drawn next.
    cairo_new_path(context);
}

namespace {

// How deep the walk is: group levels, and the bytes of the offscreens of the clipped groups around it.
struct Nesting {
    // Passed by value: a group adds to its own copy, and its siblings start again from the
    // parent's totals.
    int groups = 0;
    std::size_t offscreen_bytes = 0;
};

// A clipped group whose offscreen would bring those of the groups around it past this is left out: each
// one can be as large as the frame, and they nest.
constexpr std::size_t max_offscreen_bytes = std::size_t{512} << 20;

void draw_list(std::span<const scene::Node> nodes, cairo_t* context, const AffineTransform& transform,
               float alpha, Nesting nesting);

// Draws the children into an offscreen and composites it through the clip rectangle's anti-aliased
// coverage. The offscreen only spans the whole pixels the rectangle touches: nothing outside them could
// pass the coverage anyway.
void draw_clipped_group(const scene::GroupNode& group, cairo_t* context,
                        const AffineTransform& node_transform, const AffineTransform& child_transform,
                        float child_alpha, Nesting nesting) {
    const std::optional<ClipRect> clip = group_clip_rect(group);
    if (!clip)
        return;
    const auto [left, top, right, bottom] = *clip;
    // The corners are mapped one by one because a rotated rectangle is no longer upright. The four
    // points later form the clip path itself; their bounding box only sizes the offscreen.
    const std::array corners = {node_transform.map_point(left, top), node_transform.map_point(right, top),
                                node_transform.map_point(right, bottom),
                                node_transform.map_point(left, bottom)};
    float min_x = corners[0].x, max_x = corners[0].x, min_y = corners[0].y, max_y = corners[0].y;
    for (const auto& p : corners) {
        // std::min and std::max would silently drop a NaN from a later corner, leaving a box that
        // looks valid.
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return;
        min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
    if (!(max_x - min_x > min_fill_extent) || !(max_y - min_y > min_fill_extent))
        return;

    // Only the whole pixels the rectangle touches within the target's drawable area are needed.
    double area_x1, area_y1, area_x2, area_y2;
    cairo_save(context);
    cairo_identity_matrix(context);
    cairo_clip_extents(context, &area_x1, &area_y1, &area_x2, &area_y2);
    cairo_restore(context);
    // Rounding outwards keeps partly covered edge pixels: a span from 10.3 to 20.2 becomes 10 to
    // 21, 11 pixels wide. The drawable area then cuts it, which also bounds the sizes converted to
    // int below.
    const double x1 = std::max(std::floor(double{min_x}), area_x1);
    const double y1 = std::max(std::floor(double{min_y}), area_y1);
    const double x2 = std::min(std::ceil(double{max_x}), area_x2);
    const double y2 = std::min(std::ceil(double{max_y}), area_y2);
    if (!(x1 < x2 && y1 < y2))
        return;

    // A surface of its own rather than cairo_push_group: when it cannot be made, the group is left out
    // instead of the target's context failing.
    const int width = static_cast<int>(x2 - x1);
    const int height = static_cast<int>(y2 - y1);
    // Four bytes per ARGB32 pixel, multiplied as size_t so that a large area cannot overflow int.
    // A 1920 × 1080 group takes 8,294,400 bytes.
    const std::size_t bytes =
        std::size_t{4} * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // The running total has passed this same test at the outer levels, so the subtraction cannot
    // wrap below zero. At 1920 × 1080, 64 nested groups fit and the 65th is left out.
    if (bytes > max_offscreen_bytes - nesting.offscreen_bytes)
        return;
    nesting.offscreen_bytes += bytes;
    // A refused reservation fails the frame's scope: the frame ends with the budget's error.
    const auto memory = support::reserve_memory(bytes);
    if (!memory)
        return;
    // Declared after the reservation, so the surface is destroyed first. Cairo creates it fully
    // transparent, so pixels no child touches add nothing to the target.
    CairoSurfacePtr offscreen(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(offscreen.get()) != CAIRO_STATUS_SUCCESS)
        return;
    // Children keep drawing in the target's coordinates: with x1 = 10, a point at x = 12.5 lands
    // at 2.5 in the offscreen. A clipped group nested inside also reads its clip extents in those
    // coordinates.
    cairo_surface_set_device_offset(offscreen.get(), -x1, -y1);
    {
        // The inner scope ends the drawing context before the surface is flushed and used as a
        // source.
        CairoContextPtr offscreen_context(cairo_create(offscreen.get()));
        if (cairo_status(offscreen_context.get()) != CAIRO_STATUS_SUCCESS)
            return;
        draw_list(group.children, offscreen_context.get(), child_transform, child_alpha, nesting);
    }
    cairo_surface_flush(offscreen.get());

    // The save and restore pair confines the clip, matrix and source set below to this composite;
    // a clip left behind would cut off the siblings that follow.
    cairo_save(context);
    cairo_identity_matrix(context);
    cairo_new_path(context);
    cairo_move_to(context, corners[0].x, corners[0].y);
    for (std::size_t i = 1; i < corners.size(); ++i)
        cairo_line_to(context, corners[i].x, corners[i].y);
    cairo_close_path(context);
    cairo_set_fill_rule(context, CAIRO_FILL_RULE_WINDING);
    cairo_clip(context);
    // The device offset counts for a source too, so placing it at 0, 0 puts its pixels back at x1,
    // y1.
    cairo_set_source_surface(context, offscreen.get(), 0, 0);
    // Offscreen and target pixels line up one to one, so nothing needs interpolating. The soft
    // edges come from the clip, and alpha is already in the children, so the paint is at full
    // strength.
    cairo_pattern_set_filter(cairo_get_source(context), CAIRO_FILTER_NEAREST);
    cairo_paint(context);
    cairo_restore(context);
}

void draw_group_here(const scene::GroupNode& group, cairo_t* context, const AffineTransform& parent,
                     float alpha, Nesting nesting);

void draw_group(const scene::GroupNode& group, cairo_t* context, const AffineTransform& parent, float alpha,
                Nesting nesting) {
    // Past the limit the group is dropped with everything inside it.
    if (nesting.groups >= max_group_depth)
        return;
    // Testing for equality moves the walk to the larger stack once on the way down; deeper groups
    // stay on it. The level is raised before the hop, or the next group would match again. The
    // lambda captures by reference, so it has to finish before run_with_stack returns.
    if (nesting.groups == shallow_group_depth) {
        ++nesting.groups;
        support::run_with_stack(support::deep_stack_bytes,
                                [&] { draw_group_here(group, context, parent, alpha, nesting); });
        return;
    }
    ++nesting.groups;
    draw_group_here(group, context, parent, alpha, nesting);
}

void draw_group_here(const scene::GroupNode& group, cairo_t* context, const AffineTransform& parent,
                     float alpha, Nesting nesting) {
    // Children pass through the group's camera first and then its box, but the clip rectangle gets
    // the box transform alone: moving the camera shifts the contents behind a fixed frame.
    const AffineTransform node_transform = transform_node_box(group.node_box, parent);
    const AffineTransform child_transform =
        camera_transform(group.camera, group.node_box.width, group.node_box.height).concat(node_transform);
    // Alpha is handed to the children rather than applied to the finished group, so where two
    // children overlap in a half transparent group, the lower one shows through.
    const float child_alpha = alpha * static_cast<float>(group.alpha);
    if (group_clips(group))
        draw_clipped_group(group, context, node_transform, child_transform, child_alpha, nesting);
    else
        draw_list(group.children, context, child_transform, child_alpha, nesting);
}

void draw_rect(const scene::RectNode& rect, cairo_t* context, const AffineTransform& parent, float alpha) {
    const float w = static_cast<float>(rect.node_box.width);
    const float h = static_cast<float>(rect.node_box.height);
    const AffineTransform transform = transform_node_box(rect.node_box, parent);
    // A zero, negative or NaN radius fails this test and gives a plain rectangle.
    if (rect.radius > 0) {
        const std::vector<PathVerb> verbs = build_rounded_rect_verbs(w, h, static_cast<float>(rect.radius));
        if (const auto path = make_path(verbs))
            fill_and_stroke(*path, rect.style, context, transform, alpha);
        return;
    }
    // Zero sizes are let through on purpose of the stroke: the fill is left out later by
    // fill_is_visible, while the outline can still appear.
    if (!(w >= 0.0f && h >= 0.0f && std::isfinite(w) && std::isfinite(h)))
        return;
    const std::array<PathVerb, 5> verbs = build_rect_verbs(w, h);
    if (const auto path = make_path(verbs))
        fill_and_stroke(*path, rect.style, context, transform, alpha);
}

// The oval inscribed in (0, 0, w, h): four quarter-circle cubics clockwise from the right-hand point.
void draw_ellipse(const scene::EllipseNode& ellipse, cairo_t* context, const AffineTransform& parent,
                  float alpha) {
    const float w = static_cast<float>(ellipse.node_box.width);
    const float h = static_cast<float>(ellipse.node_box.height);
    if (!(w >= 0.0f && h >= 0.0f && std::isfinite(w) && std::isfinite(h)))
        return;
    const float rx = w / 2.0f;
    const float ry = h / 2.0f;
    // 0.5522848 is the usual control length for a quarter circle of radius 1. For a 200 × 100 box,
    // kx is about 55.2 and ky about 27.6, so the first curve runs from (200, 50) by way of (200,
    // 77.6) and (155.2, 100) to (100, 100).
    const float kx = rx * 0.5522848f;
    const float ky = ry * 0.5522848f;
    const std::array<PathVerb, 6> verbs = {
        glyph_cache::MoveTo{w, ry},
        glyph_cache::CubicTo{w, ry + ky, rx + kx, h, rx, h},
        glyph_cache::CubicTo{rx - kx, h, 0, ry + ky, 0, ry},
        glyph_cache::CubicTo{0, ry - ky, rx - kx, 0, rx, 0},
        glyph_cache::CubicTo{rx + kx, 0, w, ry - ky, w, ry},
        glyph_cache::Close{},
    };
    const auto path = make_path(verbs);
    if (!path)
        return;
    fill_and_stroke(*path, ellipse.style, context, transform_node_box(ellipse.node_box, parent), alpha);
}

// A path has no box: its coordinates are its parent's.
void draw_path(const scene::PathNode& node, cairo_t* context, const AffineTransform& parent, float alpha) {
    // The crop is applied while the verbs are built, so bounds, fill and stroke all see just the
    // part that remains.
    const std::vector<PathVerb> verbs =
        build_cropped_path_verbs(node.children, node.crop_start, node.crop_end);
    if (const auto path = make_path(verbs))
        fill_and_stroke(*path, node.style, context, parent, alpha);
}

void draw_node(const scene::Node& node, cairo_t* context, const AffineTransform& parent, float alpha,
               Nesting nesting) {
    // The branches are chosen at compile time for the node's type. The last one takes every kind
    // not named above it, so a new kind needs its own branch before it. Only groups receive the
    // nesting totals.
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, scene::GroupNode>)
                draw_group(kind, context, parent, alpha, nesting);
            else if constexpr (std::is_same_v<K, scene::RectNode>)
                draw_rect(kind, context, parent, alpha);
            else if constexpr (std::is_same_v<K, scene::EllipseNode>)
                draw_ellipse(kind, context, parent, alpha);
            else if constexpr (std::is_same_v<K, scene::PathNode>)
                draw_path(kind, context, parent, alpha);
            else if constexpr (std::is_same_v<K, scene::TextNode>)
                render_text_node(kind, context, transform_node_box(kind.node_box, parent), alpha);
            else
                render_image_node(kind, context, transform_node_box(kind.node_box, parent), alpha);
        },
        node.kind);
}

void draw_list(std::span<const scene::Node> nodes, cairo_t* context, const AffineTransform& transform,
               float alpha, Nesting nesting) {
    // Z order is settled within one list, so a child cannot rise above a sibling of its own group.
    // The stop test runs before each node: a drawing under way finishes, and the nodes after it
    // are passed over as the recursion unwinds.
    for_each_in_z_order(nodes, [&](const scene::Node& node) {
        // An interrupted program, or the owner of work it called off, discards the frame: the rest of it is
        // not worth drawing.
        if (!support::stop_requested())
            draw_node(node, context, transform, alpha, nesting);
    });
}

} // namespace

void RasterRenderer::render_children(std::span<const scene::Node> nodes, cairo_t* context,
                                     const AffineTransform& transform, float alpha) {
    // Depth and offscreen totals start at zero on every call. The matrix and line settings of the
    // last shape drawn may remain in the context afterwards, so a caller that relies on its own
    // must save them first.
    draw_list(nodes, context, transform, alpha, Nesting{});
}

} // namespace renderer_raster
