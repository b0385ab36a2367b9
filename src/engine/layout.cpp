// The arithmetic of automatic sizes and positions over plain numbers, and the text measuring that
// evaluation goes through.

#include "engine/layout.hpp"

#include <algorithm>
#include <cmath>

namespace engine::layout {

namespace {

// The smaller of the two corners' contributions along one coefficient, for a non-negative extent.
double corner_term(double f, double extent, double pivot) {
    // Along one axis the box runs from -pivot to extent - pivot, and the sign of f decides which
    // end gives the smaller product. With extent 100 and pivot 30, f = 1 gives -30 and f = -1
    // gives -70.
    return f >= 0 ? -f * pivot : f * (extent - pivot);
}

// One per thread, so a measurer installed on one thread does not affect text laid out on another;
// null means the standard layout.
thread_local TextMeasurer* tls_measurer = nullptr;

} // namespace

// If one argument is NaN the other is returned; the result is NaN only when both are.
double max_ignoring_nan(double a, double b) {
    return std::fmax(a, b);
}

double min_ignoring_nan(double a, double b) {
    return std::fmin(a, b);
}

// Width of the upright box around the scaled and rotated one. At a quarter turn, 100 by 50 with
// scale 1 gives a width of 50, and outer_height gives 100.
double outer_width(double w, double h, const OwnTransform& own) {
    return w * own.scale_x * std::abs(own.cos) + h * own.scale_y * std::abs(own.sin);
}

double outer_height(double w, double h, const OwnTransform& own) {
    return h * own.scale_y * std::abs(own.cos) + w * own.scale_x * std::abs(own.sin);
}

// Where the top left of the upright bounding box lies, measured from the top left of the
// untransformed box. For 100 by 50 turned a quarter around its centre (50, 25), dx is 50 - 25 = 25
// and dy is 25 - 50 = -25.
std::pair<double, double> aabb_offset(double w, double h, const OwnTransform& own) {
    const double px = own.pivot_x;
    const double py = own.pivot_y;
    double dx = px + corner_term(own.a(), w, px) + corner_term(own.c(), h, py);
    double dy = py + corner_term(own.b(), w, px) + corner_term(own.d(), h, py);
    return {dx, dy};
}

// Scales a side by the same factor as the other, explicit side: measured 200 by 100 with an
// explicit height of 50, the width is 50 * 200 / 100 = 100. A measured zero gives 0 instead of a
// division by zero.
double aspect_size(double measure, double other_measure, std::optional<double> explicit_other) {
    if (!explicit_other)
        return measure;
    if (other_measure == 0)
        return 0;
    return *explicit_other * measure / other_measure;
}

// Maps a point of the measured text into the node's box. With the aspect kept, the smaller scale
// serves both axes and the spare room is split evenly: text 100 by 50 in a box 300 by 100 has
// scales 3 and 2, so (10, 10) becomes (10 * 2 + 50, 10 * 2) = (70, 20). Text without extent leaves
// the point as it is.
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

// Maps the id of each run to the position of its first glyph, pairing children with layout lines
// by index. A run without glyphs gets no entry, so callers must expect ids to be missing.
RunStarts find_run_starts(std::span<const scene::TextChild> children, const text_layout::TextLayout& layout) {
    // Where a run (a span, or a line with the spans inside it) lies in its line's list of spans.
    struct Occurrence {
        std::uint64_t id;
        // Half open: first equal to last means a run without spans.
        std::size_t first;
        std::size_t last;
    };
    RunStarts starts;
    std::vector<Occurrence> occurrences;
    std::vector<std::size_t> first_glyph;
    float y = 0;
    for (std::size_t i = 0; i < children.size() && i < layout.lines.size(); ++i) {
        const auto& line = layout.lines[i];
        if (!line)
            continue;
        // Depth first, in the order the spans are collected, without recursion: lines nest as deep as the
        // document makes them.
        occurrences.clear();
        std::size_t spans = 0;
        struct Pending {
            const scene::TextChild* child;
            std::size_t next;
            std::size_t occurrence;
        };
        std::vector<Pending> stack{{&children[i], 0, 0}};
        while (!stack.empty()) {
            Pending& top = stack.back();
            if (const auto* span = std::get_if<scene::TextSpan>(top.child)) {
                occurrences.push_back({span->id, spans, spans + 1});
                ++spans;
                stack.pop_back();
                continue;
            }
            const auto& group = std::get<scene::TextLine>(*top.child);
            // next is 0 only on the first visit to a line, so its occurrence is added once. A line
            // without children is opened and closed in the same pass, with an empty range.
            if (top.next == 0)
                top.occurrence = occurrences.size(), occurrences.push_back({group.id, spans, spans});
            if (top.next == group.children.size()) {
                occurrences[top.occurrence].last = spans;
                stack.pop_back();
                continue;
            }
            // The child pointer is taken and next advanced before the push, because push_back may
            // move the stack's storage and leave top dangling.
            const scene::TextChild* next = &group.children[top.next++];
            stack.push_back({next, 0, 0});
        }

        constexpr std::size_t none = SIZE_MAX;
        first_glyph.assign(spans, none);
        for (std::size_t g = 0; g < line->glyphs.size(); ++g) {
            // Glyphs are read in order, so the first one seen for a span has its lowest index;
            // span indices outside the collected ones are passed over.
            const std::uint64_t k = line->glyphs[g].span_index;
            if (k < spans && first_glyph[k] == none)
                first_glyph[k] = g;
        }

        // A run's occurrences in span order. Its stretch is its first occurrence holding spans, joined by
        // those that follow right after it; it starts at the first glyph of any of its spans, so a run whose
        // first span is empty starts where its next span does.
        std::stable_sort(occurrences.begin(), occurrences.end(),
                         [](const Occurrence& a, const Occurrence& b) { return a.id < b.id; });
        // Equal ids now lie side by side in [at, end), still in span order because the sort is
        // stable.
        for (std::size_t at = 0; at < occurrences.size();) {
            std::size_t end = at;
            while (end < occurrences.size() && occurrences[end].id == occurrences[at].id)
                ++end;
            const std::uint64_t id = occurrences[at].id;
            // An id placed by an earlier line keeps that start; one that had no glyphs there can
            // still be placed by this line.
            if (!starts.contains(id)) {
                std::size_t first = 0, last = 0;
                bool begun = false;
                for (std::size_t k = at; k < end; ++k) {
                    const Occurrence& o = occurrences[k];
                    // Empty occurrences neither begin nor break a stretch. Ranges [0, 1), [1, 2)
                    // and [4, 5) give the stretch 0 to 2, and the last is left out.
                    if (o.first == o.last)
                        continue;
                    if (!begun)
                        first = o.first, last = o.last, begun = true;
                    else if (o.first == last)
                        last = o.last;
                    else
                        break;
                }
                // none is the largest index, so a span without glyphs loses every comparison, and
                // glyph stays none if no span has any.
                std::size_t glyph = none;
                for (std::size_t k = first; k < last; ++k)
                    glyph = std::min(glyph, first_glyph[k]);
                if (glyph != none)
                    starts.emplace(id, std::pair{line->glyphs[glyph].x, y + line->glyphs[glyph].line_top});
            }
            at = end;
        }
        y += line->height;
    }
    return starts;
}

TextMeasurer* installed_measurer() {
    return tls_measurer;
}

// Keeps the address only, so the measurer must outlive this scope. Scopes can nest on a thread,
// but must end in reverse order for the right measurer to be restored.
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
        // With a measurer installed, the size is taken from its full layout, so sizes agree with
        // what layout_text returns for the same input.
        auto laid = tls_measurer->layout(children, wrap_width, align);
        return {laid.width, laid.height};
    }
    return text_layout::measure_text(children, wrap_width, align);
}

} // namespace engine::layout
