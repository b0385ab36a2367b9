/*
 * Composes the matrices that carry a point from a node's own box to the space its parent maps
 * into. transform_node_box unpacks a box for positional_transform, which narrows the values to
 * float, lets OwnTransform::make turn the angle into a cosine and sine, builds the node's matrix
 * with own_matrix and applies the parent last. Regrouping a sum or product here can change the
 * rounded result.
 */
#include "scene/transform.hpp"

#include <cmath>

#include "scene/scene.hpp"

namespace renderer_core::transform {

// This transform's translation passes through o's linear part before o's own is added. Translate
// by 10 and then scale by 2 gives e = 0 + 2 · 10 = 20; the opposite order gives 10.
AffineTransform AffineTransform::concat(const AffineTransform& o) const {
    const AffineTransform& s = *this;
    return {
        o.a * s.a + o.c * s.b, o.b * s.a + o.d * s.b,         o.a * s.c + o.c * s.d,
        o.b * s.c + o.d * s.d, o.e + (o.a * s.e + o.c * s.f), o.f + (o.b * s.e + o.d * s.f),
    };
}

template <class T>
OwnTransform<T> OwnTransform<T>::make(T x, T y, T scale_x, T scale_y, T rotation, T pivot_x, T pivot_y) {
    // No right angle is special-cased: a quarter turn has a cosine of about 4e-8 in 32 bits.
    const T theta = rotation * radians_per_degree<T>;
    return {x, y, scale_x, scale_y, pivot_x, pivot_y, std::cos(theta), std::sin(theta)};
}

// make is defined in this file and not in the header, so each T used elsewhere has to be
// instantiated here to link.
template struct OwnTransform<float>;
template struct OwnTransform<double>;

AffineTransform own_matrix(const OwnTransform<float>& own) {
    // The pivot's offset is scaled here and rotated below. With x 10, pivot 50, scale 2 and no
    // rotation, tx is -100 and the translation 60 - 100 = -40, so the pivot lands at 2 · 50 - 40 =
    // 60, which is x + pivot_x.
    const float tx = -own.pivot_x * own.scale_x;
    const float ty = -own.pivot_y * own.scale_y;
    return {
        own.a(),
        own.b(),
        own.c(),
        own.d(),
        (own.x + own.pivot_x) + (tx * own.cos - ty * own.sin),
        (own.y + own.pivot_y) + (tx * own.sin + ty * own.cos),
    };
}

AffineTransform positional_transform(const AffineTransform& parent, double x, double y, double scale_x,
                                     double scale_y, double rotation, float pivot_x, float pivot_y) {
    const auto own = OwnTransform<float>::make(static_cast<float>(x), static_cast<float>(y),
                                               static_cast<float>(scale_x), static_cast<float>(scale_y),
                                               static_cast<float>(rotation), pivot_x, pivot_y);
    return own_matrix(own).concat(parent);
}

AffineTransform transform_node_box(const scene::NodeBox& box, const AffineTransform& parent) {
    return positional_transform(parent, box.x, box.y, box.scale_x, box.scale_y, box.rotation,
                                static_cast<float>(box.pivot_x), static_cast<float>(box.pivot_y));
}

} // namespace renderer_core::transform
