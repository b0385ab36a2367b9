/*
 * Checks matrices, dashes, paths, pixmaps and gradient patterns before they are used for drawing
 * with Cairo. Paths go through walk_verbs, one traversal with two sinks: accept_path runs it into
 * BoundsSink to refuse non-finite points and measure the rest, and set_path later runs the same
 * verbs and map into CairoSink, so what was measured is what is drawn. The verbs are only borrowed
 * in between and must stay unchanged. Surfaces and patterns are built in owned handles and their
 * status is tested before they are returned or set on a context.
 */
#include "renderer_core/cairo_paint.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include "images/image_decode.hpp"
#include "images/surface_limits.hpp"

namespace renderer_core::cairo_paint {

bool set_matrix(cairo_t* context, const cairo_matrix_t& matrix) {
    // Cairo checks only the determinant; a non-finite translation would pass and turn every coordinate
    // into garbage, so all six entries are checked as well.
    const double entries[] = {matrix.xx, matrix.yx, matrix.xy, matrix.yy, matrix.x0, matrix.y0};
    if (!std::ranges::all_of(entries, [](double v) { return std::isfinite(v); }))
        return false;
    // Finite entries can still overflow here: a scale of 1e200 on both axes gives an infinite
    // determinant.
    const double determinant = matrix.xx * matrix.yy - matrix.yx * matrix.xy;
    if (!std::isfinite(determinant) || determinant == 0.0)
        return false;
    cairo_set_matrix(context, &matrix);
    return true;
}

// Cairo takes the entries column by column, so x becomes a·x + c·y + e and y becomes b·x + d·y +
// f.
cairo_matrix_t to_cairo_matrix(const AffineTransform& t) {
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, t.a, t.b, t.c, t.d, t.e, t.f);
    return matrix;
}

bool set_transform(cairo_t* context, const AffineTransform& transform) {
    return set_matrix(context, to_cairo_matrix(transform));
}

namespace {

struct Point {
    float x;
    float y;
};

// Walks a verb list the way the path is drawn: every point mapped, and a drawing verb without a current
// point (at the start, or after a close) preceded by a move to the last subpath start, (0, 0) at first.
// The sink receives move(p), line(p), quad(c, p), cubic(c1, c2, p) and close().
template <class Sink>
void walk_verbs(std::span<const PathVerb> verbs, const AffineTransform* map, Sink& sink) {
    const auto point = [map](float x, float y) -> Point {
        if (!map)
            return {x, y};
        const auto p = map->map_point(x, y);
        return {p.x, p.y};
    };
    // Kept in mapped coordinates, so ensure_current passes it on without mapping it again.
    Point subpath_start{0, 0};
    bool has_current = false;
    // MoveTo(1,1), LineTo(5,1), Close, LineTo(5,5) reaches the sink as move(1,1), line(5,1),
    // close, move(1,1), line(5,5).
    const auto ensure_current = [&] {
        if (!has_current) {
            sink.move(subpath_start);
            has_current = true;
        }
    };
    for (const PathVerb& verb : verbs) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, glyph_cache::MoveTo>) {
                    subpath_start = point(v.x, v.y);
                    sink.move(subpath_start);
                    has_current = true;
                } else if constexpr (std::is_same_v<V, glyph_cache::LineTo>) {
                    ensure_current();
                    sink.line(point(v.x, v.y));
                } else if constexpr (std::is_same_v<V, glyph_cache::QuadTo>) {
                    ensure_current();
                    sink.quad(point(v.x1, v.y1), point(v.x, v.y));
                } else if constexpr (std::is_same_v<V, glyph_cache::CubicTo>) {
                    ensure_current();
                    sink.cubic(point(v.x1, v.y1), point(v.x2, v.y2), point(v.x, v.y));
                } else {
                    // A close with no open subpath, such as a second one in a row, sends nothing
                    // to the sink.
                    if (has_current)
                        sink.close();
                    has_current = false;
                }
            },
            verb);
    }
}

// Boxes all points, control points included. A Bézier curve stays within the hull of its points,
// so the box contains the curve but may be larger. It starts inverted, with min above max, and
// stays so when no point arrives.
struct BoundsSink {
    float min_x = std::numeric_limits<float>::infinity();
    float min_y = std::numeric_limits<float>::infinity();
    float max_x = -std::numeric_limits<float>::infinity();
    float max_y = -std::numeric_limits<float>::infinity();
    bool finite = true;

    void add(Point p) {
        // Needs its own flag: std::min and std::max keep the old value when the new one is NaN, so
        // the box alone would not show it.
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            finite = false;
        min_x = std::min(min_x, p.x);
        min_y = std::min(min_y, p.y);
        max_x = std::max(max_x, p.x);
        max_y = std::max(max_y, p.y);
    }
    void move(Point p) { add(p); }
    void line(Point p) { add(p); }
    void quad(Point c, Point p) { add(c), add(p); }
    void cubic(Point c1, Point c2, Point p) { add(c1), add(c2), add(p); }
    void close() {}
};

