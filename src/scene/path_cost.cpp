/*
 * Estimates the work in drawing a path and decides from it how the path may be drawn. plan_path
 * has estimate_path_cost feed the verbs in order to an Estimator, which keeps the pen in path
 * units and measures in device space. The totals then meet the limits in turn: segments, row
 * crossings, dashes. Exceeding either of the first two refuses the path and ends the checks, while
 * too many dashes only turns the stroke solid.
 */
#include "scene/path_cost.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "support/log.hpp"
#include "support/overloaded.hpp"

namespace renderer_core::path_cost {

namespace {

constexpr std::string_view log_target = "renderer_core::path_cost";

// Cairo's default flattening tolerance, in device pixels.
constexpr double tolerance = 0.1;

struct Point {
    double x = 0;
    double y = 0;
};

double distance(Point a, Point b) {
    return std::hypot(b.x - a.x, b.y - a.y);
}

// Line segments that a curve of `degree` with these second differences (in device pixels) flattens into
// within the tolerance (Wang's bound).
double flattened_segments(int degree, double second_difference) {
    // A quadratic with a second difference of 40 pixels gives sqrt(2 × 1 / 8 × 40 / 0.1) = 10
    // pieces.
    const double pieces = std::sqrt(degree * (degree - 1) / 8.0 * second_difference / tolerance);
    // A straight curve still counts as one segment. A non-finite result becomes one more than the
    // limit, so a single such curve is enough for plan_path to refuse the path.
    return std::isfinite(pieces) ? std::max(1.0, std::ceil(pieces)) : max_path_segments + 1;
}

class Estimator {
public:
    Estimator(const AffineTransform& to_device, std::optional<Rows> rows, double spread)
        : to_device_(to_device), rows_(rows), spread_(spread) {}

    void move(Point p) { current_ = start_ = p; }
    void line(Point p) {
        const Point a = device(current_), b = device(p);
        add(1, std::min(a.y, b.y), std::max(a.y, b.y));
        cost_.length += distance(a, b);
        current_ = p;
    }
    void quad(Point c, Point p) {
        const Point a = device(current_), dc = device(c), b = device(p);
        // The second difference measures how far the curve bends from a straight line. The control
        // points enclose the curve, so their lowest and highest rows bound the rows it can touch.
        add(flattened_segments(2, distance({0, 0}, {a.x - 2 * dc.x + b.x, a.y - 2 * dc.y + b.y})),
            std::min({a.y, dc.y, b.y}), std::max({a.y, dc.y, b.y}));
        cost_.length += distance(a, dc) + distance(dc, b);
        current_ = p;
    }
    void cubic(Point c1, Point c2, Point p) {
        const Point a = device(current_), d1 = device(c1), d2 = device(c2), b = device(p);
        // A cubic has two second differences; the larger one governs how finely it must be split.
        const double second = std::max(distance({0, 0}, {a.x - 2 * d1.x + d2.x, a.y - 2 * d1.y + d2.y}),
                                       distance({0, 0}, {d1.x - 2 * d2.x + b.x, d1.y - 2 * d2.y + b.y}));
        add(flattened_segments(3, second), std::min({a.y, d1.y, d2.y, b.y}),
            std::max({a.y, d1.y, d2.y, b.y}));
        cost_.length += distance(a, d1) + distance(d1, d2) + distance(d2, b);
        current_ = p;
    }
    // Closing costs a line back to the start of the subpath, counted as one segment even when the
    // pen is already there.
    void close() {
        line(start_);
        current_ = start_;
    }

    const PathCost& cost() const { return cost_; }

private:
    Point device(Point p) const {
        const auto& t = to_device_;
        return {double{t.a} * p.x + double{t.c} * p.y + t.e, double{t.b} * p.x + double{t.d} * p.y + t.f};
    }

