#pragma once
// The renderer's 2-D affine transform, in 32-bit floats: (x, y) maps to (a·x + c·y + e, b·x + d·y + f).

namespace renderer_core::transform {

struct AffineTransform {
    float a = 1;
    float b = 0;
    float c = 0;
    float d = 1;
    float e = 0;
    float f = 0;

    static constexpr AffineTransform identity() { return {}; }

    friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

} // namespace renderer_core::transform
