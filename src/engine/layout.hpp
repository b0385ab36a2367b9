#pragma once
// The arithmetic of automatic sizes and positions over plain numbers, and the text measuring that
// evaluation goes through.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "scene/scene.hpp"
#include "scene/transform.hpp"
#include "text/text_layout.hpp"

namespace engine::layout {

namespace scene = renderer_core::scene;
namespace text_layout = renderer_core::text_layout;
using OwnTransform = renderer_core::transform::OwnTransform<double>;

// ---- Arithmetic over plain numbers ----

// The larger value, a NaN operand ignored (maxima of sizes start at 0, so they never become NaN).
double max_ignoring_nan(double a, double b);
// The smaller value, a NaN operand ignored.
double min_ignoring_nan(double a, double b);

// Size of the axis-aligned bounding box of a w × h box scaled and rotated by `own` (its position and
// pivot aside). Scales are not made absolute: a negative scale gives a negative outer size.
double outer_width(double w, double h, const OwnTransform& own);
double outer_height(double w, double h, const OwnTransform& own);

// Offset of the top-left corner of the bounding box of a w × h box rotated and scaled about its pivot by
// `own` from the box's position.
std::pair<double, double> aabb_offset(double w, double h, const OwnTransform& own);

// The automatic size of a text or image along one axis from its measured (natural) size: the measure
// itself when the other axis has no explicit size, else the explicit other size scaled by the aspect
// ratio (0 when the other measure is 0).
double aspect_size(double measure, double other_measure, std::optional<double> explicit_other);

// Where a point (rx, ry) of laid-out text of size (mw, mh) lands in a text box of size (w, h): scaled to
// fill the box, uniformly and centred when `keep_aspect`. Text of zero size is not scaled.
std::pair<float, float> text_box_point(float rx, float ry, float mw, float mh, double w, double h,
                                       bool keep_aspect);

// Raw positions of the runs (tlines and tspans, by id) in laid-out lines (one per text child, in order):
// the first glyph of a run's spans, x as the line gives it, y from the top of the first line. A run is
// found in the first line holding a glyph of it, among the first stretch of consecutive spans there that
// are or lie inside it. Runs without a glyph are absent.
using RunStarts = std::unordered_map<std::uint64_t, std::pair<float, float>>;
RunStarts find_run_starts(std::span<const scene::TextChild> children, const text_layout::TextLayout& layout);

// ---- Text measuring as evaluation sees it ----

// The text layout that evaluation measures and lays out with. Tests install a font-independent one on
// their own thread; everything else uses text layout (text/text_layout.hpp) on the calling thread's engine.
class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    virtual text_layout::TextLayout layout(std::span<const scene::TextChild> children,
                                           std::optional<float> wrap_width, scene::TextAlign align) = 0;
};

// The measurer installed on the calling thread, or null.
TextMeasurer* installed_measurer();

// Installs a measurer for the calling thread while it lives.
class ScopedTextMeasurer {
public:
    explicit ScopedTextMeasurer(TextMeasurer& measurer);
    ~ScopedTextMeasurer();
    ScopedTextMeasurer(const ScopedTextMeasurer&) = delete;
    ScopedTextMeasurer& operator=(const ScopedTextMeasurer&) = delete;

private:
    TextMeasurer* previous_;
};

text_layout::TextLayout layout_text(std::span<const scene::TextChild> children,
                                    std::optional<float> wrap_width, scene::TextAlign align);
text_layout::TextSize measure_text(std::span<const scene::TextChild> children,
                                   std::optional<float> wrap_width, scene::TextAlign align);

} // namespace engine::layout
