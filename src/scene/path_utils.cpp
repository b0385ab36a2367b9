/*
 * Converts scene path commands into drawing verbs, whole or cropped to a stretch of their length,
 * and builds, shifts and measures verb lists. Commands give cubic control points as offsets from
 * the curve's end points, whereas verbs hold absolute coordinates, so both conversions track the
 * pen as they go. Cropping first turns the commands into measured segments in double precision,
 * then cuts those that straddle the limits and narrows to float only on output. The remaining
 * functions work on verbs or plain sizes and need no commands.
 */
#include "scene/path_utils.hpp"
#include "support/overloaded.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace renderer_core::path_utils {

using namespace glyph_cache;

namespace {

using support::Overloaded;

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

Point lerp(Point a, Point b, double t) {
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// A line (p[0] to p[1]) or a cubic (p[0] to p[3] with control points p[1], p[2]), in absolute coordinates.
struct Segment {
    bool cubic = false;
    Point p[4];
    // The crop limits are distances along the sum of these lengths, so a segment's share of the
    // crop range follows from this value.
    double length = 0;
};

// Weighs the four points by the Bernstein polynomials, which sum to 1; at t = 0.5 the weights are
// 0.125, 0.375, 0.375 and 0.125.
Point cubic_point(const Point p[4], double t) {
    double mt = 1 - t;
    double w0 = mt * mt * mt;
    double w1 = 3 * t * mt * mt;
    double w2 = 3 * t * t * mt;
    double w3 = t * t * t;
    return {w0 * p[0].x + w1 * p[1].x + w2 * p[2].x + w3 * p[3].x,
            w0 * p[0].y + w1 * p[1].y + w2 * p[2].y + w3 * p[3].y};
}

// Sixteen chords: enough for cropping, which needs no more than the look of the cut.
double cubic_length(const Point p[4]) {
    double length = 0;
    Point previous = p[0];
    for (int i = 1; i <= 16; ++i) {
        Point next = cubic_point(p, i / 16.0);
        double dx = next.x - previous.x;
        double dy = next.y - previous.y;
        length += std::sqrt(dx * dx + dy * dy);
        previous = next;
    }
    return length;
}

// Moves produce no segment, so the gap between two subpaths adds no length. Without a leading move
// the pen starts at the origin.
std::vector<Segment> build_segments(std::span<const scene::PathCommand> commands) {
    std::vector<Segment> segments;
    segments.reserve(commands.size());
    Point current, start;
    auto line_to = [&](Point end) {
        Segment segment;
        segment.p[0] = current;
        segment.p[1] = end;
        segment.length = std::hypot(end.x - current.x, end.y - current.y);
        segments.push_back(segment);
        current = end;
    };
    for (const auto& command : commands) {
        std::visit(Overloaded{
                       [&](const scene::MoveCommand& move) {
                           current = start = {move.x, move.y};
                       },
                       [&](const scene::LineCommand& line) {
                           line_to({line.x, line.y});
                       },
                       [&](const scene::CubicCommand& cubic) {
                           Segment segment;
                           segment.cubic = true;
                           segment.p[0] = current;
                           // The first control point is an offset from the curve's start and the
                           // second from its end. From (10, 0) to (40, 0) with offsets (5, 0) and
                           // (-5, 0), the control points are (15, 0) and (35, 0).
                           segment.p[1] = {current.x + cubic.c1_x, current.y + cubic.c1_y};
                           segment.p[2] = {cubic.x + cubic.c2_x, cubic.y + cubic.c2_y};
                           segment.p[3] = {cubic.x, cubic.y};
                           segment.length = cubic_length(segment.p);
                           segments.push_back(segment);
                           current = segment.p[3];
                       },
                       [&](const scene::CloseCommand&) {
                           // The closing edge becomes an ordinary line so that cropping can cut
                           // it; a subpath already back at its start gets no zero-length segment.
                           if (current != start)
                               line_to(start);
                           current = start;
                       },
                   },
                   command);
    }
    return segments;
}

float f32(double value) {
    return static_cast<float>(value);
}

} // namespace

std::vector<PathVerb> build_path_verbs(std::span<const scene::PathCommand> commands) {
    std::vector<PathVerb> verbs;
    verbs.reserve(commands.size());
    float x = 0, y = 0, start_x = 0, start_y = 0;
    for (const auto& command : commands) {
        std::visit(Overloaded{
                       [&](const scene::MoveCommand& move) {
                           x = start_x = f32(move.x);
                           y = start_y = f32(move.y);
                           verbs.push_back(MoveTo{x, y});
                       },
                       [&](const scene::LineCommand& line) {
                           x = f32(line.x);
                           y = f32(line.y);
                           verbs.push_back(LineTo{x, y});
                       },
                       [&](const scene::CubicCommand& cubic) {
                           float end_x = f32(cubic.x);
                           float end_y = f32(cubic.y);
                           // Here x and y still hold the previous end point, which the first
                           // control offset needs; they may move on to the new end only after this
                           // verb is built.
                           verbs.push_back(CubicTo{x + f32(cubic.c1_x), y + f32(cubic.c1_y),
                                                   end_x + f32(cubic.c2_x), end_y + f32(cubic.c2_y), end_x,
                                                   end_y});
                           x = end_x;
                           y = end_y;
                       },
                       [&](const scene::CloseCommand&) {
                           // Closing returns the pen to the subpath's start, so a cubic that
                           // follows without a move measures its first control offset from there.
                           verbs.push_back(Close{});
                           x = start_x;
                           y = start_y;
                       },
                   },
                   command);
    }
    return verbs;
}

// The crop limits are fractions of the total length of all subpaths together, not of each one.
std::vector<PathVerb> build_cropped_path_verbs(std::span<const scene::PathCommand> commands,
                                               double crop_start, double crop_end) {
    // An uncropped path keeps its Close verbs; the cropping below emits closing edges as plain
    // lines instead.
    if (crop_start <= 0 && crop_end >= 1)
        return build_path_verbs(commands);
    std::vector<Segment> segments = build_segments(commands);
    double total = 0;
    for (const auto& segment : segments)
        total += segment.length;
    // With no length to divide, the crop fractions have no meaning and the path is returned whole.
    if (segments.empty() || total == 0)
        return build_path_verbs(commands);

    double s = crop_start * total;
    // A NaN limit leaves its end uncropped: the start falls back to 0 and the end to the full
    // length.
    s = std::isnan(s) ? 0 : std::max(s, 0.0);
    double e = crop_end * total;
    e = std::isnan(e) ? total : std::min(e, total);
    std::vector<PathVerb> verbs;
    // An empty or reversed range yields no verbs at all.
    if (s >= e)
        return verbs;

    Point pen;
    double acc = 0;
    for (const auto& segment : segments) {
        double start = acc;
        acc += segment.length;
        // A segment that ends exactly at the crop start is skipped too, which avoids a zero-length
        // piece there.
        if (acc <= s)
            continue;
        if (start >= e)
            break;
        double length = segment.length;
        // With lines of length 10 and 30 cropped from 0.5 to 0.75, s is 20 and e is 30. The first
        // line is skipped, and the second starts at 10, so t0 = 10 / 30 and t1 = 20 / 30. A cubic
        // uses the same ratios as curve parameters, which places its cuts approximately.
        double t0 = start < s && length > 0 ? std::clamp((s - start) / length, 0.0, 1.0) : 0.0;
        double t1 = length > 0 && acc > e ? std::clamp((e - start) / length, 0.0, 1.0) : 1.0;

        const Point* p = segment.p;
        Point first, end;
        Point u0, v0;
        if (!segment.cubic) {
            first = lerp(p[0], p[1], t0);
            end = lerp(p[0], p[1], t1);
        } else {
            // de Casteljau at t0, then the remaining curve at the matching parameter u.
            Point q0 = lerp(p[0], p[1], t0), q1 = lerp(p[1], p[2], t0), q2 = lerp(p[2], p[3], t0);
            Point r0 = lerp(q0, q1, t0), r1 = lerp(q1, q2, t0);
            first = lerp(r0, r1, t0);
            // The second split works on what is left after t0, so t1 must be rescaled: keeping
            // 0.25 to 0.75 gives u = 0.5 / 0.75, or two thirds. At t0 = 1 nothing is left and the
            // division would be by zero.
            double u = t0 < 1 ? (t1 - t0) / (1 - t0) : 1.0;
            u = std::clamp(u, 0.0, 1.0);
            u0 = lerp(first, r1, u);
            Point u1 = lerp(r1, q2, u), u2 = lerp(q2, p[3], u);
            v0 = lerp(u0, u1, u);
            Point v1 = lerp(u1, u2, u);
            end = lerp(v0, v1, u);
        }
        // A move is needed only where the piece does not continue from the last one, such as at
        // the first piece or a new subpath. Pieces that meet stay joined.
        if (verbs.empty() || pen != first)
            verbs.push_back(MoveTo{f32(first.x), f32(first.y)});
        if (segment.cubic)
            verbs.push_back(CubicTo{f32(u0.x), f32(u0.y), f32(v0.x), f32(v0.y), f32(end.x), f32(end.y)});
        else
            verbs.push_back(LineTo{f32(end.x), f32(end.y)});
        pen = end;
    }
    return verbs;
}

std::array<PathVerb, 5> build_rect_verbs(float width, float height) {
    return {MoveTo{0, 0}, LineTo{width, 0}, LineTo{width, height}, LineTo{0, height}, Close{}};
}

std::vector<PathVerb> build_rounded_rect_verbs(float width, float height, float radius) {
    // A NaN or negative radius becomes 0, and the cap at half the shorter side keeps neighbouring
    // corners from overlapping: a 100 by 40 box with radius 30 gets 20.
    float r = std::fmin(std::fmax(radius, 0.0f), std::fmin(width, height) * 0.5f);
    if (!(r > 0)) {
        return {MoveTo{0, 0}, LineTo{width, 0}, LineTo{width, height}, LineTo{0, height}, Close{}};
    }
    // Control distance of a quarter circle drawn as one cubic.
    float k = r * 0.5522848f;
    // The straight edges end at these inner coordinates. For 100 by 40 with r = 20 they are 80 and
    // 20, and the first corner runs from (80, 0) to (100, 20).
    float right = width - r;
    float bottom = height - r;
    return {
        MoveTo{r, 0},
        LineTo{right, 0},
        CubicTo{right + k, 0, width, r - k, width, r},
        LineTo{width, bottom},
        CubicTo{width, bottom + k, right + k, height, right, height},
        LineTo{r, height},
        CubicTo{r - k, height, 0, bottom + k, 0, bottom},
        LineTo{0, r},
        CubicTo{0, r - k, r - k, 0, r, 0},
        Close{},
    };
}

// Verb coordinates are absolute, so control points must shift along with end points or the curves
// would change shape. Order and count stay the same.
std::vector<PathVerb> offset_verbs(std::span<const PathVerb> verbs, float dx, float dy) {
    std::vector<PathVerb> moved;
    moved.reserve(verbs.size());
    for (const auto& verb : verbs) {
        moved.push_back(std::visit(Overloaded{
                                       [&](const MoveTo& v) -> PathVerb {
                                           return MoveTo{v.x + dx, v.y + dy};
                                       },
                                       [&](const LineTo& v) -> PathVerb {
                                           return LineTo{v.x + dx, v.y + dy};
                                       },
                                       [&](const QuadTo& v) -> PathVerb {
                                           return QuadTo{v.x1 + dx, v.y1 + dy, v.x + dx, v.y + dy};
                                       },
                                       [&](const CubicTo& v) -> PathVerb {
                                           return CubicTo{v.x1 + dx, v.y1 + dy, v.x2 + dx,
                                                          v.y2 + dy, v.x + dx,  v.y + dy};
                                       },
                                       [&](const Close& v) -> PathVerb { return v; },
                                   },
                                   verb));
    }
    return moved;
}

// Control points count as well, so the box encloses each curve but may be larger. A cubic from (0,
// 0) to (10, 0) with controls (0, 10) and (10, 10) gets height 10 although it only reaches 7.5.
std::optional<Bounds> verbs_bounds(std::span<const PathVerb> verbs) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // The box starts inside out, so the first point added sets both its minimum and its maximum.
    float min_x = inf, min_y = inf, max_x = -inf, max_y = -inf;
    // fmin and fmax skip a NaN operand.
    auto add = [&](float x, float y) {
        min_x = std::fmin(min_x, x);
        min_y = std::fmin(min_y, y);
        max_x = std::fmax(max_x, x);
        max_y = std::fmax(max_y, y);
    };
    for (const auto& verb : verbs) {
        std::visit(Overloaded{
                       [&](const MoveTo& v) { add(v.x, v.y); },
                       [&](const LineTo& v) { add(v.x, v.y); },
                       [&](const QuadTo& v) {
                           add(v.x1, v.y1);
                           add(v.x, v.y);
                       },
                       [&](const CubicTo& v) {
                           add(v.x1, v.y1);
                           add(v.x2, v.y2);
                           add(v.x, v.y);
                       },
                       [](const Close&) {},
                   },
                   verb);
    }
    // The minimum stays infinite when no point was added, as for an empty list or one holding only
    // Close.
    if (!std::isfinite(min_x))
        return std::nullopt;
    return Bounds{min_x, min_y, max_x - min_x, max_y - min_y};
}

} // namespace renderer_core::path_utils
