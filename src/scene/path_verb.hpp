#pragma once
// The one path form of the renderer. The verbs keep the name renderer_core::glyph_cache::PathVerb that
// every module uses, though they serve shapes and decorations as much as glyphs.

#include <variant>

namespace renderer_core::glyph_cache {

// One verb of a path: glyph outlines, shapes and decorations all become verb lists before a back end turns
// them into its own path type. Points are absolute; the variants' order is their value (0 to 4).
struct MoveTo {
    float x;
    float y;
    friend bool operator==(const MoveTo&, const MoveTo&) = default;
};

struct LineTo {
    float x;
    float y;
    friend bool operator==(const LineTo&, const LineTo&) = default;
};

struct QuadTo {
    float x1;
    float y1;
    float x;
    float y;
    friend bool operator==(const QuadTo&, const QuadTo&) = default;
};

struct CubicTo {
    float x1;
    float y1;
    float x2;
    float y2;
    float x;
    float y;
    friend bool operator==(const CubicTo&, const CubicTo&) = default;
};

struct Close {
    friend bool operator==(const Close&, const Close&) = default;
};

using PathVerb = std::variant<MoveTo, LineTo, QuadTo, CubicTo, Close>;

} // namespace renderer_core::glyph_cache
