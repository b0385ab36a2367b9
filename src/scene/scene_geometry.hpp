#pragma once
// Geometry of scene drawing that does not depend on how pixels are made: cameras, sibling order, group
// clip rectangles, gradient lines, content fitted into a box and which image layers show where. Both back
// ends place things by it.

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scene/path_utils.hpp"
#include "scene/scene.hpp"
#include "scene/transform.hpp"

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

// Drawing walks the scene tree recursively. Groups nested deeper than max_group_depth are left out (the
// evaluator does not build deeper trees); below shallow_group_depth levels the walk goes on on a thread
// with a deep stack (support::run_with_stack), so that a calling thread's ordinary stack suffices.
using scene::max_group_depth;
inline constexpr int shallow_group_depth = 200;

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

// True when a fill paints nothing: a colour with alpha 0, or a gradient whose stops all have alpha 0.
bool paint_is_clear(const renderer_core::scene::Paint& paint);

// Scale and offset that place content of size (content_width, content_height) in a box: stretched to the
// box, or with `keep_aspect` uniformly by the smaller ratio (a NaN ratio ignored) and centred. Scale 1 and
// offset 0 when a content side is not positive.
struct ContentFit {
    float scale_x = 1;
    float scale_y = 1;
    float offset_x = 0;
    float offset_y = 0;
};
ContentFit fit_content(float box_width, float box_height, float content_width, float content_height,
                       bool keep_aspect);

// T ∘ Translate(layer box x, y): an image layer override moves its layer in the image node's own box
// coordinates. T unchanged without an override.
renderer_core::transform::AffineTransform
image_layer_translate(const renderer_core::scene::ImageLayer* layer,
                      const renderer_core::transform::AffineTransform& transform);

// The first override whose layer name is `name`, or null.
const renderer_core::scene::ImageLayer* find_layer(std::span<const renderer_core::scene::ImageLayer> layers,
                                                   std::string_view name);

// True when `hidden` holds `name`.
bool is_hidden_layer(std::span<const renderer_core::scene::SharedString> hidden, std::string_view name);

// True when an image node hides a layer or overrides one; otherwise its image is drawn whole.
bool overrides_layers(const renderer_core::scene::ImageNode& node);

// Calls draw(label, transform, alpha) for each of `labels`, in order, that `node` shows: not hidden, and
// with a positive alpha (`alpha` times its override's), under `transform` moved by its override.
template <class Draw>
void for_each_shown_layer(const renderer_core::scene::ImageNode& node, std::span<const std::string> labels,
                          const renderer_core::transform::AffineTransform& transform, float alpha,
                          Draw&& draw) {
    for (const std::string& label : labels) {
        if (is_hidden_layer(node.hidden_layers, label))
            continue;
        const renderer_core::scene::ImageLayer* layer = find_layer(node.layers, label);
        const float layer_alpha = layer ? alpha * static_cast<float>(layer->alpha) : alpha;
        if (!(layer_alpha > 0.0f))
            continue;
        draw(label, image_layer_translate(layer, transform), layer_alpha);
    }
}

} // namespace renderer_core::scene_geometry
