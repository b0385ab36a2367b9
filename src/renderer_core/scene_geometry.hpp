#pragma once
// Geometry of scene drawing that does not depend on how pixels are made: cameras, sibling order, group
// clip rectangles and gradient lines. Both back ends place things by it.

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "renderer_core/path_utils.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/transform.hpp"

namespace renderer_core::scene_geometry {

// Brings the camera point to the centre of a width × height box, magnified by the camera's zoom; the
// halves are taken in f64, everything else in f32.
renderer_core::transform::AffineTransform camera_transform(const renderer_core::scene::Camera& camera,
                                                           double width, double height);

// A node's z value: its box's z_level, or a path's own z_level; set or inherited alike.
double z_value(const renderer_core::scene::Node& node);

// Ascending with NaN after every number: a total order, so that sorting holds whatever comes in.
bool z_less(double left, double right);

// Calls draw(node) for every node in drawing order: sorted stably by z value. A list already in order,
// the usual case, is walked without sorting.
template <class Draw>
void for_each_in_z_order(std::span<const renderer_core::scene::Node> nodes, Draw&& draw) {
    using renderer_core::scene::Node;
    const auto in_order = [](const Node& left, const Node& right) {
        return z_less(z_value(left), z_value(right));
    };
    if (std::ranges::is_sorted(nodes, in_order)) {
        for (const Node& node : nodes)
            draw(node);
        return;
    }
    std::vector<const Node*> order;
    order.reserve(nodes.size());
    for (const Node& node : nodes)
        order.push_back(&node);
    std::ranges::stable_sort(order, in_order, [](const Node* node) -> const Node& { return *node; });
    for (const Node* node : order)
        draw(*node);
}

// A group clips when clipping is enabled or its rectangle is not the whole box; a NaN fraction alone
// never makes it clip.
bool group_clips(const renderer_core::scene::GroupNode& group);

// The clip rectangle in the group's box coordinates (before its camera), computed in f32.
struct ClipRect {
    float left;
    float top;
    float right;
    float bottom;
};
// None when a side is not finite, the rectangle is inverted, or its width or height (taken in f64)
// reaches the largest f32.
std::optional<ClipRect> group_clip_rect(const renderer_core::scene::GroupNode& group);

// The line a linear gradient runs along, from its first stop to its last.
struct GradientLine {
    float start_x;
    float start_y;
    float end_x;
    float end_y;
};
// Centred on the bounds and spanning their extent in the gradient's direction: angle 0 runs from the
// bottom edge to the top edge, angle 90 from the left edge to the right edge. None when not finite.
std::optional<GradientLine> gradient_line(const renderer_core::path_utils::Bounds& bounds, double angle);

} // namespace renderer_core::scene_geometry