    // `pieces` segments spanning device rows low..high.
    void add(double pieces, double low, double high) {
        cost_.segments += pieces;
        if (!rows_)
            return;
        // Widens the span by the stroke's reach, then cuts it to the target's rows. A line over
        // rows 10 to 30 with spread 2 on rows 0 to 20 spans 8 to 20, so it adds 12 rows plus 1 for
        // its single piece.
        const double top = std::max(low - spread_, rows_->top);
        const double bottom = std::min(high + spread_, rows_->bottom);
        const double crossed = bottom > top ? bottom - top : 0.0;
        // A non-finite span crosses every row.
        cost_.row_crossings += pieces + (std::isfinite(crossed) ? crossed : rows_->bottom - rows_->top);
    }

    AffineTransform to_device_;
    std::optional<Rows> rows_;
    double spread_;
    Point current_, start_;
    PathCost cost_;
};

} // namespace

PathCost estimate_path_cost(std::span<const PathVerb> verbs, const AffineTransform& to_device,
                            std::optional<Rows> rows, double spread) {
    // A negative, infinite or NaN spread counts as 0, so it can neither shrink a span nor make it
    // non-finite.
    Estimator estimator(to_device, rows, std::isfinite(spread) ? std::max(spread, 0.0) : 0.0);
    for (const PathVerb& verb : verbs) {
        std::visit(support::Overloaded{
                       [&](const glyph_cache::MoveTo& v) {
                           estimator.move({v.x, v.y});
                       },
                       [&](const glyph_cache::LineTo& v) {
                           estimator.line({v.x, v.y});
                       },
                       [&](const glyph_cache::QuadTo& v) {
                           estimator.quad({v.x1, v.y1}, {v.x, v.y});
                       },
                       [&](const glyph_cache::CubicTo& v) {
                           estimator.cubic({v.x1, v.y1}, {v.x2, v.y2}, {v.x, v.y});
                       },
                       [&](const glyph_cache::Close&) { estimator.close(); },
                   },
                   verb);
    }
    return estimator.cost();
}

double dash_count(double length, double on, double off) {
    const double period = on + off;
    // The negated test also catches a NaN period. The 0 returned here stays under any dash limit.
    if (!(period > 0) || !std::isfinite(length))
        return 0;
    // A started period counts as a whole one: length 105 with 6 on and 4 off gives 11.
    return std::ceil(length / period);
}

DrawPlan plan_path(std::span<const PathVerb> verbs, const AffineTransform& to_device,
                   std::optional<Rows> rows, const PathUse& use) {
    DrawPlan plan;
    if (!use.fills && !use.strokes)
        return plan;
    const PathCost cost = estimate_path_cost(verbs, to_device, rows, use.strokes ? use.stroke_spread : 0);
    if (cost.segments > max_path_segments) {
        PW_LOG_WARN(log_target,
                    fmt::format("path not drawn: it flattens into {:.0f} line segments, more than "
                                "the limit of {:.0f}",
                                cost.segments, max_path_segments));
        plan.draw = false;
        return plan;
    }
    // A stroke's outline has an edge on each side of the path.
    const double crossings = cost.row_crossings * ((use.fills ? 1 : 0) + (use.strokes ? 2 : 0));
    // Filling and stroking together weigh the rows three times, so 6 million crossings become 18
    // million and pass the limit of 16,777,216. Without rows this check is skipped.
    if (rows && crossings > max_path_row_crossings) {
        PW_LOG_WARN(log_target,
                    fmt::format("path not drawn: its edges cross {:.0f} pixel rows, more than the "
                                "limit of {:.0f}",
                                crossings, max_path_row_crossings));
        plan.draw = false;
        return plan;
    }
    if (use.strokes && use.dash) {
        const double dashes = dash_count(cost.length, use.dash->first, use.dash->second);
        if (dashes > max_stroke_dashes) {
            PW_LOG_WARN(log_target,
                        fmt::format("stroke drawn solid: it would be cut into {:.0f} dashes, more "
                                    "than the limit of {:.0f}",
                                    dashes, max_stroke_dashes));
            plan.dashed = false;
        }
    }
    return plan;
}

} // namespace renderer_core::path_cost
