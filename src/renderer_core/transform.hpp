#pragma once
// The renderer's 2-D affine transform and the transform of a node's box inside its parent. Everything is
// 32-bit, each product and sum rounded on its own (the build forbids fused multiply-add), so that every
// back end and every thread computes the same bits.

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

// From the node's own box coordinates (origin at the box's top-left corner) into the space that `parent`
// maps into: subtract the pivot, scale, rotate (degrees, clockwise on screen), add (x + pivot_x,
// y + pivot_y), then apply the parent.
AffineTransform transform_node_box(const scene::NodeBox& node_box, const AffineTransform& parent);

// The same composition from loose values.
AffineTransform positional_transform(const AffineTransform& parent, double x, double y, double scale_x,
                                     double scale_y, double rotation, float pivot_x, float pivot_y);

} // namespace renderer_core::transform
