#pragma once
// The renderer's 2-D affine transform and a node's own transform inside its parent, the one builder of it
// that drawing, node bounds, point mapping and automatic layout share. Drawing is 32-bit, each product and
// sum rounded on its own (the build forbids fused multiply-add), so that every back end and every thread
// computes the same bits.

#include <numbers>

namespace renderer_core::scene {
struct NodeBox;
}

namespace renderer_core::transform {

// (x, y) maps to (a·x + c·y + e, b·x + d·y + f): (a, b) is the image of the x axis, (c, d) that of the y
// axis, (e, f) the translation.
struct AffineTransform {
    float a = 1;
    float b = 0;
    float c = 0;
    float d = 1;
    float e = 0;
    float f = 0;

    static constexpr AffineTransform identity() { return {}; }
    static constexpr AffineTransform translate(float tx, float ty) { return {1, 0, 0, 1, tx, ty}; }
    static constexpr AffineTransform scale(float sx, float sy) { return {sx, 0, 0, sy, 0, 0}; }

    // Applies this transform first and `other` second.
    AffineTransform concat(const AffineTransform& other) const;

    struct Point {
        float x;
        float y;
    };
    Point map_point(float x, float y) const { return {a * x + c * y + e, b * x + d * y + f}; }

    friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

// Degrees to radians for every angle the program turns (rotations, gradient angles, hues): 0.017453292f in
// 32 bits, 0.017453292519943295 in 64.
template <class T> inline constexpr T radians_per_degree = static_cast<T>(std::numbers::pi / 180);

// A node's own placement in its parent's space: about the pivot (in the node's own coordinates, from its
// box's top-left corner) scale, then rotate (degrees, clockwise on screen), then put the pivot at
// (x + pivot_x, y + pivot_y). T is float where the result must be drawing's to the bit (drawing, the
// bounds the editor is shown) and double for evaluation (point mapping, automatic layout).
//
// make() is the only place a rotation becomes its cosine and sine. Each use of the result keeps its own
// order of operations, because what it computes is fixed to the bit (frames, evaluated values), and the
// orders round differently: drawing's matrix (own_matrix) scales the pivot's offset before rotating it and
// adds the placed pivot last; point mapping works relative to the pivot in 64 bits, subtracting it before
// and adding it after, so that going down undoes going up; automatic layout scales the extents and turns
// them apart (outer sizes) and places corners by the linear part (bounding-box offsets).
template <class T> struct OwnTransform {
    T x = 0;
    T y = 0;
    T scale_x = 1;
    T scale_y = 1;
    T pivot_x = 0;
    T pivot_y = 0;
    T cos = 1;
    T sin = 0;

    static OwnTransform make(T x, T y, T scale_x, T scale_y, T rotation, T pivot_x, T pivot_y);

    // The linear part: (a, b) is the image of the x axis, (c, d) that of the y axis.
    T a() const { return cos * scale_x; }
    T b() const { return sin * scale_x; }
    T c() const { return -sin * scale_y; }
    T d() const { return cos * scale_y; }
};

// The 32-bit own transform as drawing's matrix, from the node's own coordinates into its parent's space.
AffineTransform own_matrix(const OwnTransform<float>& own);

// From the node's own box coordinates (origin at the box's top-left corner) into the space that `parent`
// maps into: subtract the pivot, scale, rotate (degrees, clockwise on screen), add (x + pivot_x,
// y + pivot_y), then apply the parent.
AffineTransform transform_node_box(const scene::NodeBox& node_box, const AffineTransform& parent);

// The same composition from loose values.
AffineTransform positional_transform(const AffineTransform& parent, double x, double y, double scale_x,
                                     double scale_y, double rotation, float pivot_x, float pivot_y);

} // namespace renderer_core::transform
