#pragma once
// What the back ends paint of a text node's laid-out lines: which glyphs the reveal lets through, the fill
// colour of each (the span's own, or code highlighting's for spans whose fill is inherited), the mapping
// of a span's explicit offset and transform, and the decorations. The back ends turn these into their own
// fills and strokes.

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "scene/scene.hpp"
#include "scene/scene_geometry.hpp"
#include "scene/transform.hpp"
#include "text/glyph_cache.hpp"
#include "text/text_decorations.hpp"
#include "text/text_layout.hpp"

namespace renderer_core::text_paint {

struct Highlighting {
    std::string_view language;
    std::string_view theme;
};

// The highlighting a text node asks for: its language, with its theme or "InspiredGitHub".
std::optional<Highlighting> node_highlighting(const scene::TextNode& node);

// The fraction of the node's glyphs drawn: its reveal, or 1.
float node_reveal(const scene::TextNode& node);

// A text node laid out (on the calling thread's engine, wrapped as the node says) and fitted into its box
// (keep_aspect as the node says); `to_box` takes layout coordinates into box coordinates.
struct FittedText {
    text_layout::TextLayout layout;
    scene_geometry::ContentFit fit;
    transform::AffineTransform to_box;
};
FittedText fit_text_node(const scene::TextNode& node);

class TextSink {
public:
    // A glyph to draw. `fill` is the chosen straight colour, none when its alpha is 0; `map` takes the
    // points of the glyph's outline (relative to its origin) into the text's coordinates.
    virtual void glyph(const glyph_cache::CachedGlyph& glyph, const scene::TextSpan& span,
                       const std::optional<color::Color>& fill, const transform::AffineTransform& map) = 0;
    // An underline or strike-through rectangle, mapped the same way.
    virtual void decoration(const text_decorations::DecorationRect& rect, const scene::TextSpan& span,
                            const transform::AffineTransform& map) = 0;

protected:
    ~TextSink() = default;
};

// Walks the lines paired with the text children by position: every revealed glyph, then the line's
// underlines and strike-through lines (drawn whatever the reveal), each line below the one before.
// `scale_x` and `scale_y` are the text's fit scale, which span offsets (given in box units) are divided by.
void paint_text_lines(std::span<const scene::TextChild> children,
                      std::span<const std::shared_ptr<const glyph_cache::CachedLine>> lines,
                      const std::optional<Highlighting>& highlighting, float scale_x, float scale_y,
                      float reveal, TextSink& sink);

// Of a span's glyphs on a line whose top is at `y`: [a, b, c, d, e + ox, f + oy + y] with (a..f) the
// span's override transform or the identity and (ox, oy) its override offset divided by the fit scale
// (0 for a scale within 0.000001 of 0).
transform::AffineTransform span_map(const scene::TextSpan& span, float scale_x, float scale_y, float y);

} // namespace renderer_core::text_paint
