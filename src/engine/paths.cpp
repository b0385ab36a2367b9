/*
 * Turns the command children of a path node into absolute line and cubic segments, then measures
 * their total length or finds the point at a fraction of it. Both public measurements go through
 * one remembered record per path, built by evaluating the commands and feeding them in order to
 * SegmentBuilder, which carries the current point from one to the next. Work is charged to the
 * context with spend before it is done, and the first failure ends the call.
 */
#include "engine/paths.hpp"

#include <algorithm>
#include <cmath>

#include "engine/eval.hpp"
#include "engine/eval_expr.hpp"
#include "engine/eval_node.hpp"
#include "engine/layout_scope.hpp"

namespace engine::paths {

namespace {

double distance(Point a, Point b) {
    double dx = b.x - a.x;
    double dy = b.y - a.y;
    return std::sqrt(dx * dx + dy * dy);
}

Point offset(Point p, Point d) {
    return {p.x + d.x, p.y + d.y};
}

} // namespace

double Seg::arc_length() const {
    if (const auto* line = std::get_if<Line>(&value))
        return distance(line->start, line->end);
    const auto& cubic = std::get<Cubic>(value);
    // measuring_steps charges 64 steps for a cubic to match this count, so the two must change
    // together. Chords cut corners, so apart from rounding the sum does not exceed the true
    // length.
    constexpr int chords = 64;
    double sum = 0;
    Point prev = cubic_bezier_point(cubic.start, cubic.c1, cubic.c2, cubic.end, 0.0);
    for (int i = 1; i <= chords; ++i) {
        Point p = cubic_bezier_point(cubic.start, cubic.c1, cubic.c2, cubic.end, double(i) / chords);
        sum += distance(prev, p);
        prev = p;
    }
    return sum;
}

Point cubic_bezier_point(Point p0, Point p1, Point p2, Point p3, double u) {
    // The four weights add up to 1: u = 0.5 gives 0.125, 0.375, 0.375 and 0.125. At u = 0 only p0
    // keeps a weight, and at u = 1 only p3.
    double v = 1 - u;
    double w0 = v * v * v;
    double w1 = 3 * u * v * v;
    double w2 = 3 * u * u * v;
    double w3 = u * u * u;
    return {w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y};
}

// Has to run before the command changes current_, since the path begins where its first drawn
// segment starts, not where it ends.
void SegmentBuilder::mark_first() {
    if (!has_first_) {
        out_.first = current_;
        has_first_ = true;
    }
}

// A move adds no segment, so gaps between subpaths have no length. Move (10, 0), line (10, 5),
// move (50, 0), line (50, 5) measures 10, with first (10, 0) and last (50, 5).
void SegmentBuilder::move(Point p) {
    if (!has_first_) {
        out_.first = p;
        has_first_ = true;
    }
    subpath_start_ = p;
    current_ = p;
}

void SegmentBuilder::line(Point p) {
    mark_first();
    out_.segs.push_back({Seg::Line{current_, p}});
    current_ = p;
}

void SegmentBuilder::cubic(Point p, Point c1, Point c2) {
    mark_first();
    // Both offsets become absolute here, while current_ is still the segment's start. From (10, 0)
    // to p = (20, 0), c1 = (5, 0) gives (15, 0) and c2 = (-5, 0) also gives (15, 0).
    out_.segs.push_back({Seg::Cubic{current_, offset(current_, c1), offset(p, c2), p}});
    current_ = p;
}

void SegmentBuilder::close() {
    // The subpath start stays (0, 0) until a move, and a close leaves it and the first point alone, so a
    // later close returns to the same place.
    if (current_ != subpath_start_)
        out_.segs.push_back({Seg::Line{current_, subpath_start_}});
    current_ = subpath_start_;
}

// Callable only on an expiring builder, because the segments are moved out and leave it spent. The
// last point is filled in here and nowhere earlier.
Segments SegmentBuilder::finish() && {
    out_.last = current_;
    return std::move(out_);
}

double total_length(const std::vector<Seg>& segs) {
    // Adding to -0.0 returns the other operand unchanged, signed zero included, which +0.0 would
    // not do.
    double total = -0.0;
    for (const auto& seg : segs)
        total += seg.arc_length();
    return total;
}

Point point_at_fraction(const Segments& path, double t) {
    if (path.segs.empty() || t <= 0)
        return path.first;
    // This is the current point after the last command, so after a trailing move it is not the end
    // of the last segment.
    if (t >= 1)
        return path.last;

    std::vector<double> lengths;
    lengths.reserve(path.segs.size());
    double total = -0.0;
    for (const auto& seg : path.segs) {
        lengths.push_back(seg.arc_length());
        total += lengths.back();
    }
    if (total == 0)
        return path.first;

    // With lengths 3, 5, 2 and t = 0.5 the target is 5. The first segment reaches 3, the second 8,
    // so index is 1, seg_start is 3 and local is (5 - 3) / 5 = 0.4.
    double target = t * total;
    std::size_t index = path.segs.size() - 1;
    double seg_start = -0.0;
    double acc = -0.0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        seg_start = acc;
        acc += lengths[i];
        if (acc >= target) {
            index = i;
            break;
        }
    }
    // Without a segment reaching the target (a NaN t), the loop ran through: seg_start is the last
    // segment's start, which `index` already names.
    double length = lengths[index];
    // The test keeps a zero-length segment from dividing by zero, and the clamp absorbs rounding
    // at either end.
    double local = length > 0 ? std::clamp((target - seg_start) / length, 0.0, 1.0) : 0.0;

