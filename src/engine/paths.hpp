#pragma once
// Path measurement, the geometry behind the number operations "path_len", "path_x" and "path_y". Everything
// here is 64-bit. A path's segments are remembered for the frame (EvalCtx::recalled_record).

#include <utility>
#include <variant>
#include <vector>

#include "engine/animdef.hpp"
#include "engine/basictypes.hpp"
#include "support/error.hpp"

namespace engine::eval {
class EvalCtx;
}

namespace engine::paths {

using basictypes::NodeId;

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// One measured segment, control points absolute.
struct Seg {
    struct Line {
        Point start;
        Point end;
    };
    struct Cubic {
        Point start;
        Point c1;
        Point c2;
        Point end;
    };
    std::variant<Line, Cubic> value;

    // A line's straight length; a cubic's as the sum of 64 chords at equal parameter steps.
    double arc_length() const;
};

struct Segments {
    std::vector<Seg> segs;
    // The first move's point, or the current point at the first line or cubic that precedes any move;
    // (0, 0) without either.
    Point first;
    // The current point after the last command.
    Point last;
};

// Turns path commands into segments, one command at a time, in the order the path lists them. The
// current point and the subpath start begin at (0, 0).
class SegmentBuilder {
public:
    void move(Point p);
    void line(Point p);
    // `c1` is relative to the segment's start (the current point), `c2` to its end `p`.
    void cubic(Point p, Point c1, Point c2);
    // Back to the subpath start with a line, unless already there; a close before any move returns to
    // (0, 0).
    void close();

    Segments finish() &&;

private:
    void mark_first();

    Segments out_;
    Point current_;
    Point subpath_start_;
    bool has_first_ = false;
};

// (1−u)³·p0 + 3·u·(1−u)²·p1 + 3·u²·(1−u)·p2 + u³·p3.
Point cubic_bezier_point(Point p0, Point p1, Point p2, Point p3, double u);

// The sum of the segments' lengths in order; -0.0 for none.
double total_length(const std::vector<Seg>& segs);

// The point at fraction t of the path's length: the first point for t ≤ 0, for an empty or zero-length
// path; the last point for t ≥ 1. Inside a cubic the fraction left over becomes the Bézier parameter, so
// points along one cubic are not spaced evenly by length.
Point point_at_fraction(const Segments& path, double t);

// The segments of a path node's commands, all of them whatever the frame, their points evaluated at the
// context's frame. Fails with "node {} not found", "expected path node, got {}" (the node's kind data),
// "unexpected node kind in path children: {}" (the child's id) or the first evaluation error.
// The number operations reach it through path_length and point_in_path.
support::Result<Segments> build_segments(const eval::EvalCtx& ctx, NodeId id);

// The length of a path node's segments, and the point at a fraction of it, both remembered for the frame.
support::Result<double> path_length(const eval::EvalCtx& ctx, NodeId node);
support::Result<std::pair<double, double>> point_in_path(const eval::EvalCtx& ctx, NodeId node, double t);

} // namespace engine::paths
