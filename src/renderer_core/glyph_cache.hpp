/*
 * Describes a path's drawing commands as small coordinate structs joined in one variant, so that a
 * visitor can choose the drawing call by type.
 */
#pragma once

#include <variant>

namespace renderer_core::glyph_cache {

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

// (x1, y1) is the control point and (x, y) the end point; the start is wherever the previous verb
// ended.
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