    if (const auto* line = std::get_if<Seg::Line>(&path.segs[index].value))
        return {line->start.x + local * (line->end.x - line->start.x),
                line->start.y + local * (line->end.y - line->start.y)};
    const auto& cubic = std::get<Seg::Cubic>(path.segs[index].value);
    return cubic_bezier_point(cubic.start, cubic.c1, cubic.c2, cubic.end, local);
}

support::Result<Segments> build_segments(const eval::EvalCtx& ctx, NodeId id) {
    const nodes::Node* node = PW_TRY(ctx.node(id));
    const auto* path = node->kind.get_if<nodes::NodeKind::Path>();
    if (!path)
        return support::fail("expected path node, got {}", node->kind);

    PW_CHECK(ctx.spend(path->children.size()));
    SegmentBuilder builder;
    // Commands are never filtered by visibility: every listed command is part of the path at every frame.
    for (NodeId child_id : path->children) {
        const nodes::Node* child = PW_TRY(ctx.node(child_id));
        const auto& kind = child->kind;
        if (const auto* move = kind.get_if<nodes::NodeKind::Move>()) {
            auto [x, y] = PW_TRY(nodes::eval(move->position, *child, ctx));
            builder.move({x, y});
        } else if (const auto* line = kind.get_if<nodes::NodeKind::Line>()) {
            auto [x, y] = PW_TRY(nodes::eval(line->position, *child, ctx));
            builder.line({x, y});
        } else if (const auto* cubic = kind.get_if<nodes::NodeKind::Cubic>()) {
            auto [x, y] = PW_TRY(nodes::eval(cubic->position, *child, ctx));
            // A missing offset counts as 0.0, which puts the control point on its end point; with
            // all four missing the curve runs along the straight line.
            double c1_x = PW_TRY(nodes::eval_or(cubic->c1_x, ctx, 0.0));
            double c1_y = PW_TRY(nodes::eval_or(cubic->c1_y, ctx, 0.0));
            double c2_x = PW_TRY(nodes::eval_or(cubic->c2_x, ctx, 0.0));
            double c2_y = PW_TRY(nodes::eval_or(cubic->c2_y, ctx, 0.0));
            builder.cubic({x, y}, {c1_x, c1_y}, {c2_x, c2_y});
        } else if (kind.holds<nodes::NodeKind::Close>()) {
            builder.close();
        } else {
            return support::fail("unexpected node kind in path children: {}", child_id);
        }
    }
    return std::move(builder).finish();
}

namespace {

// A path's segments and their total length, remembered for the frame.
struct MeasuredPath {
    Segments path;
    double total = 0;
};

// The work of measuring segments, in steps: one a line, one a chord of a cubic.
std::uint64_t measuring_steps(const std::vector<Seg>& segs) {
    std::uint64_t steps = 0;
    for (const Seg& seg : segs)
        steps += std::holds_alternative<Seg::Cubic>(seg.value) ? 64 : 1;
    return steps;
}

support::Result<MeasuredPath> measure(const eval::EvalCtx& ctx, NodeId id) {
    Segments path = PW_TRY(build_segments(ctx, id));
    // The cost is known only once the segments exist, so it is charged between building and
    // measuring. The total is then taken before path is moved into the result.
    PW_CHECK(ctx.spend(measuring_steps(path.segs)));
    const double total = total_length(path.segs);
    return MeasuredPath{std::move(path), total};
}

// path_length and point_in_path share this record, and the pointer to const keeps either from
// altering it.
support::Result<std::shared_ptr<const MeasuredPath>> measured_path(const eval::EvalCtx& ctx, NodeId id) {
    const nodes::Node* node = PW_TRY(ctx.node(id));
    const int step = static_cast<int>(layout::AutoOp::Segments);
    return layout::remembered_record<MeasuredPath>(*node, ctx, step, [&] { return measure(ctx, id); });
}

} // namespace

support::Result<double> path_length(const eval::EvalCtx& ctx, NodeId node) {
    return PW_TRY(measured_path(ctx, node))->total;
}

support::Result<std::pair<double, double>> point_in_path(const eval::EvalCtx& ctx, NodeId node, double t) {
    const auto measured = PW_TRY(measured_path(ctx, node));
    // point_at_fraction needs the separate lengths, which the record does not hold, so it measures
    // the segments again. That work is charged on each call, whatever t is, on top of the charge
    // in measure.
    PW_CHECK(ctx.spend(measuring_steps(measured->path.segs)));
    Point p = point_at_fraction(measured->path, t);
    return std::pair{p.x, p.y};
}

} // namespace engine::paths
