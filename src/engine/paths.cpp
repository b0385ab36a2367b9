#include "engine/paths.hpp"

#include <algorithm>
#include <cmath>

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
    double v = 1 - u;
    double w0 = v * v * v;
    double w1 = 3 * u * v * v;
    double w2 = 3 * u * u * v;
    double w3 = u * u * u;
    return {w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y};
}

void SegmentBuilder::mark_first() {
    if (!has_first_) {
        out_.first = current_;
        has_first_ = true;
    }
}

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

Segments SegmentBuilder::finish() && {
    out_.last = current_;
    return std::move(out_);
}

double total_length(const std::vector<Seg>& segs) {
    double total = -0.0;
    for (const auto& seg : segs)
        total += seg.arc_length();
    return total;
}

Point point_at_fraction(const Segments& path, double t) {
    if (path.segs.empty() || t <= 0)
        return path.first;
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
    double local = length > 0 ? std::clamp((target - seg_start) / length, 0.0, 1.0) : 0.0;

    if (const auto* line = std::get_if<Seg::Line>(&path.segs[index].value))
        return {line->start.x + local * (line->end.x - line->start.x),
                line->start.y + local * (line->end.y - line->start.y)};
    const auto& cubic = std::get<Seg::Cubic>(path.segs[index].value);
    return cubic_bezier_point(cubic.start, cubic.c1, cubic.c2, cubic.end, local);
}

} // namespace engine::paths

namespace engine::eval {

using paths::Point;

Point to_parent_space(const OwnTransform& t, Point p) {
    double dx = p.x - t.pivot_x;
    double dy = p.y - t.pivot_y;
    return {t.x + t.pivot_x + t.cos * t.scale_x * dx - t.sin * t.scale_y * dy,
            t.y + t.pivot_y + t.sin * t.scale_x * dx + t.cos * t.scale_y * dy};
}

Point to_local_space(const OwnTransform& t, Point p) {
    double ex = p.x - t.x - t.pivot_x;
    double ey = p.y - t.y - t.pivot_y;
    return {t.pivot_x + (t.cos * ex + t.sin * ey) / t.scale_x,
            t.pivot_y + (t.cos * ey - t.sin * ex) / t.scale_y};
}

support::Result<std::vector<basictypes::NodeId>> ancestor_chain(const animdef::NodeTable& table,
                                                                basictypes::NodeId id) {
    std::vector<basictypes::NodeId> chain;
    if (id.is_scene_root())
        return chain;
    std::optional<basictypes::NodeId> current = id;
    // Without a loop the walk meets each node at most once, so more lookups than nodes mean a loop.
    for (std::size_t visited = 0; current; ++visited) {
        const nodes::Node* node = table.find(*current);
        if (!node)
            break;
        if (visited == table.size())
            return support::fail("parent links above node {} form a loop", id);
        const auto& kind = node->kind.value;
        if (std::holds_alternative<nodes::NodeKind::Group>(kind) ||
            std::holds_alternative<nodes::NodeKind::Image>(kind) ||
            std::holds_alternative<nodes::NodeKind::Layer>(kind))
            chain.push_back(*current);
        current = node->parent;
    }
    return chain;
}

} // namespace engine::eval