// Tracks the current point itself because quad needs the segment's start to compute the cubic.
struct CairoSink {
    cairo_t* context;
    Point current{0, 0};

    void move(Point p) {
        cairo_move_to(context, p.x, p.y);
        current = p;
    }
    void line(Point p) {
        cairo_line_to(context, p.x, p.y);
        current = p;
    }
    // Cairo has no quadratic segment; the cubic with control points two thirds of the way to the
    // quadratic's control point is the same curve.
    void quad(Point c, Point p) {
        // From (0,0) to (6,0) with control point (3,3), the cubic's control points are (2,2) and
        // (4,2).
        const double c1x = current.x + 2.0 / 3.0 * (double{c.x} - current.x);
        const double c1y = current.y + 2.0 / 3.0 * (double{c.y} - current.y);
        const double c2x = p.x + 2.0 / 3.0 * (double{c.x} - p.x);
        const double c2y = p.y + 2.0 / 3.0 * (double{c.y} - p.y);
        cairo_curve_to(context, c1x, c1y, c2x, c2y, p.x, p.y);
        current = p;
    }
    void cubic(Point c1, Point c2, Point p) {
        cairo_curve_to(context, c1.x, c1.y, c2.x, c2.y, p.x, p.y);
        current = p;
    }
    // `current` may be left stale here, since walk_verbs sends a move before the next drawing
    // verb.
    void close() { cairo_close_path(context); }
};

std::optional<VerbPath> accept_path(std::span<const PathVerb> verbs, const AffineTransform* map) {
    if (verbs.size() < 2)
        return std::nullopt;
    BoundsSink bounds;
    walk_verbs(verbs, map, bounds);
    // The negated comparison also catches a list that produced no points, such as two Close verbs,
    // where min is still infinity and max minus infinity.
    if (!bounds.finite || !(bounds.min_x <= bounds.max_x))
        return std::nullopt;
    VerbPath path{
        verbs, std::nullopt,
        Bounds{bounds.min_x, bounds.min_y, bounds.max_x - bounds.min_x, bounds.max_y - bounds.min_y}};
    // The map is copied into the path, so unlike the verbs it need not outlive this call.
    if (map)
        path.map = *map;
    return path;
}

} // namespace

// The sum is tested too because two finite lengths can overflow it: 3e38 + 3e38 is infinite in a
// float. One zero length is accepted, two are not.
bool dash_is_valid(float on, float off, float offset) {
    const float period = on + off;
    return std::isfinite(on) && std::isfinite(off) && std::isfinite(offset) && on >= 0.0f && off >= 0.0f &&
           std::isfinite(period) && period > 0.0f;
}

std::optional<VerbPath> make_path(std::span<const PathVerb> verbs) {
    return accept_path(verbs, nullptr);
}

std::optional<VerbPath> make_mapped_path(std::span<const PathVerb> verbs, const AffineTransform& map) {
    return accept_path(verbs, &map);
}

void set_path(cairo_t* context, const VerbPath& path) {
    cairo_new_path(context);
    CairoSink sink{context};
    walk_verbs(path.verbs, path.map ? &*path.map : nullptr, sink);
}

CairoSurfacePtr image_surface(const image_cache::RawPixmap& pixmap) {
    using surface_limits::max_side;
    if (pixmap.width == 0 || pixmap.height == 0 || pixmap.width > max_side || pixmap.height > max_side ||
        pixmap.pixels.size() != std::size_t{pixmap.width} * pixmap.height * 4)
        return nullptr;
    CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pixmap.width),
                                                       static_cast<int>(pixmap.height)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    // Cairo requires a flush before its pixels are written directly and mark_dirty afterwards, or
    // it may go on using stale contents.
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
    for (std::uint32_t y = 0; y < pixmap.height; ++y) {
        // Source rows are packed at width × 4 bytes, so row 2 of a pixmap 10 wide starts at byte
        // 80; destination rows follow Cairo's stride, which is Cairo's to choose.
        image_cache::rgba_to_device_words(pixmap.pixels.data() + std::size_t{y} * pixmap.width * 4,
                                          reinterpret_cast<std::uint32_t*>(data + y * stride), pixmap.width);
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

bool set_linear_source(cairo_t* context, const scene_geometry::GradientLine& line,
                       std::span<const gradient_stops::PatternStop> stops, double position_step) {
    CairoPatternPtr pattern(cairo_pattern_create_linear(line.start_x, line.start_y, line.end_x, line.end_y));
    for (const gradient_stops::PatternStop& stop : gradient_stops::reduce_pattern_stops(stops, position_step))
        cairo_pattern_add_color_stop_rgba(pattern.get(), stop.offset, stop.r, stop.g, stop.b, stop.a);
    cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
    // Cairo reports a failed creation or stop through the pattern's status rather than a null
    // pointer, so one test here covers all the calls above.
    if (cairo_pattern_status(pattern.get()) != CAIRO_STATUS_SUCCESS)
        return false;
    // The context takes its own reference, so the handle may release the pattern on return.
    cairo_set_source(context, pattern.get());
    return true;
}

} // namespace renderer_core::cairo_paint
