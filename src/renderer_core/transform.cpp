/*
 * Composes 32-bit affine transforms and builds a node box's transform from its position, scale,
 * rotation and pivot. transform_node_box only unpacks the box; positional_transform builds the
 * local matrix and concatenates the parent.
 */
#include "renderer_core/transform.hpp"

#include <cmath>

#include "renderer_core/scene.hpp"

namespace renderer_core::transform {

// Substitutes this transform's result into `o`, so the order matters: scale 2 then translate 10
// takes 3 to 16, the reverse to 26.
AffineTransform AffineTransform::concat(const AffineTransform& o) const {
    const AffineTransform& s = *this;
    return {
        o.a * s.a + o.c * s.b, o.b * s.a + o.d * s.b,         o.a * s.c + o.c * s.d,
        o.b * s.c + o.d * s.d, o.e + (o.a * s.e + o.c * s.f), o.f + (o.b * s.e + o.d * s.f),
    };
}

AffineTransform positional_transform(const AffineTransform& parent, double x, double y, double scale_x,
                                     double scale_y, double rotation, float pivot_x, float pivot_y) {
    float x32 = static_cast<float>(x);
    float y32 = static_cast<float>(y);
    float sx = static_cast<float>(scale_x);
    float sy = static_cast<float>(scale_y);
    // π/180 rounded to 32 bits; the product is 32-bit too, and no right angle is special-cased.
    float theta = static_cast<float>(rotation) * 0.017453292f;
    float sin = std::sin(theta);
    float cos = std::cos(theta);
    // The negated pivot is scaled here and rotated below, which keeps the pivot at x + pivot_x.
    // With x 10, pivot 5, scale 2 and no rotation, e is 15 - 10 = 5, and point 5 maps to 15.
    float tx = -pivot_x * sx;
    float ty = -pivot_y * sy;
    AffineTransform local{
        sx * cos,
        sx * sin,
        -sy * sin,
        sy * cos,
        (x32 + pivot_x) + (tx * cos - ty * sin),
        (y32 + pivot_y) + (tx * sin + ty * cos),
    };
    return local.concat(parent);
}

AffineTransform transform_node_box(const scene::NodeBox& box, const AffineTransform& parent) {
    return positional_transform(parent, box.x, box.y, box.scale_x, box.scale_y, box.rotation,
                                static_cast<float>(box.pivot_x), static_cast<float>(box.pivot_y));
}

} // namespace renderer_core::transform
