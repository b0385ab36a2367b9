// The arithmetic of automatic sizes and positions over plain numbers, and the text measuring that
// evaluation goes through.

#include "engine/layout.hpp"

#include <cmath>

namespace engine::layout {

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

// The smaller of the two corners' contributions along one coefficient, for a non-negative extent.
double corner_term(double f, double extent, double pivot) {
    return f >= 0 ? -f * pivot : f * (extent - pivot);
}

thread_local TextMeasurer* tls_measurer = nullptr;

} // namespace

double max_ignoring_nan(double a, double b) {
    return std::fmax(a, b);
}

double min_ignoring_nan(double a, double b) {
    return std::fmin(a, b);
}

double outer_width(double w, double h, double sx, double sy, double rotation) {
    double r = rotation * kRadiansPerDegree;
    return w * sx * std::abs(std::cos(r)) + h * sy * std::abs(std::sin(r));
}

double outer_height(double w, double h, double sx, double sy, double rotation) {
    double r = rotation * kRadiansPerDegree;
    return h * sy * std::abs(std::cos(r)) + w * sx * std::abs(std::sin(r));
}

std::pair<double, double> aabb_offset(double w, double h, double sx, double sy, double rotation, double px,
                                      double py) {
    double r = rotation * kRadiansPerDegree;
    double c = std::cos(r);
    double s = std::sin(r);
    double a = c * sx;
    double b = s * sx;
    double e = -s * sy;
    double d = c * sy;
    double dx = px + corner_term(a, w, px) + corner_term(e, h, py);
    double dy = py + corner_term(b, w, px) + corner_term(d, h, py);
    return {dx, dy};
}

double aspect_size(double measure, double other_measure, std::optional<double> explicit_other) {
    if (!explicit_other)
        return measure;
    if (other_measure == 0)
        return 0;
    return *explicit_other * measure / other_measure;
}

std::pair<float, float> text_box_point(float rx, float ry, float mw, float mh, double w, double h,
                                       bool keep_aspect) {
    if (mw == 0 || mh == 0)
        return {rx, ry};
    double sx = w / mw;
    double sy = h / mh;
    if (!keep_aspect)
        return {static_cast<float>(rx * sx), static_cast<float>(ry * sy)};
    double s = min_ignoring_nan(sx, sy);
    return {static_cast<float>(rx * s + (w - s * mw) * 0.5), static_cast<float>(ry * s + (h - s * mh) * 0.5)};
}

std::pair<float, float> find_run_start(std::span<const scene::TextChild> children,
                                       const text_layout::TextLayout& layout, std::uint64_t run) {
    float y = 0;
    std::vector<std::pair<bool, const scene::TextSpan*>> spans;
    for (std::size_t i = 0; i < children.size() && i < layout.lines.size(); ++i) {
        const auto& line = layout.lines[i];
        spans.clear();
        text_layout::collect_spans_tagged(children[i], run, false, spans);
        // The run's spans are one subtree, so they are consecutive: [first, last).
        std::size_t first = 0;
        while (first < spans.size() && !spans[first].first)
            ++first;
        std::size_t last = first;
        while (last < spans.size() && spans[last].first)
            ++last;
        // The run starts at the first glyph of any of its spans: a run whose first span is empty starts
        // where its next span does, not at the top of the text.
        if (first < last && line) {
            for (const auto& glyph : line->glyphs) {
                if (glyph.span_index >= first && glyph.span_index < last)
                    return {glyph.x, y + glyph.line_top};
            }
        }
        if (line)
            y += line->height;
    }
    return {0.0f, 0.0f};
}

ScopedTextMeasurer::ScopedTextMeasurer(TextMeasurer& measurer) : previous_(tls_measurer) {
    tls_measurer = &measurer;
}

ScopedTextMeasurer::~ScopedTextMeasurer() {
    tls_measurer = previous_;
}

text_layout::TextLayout layout_text(std::span<const scene::TextChild> children,
                                    std::optional<float> wrap_width, scene::TextAlign align) {
    if (tls_measurer)
        return tls_measurer->layout(children, wrap_width, align);
    return text_layout::layout_text(children, wrap_width, align);
}

text_layout::TextSize measure_text(std::span<const scene::TextChild> children,
                                   std::optional<float> wrap_width, scene::TextAlign align) {
    if (tls_measurer) {
        auto laid = tls_measurer->layout(children, wrap_width, align);
        return {laid.width, laid.height};
    }
    return text_layout::measure_text(children, wrap_width, align);
}

} // namespace engine::layout
