#include "engine/easing.hpp"

#include <cmath>
#include <cstdlib>

namespace engine::easing {

namespace {

// Control points (x1, y1) and (x2, 1); the curve runs from (0, 0) to (1, 1).
struct Curve {
    double x1;
    double y1;
    double x2;
};

constexpr Curve ease_in{0.42, 0, 1};
constexpr Curve ease_out{0, 0, 0.58};
constexpr Curve ease_in_out{0.42, 0, 0.58};
constexpr Curve ease_out_back{0.34, 1.56, 0.64};

constexpr double tolerance = 0.000001;
constexpr int newton_rounds = 8;
constexpr int bisection_rounds = 30;

double curve_x(const Curve& c, double s) {
    double u = 1 - s;
    return 3 * s * u * u * c.x1 + 3 * s * s * u * c.x2 + s * s * s;
}

double curve_slope_x(const Curve& c, double s) {
    double u = 1 - s;
    return 3 * u * u * c.x1 + 6 * s * u * (c.x2 - c.x1) + 3 * s * s * (1 - c.x2);
}

double curve_y(const Curve& c, double s) {
    double u = 1 - s;
    return 3 * s * u * u * c.y1 + 3 * s * s * u + s * s * s;
}

// The parameter s with X(s) = t: Newton's method from s = t, then bisection when Newton stalls on a flat
// slope or does not settle.
double solve_parameter(const Curve& c, double t) {
    double s = t;
    for (int round = 0; round < newton_rounds; ++round) {
        double error = curve_x(c, s) - t;
        if (std::abs(error) < tolerance)
            return s;
        double slope = curve_slope_x(c, s);
        if (std::abs(slope) < tolerance)
            break;
        s -= error / slope;
    }
    double low = 0;
    double high = 1;
    s = t;
    for (int round = 0; round < bisection_rounds; ++round) {
        s = (low + high) * 0.5;
        double x = curve_x(c, s);
        if (std::abs(x - t) < tolerance)
            break;
        if (x < t)
            low = s;
        else
            high = s;
    }
    return s;
}

double remap_curve(const Curve& c, double t) {
    if (t <= 0)
        return 0;
    if (t >= 1)
        return 1;
    return curve_y(c, solve_parameter(c, t));
}

} // namespace

double remap(std::string_view name, double t) {
    if (name == "linear")
        return t;
    if (name == "in")
        return remap_curve(ease_in, t);
    if (name == "out")
        return remap_curve(ease_out, t);
    if (name == "in_out")
        return remap_curve(ease_in_out, t);
    if (name == "out_back")
        return remap_curve(ease_out_back, t);
    std::abort(); // the transitions name only the curves above
}

} // namespace engine::easing
