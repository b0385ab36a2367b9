/*
 * Narrows scene values to the 32-bit numbers drawing works in and settles what odd input such as
 * NaN, inverted or unnamed entries leads to. The functions keep no state and leave their arguments
 * alone, so no order of calls is needed. z_value and z_less form the ordering that
 * for_each_in_z_order sorts by; is_hidden_layer, find_layer and image_layer_translate are the
 * steps of for_each_shown_layer. group_clip_rect and gradient_line return an empty optional when
 * their numbers cannot be used, and the caller decides what that means.
 */
#include "scene/scene_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace renderer_core::scene_geometry {

namespace scene = renderer_core::scene;
using renderer_core::transform::AffineTransform;

AffineTransform camera_transform(const scene::Camera& camera, double width, double height) {
    const float zoom = static_cast<float>(camera.camera_zoom);
    const float cx = static_cast<float>(camera.camera_x);
    const float cy = static_cast<float>(camera.camera_y);
    const float half_width = static_cast<float>(width / 2.0);
    const float half_height = static_cast<float>(height / 2.0);
    // The translation cancels the zoomed camera point and adds half the box. With width 200, zoom
    // 2 and camera x 30, e is 100 - 60 = 40, so x = 30 lands at 2 · 30 + 40 = 100, the middle.
    return {zoom, 0, 0, zoom, half_width - zoom * cx, half_height - zoom * cy};
}

double z_value(const scene::Node& node) {
    return std::visit(
        [](const auto& kind) -> double {
            // The branch is chosen at compile time for each kind of node, so a kind that is not a
            // path must have a node_box with a z_level or this does not compile.
            if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, scene::PathNode>)
                return kind.z_level.value;
            else
                return kind.node_box.z_level.value;
        },
        node.kind);
}

bool z_less(double left, double right) {
    // A plain < is false whenever NaN takes part, which would make NaN equivalent to every number
    // and break the ordering that sorting relies on. Testing the left side first makes two NaNs
    // equivalent, so a stable sort keeps their list order.
    if (std::isnan(left))
        return false;
    if (std::isnan(right))
        return true;
    return left < right;
}

bool group_clips(const scene::GroupNode& group) {
    return group.clip_enabled || group.clip_x > 0 || group.clip_y > 0 || group.clip_w < 1 || group.clip_h < 1;
}

std::optional<ClipRect> group_clip_rect(const scene::GroupNode& group) {
    const float w = static_cast<float>(group.node_box.width);
    const float h = static_cast<float>(group.node_box.height);
    // The clip values are fractions of the box: width 200 with clip_x 0.25 and clip_w 0.5 gives
    // left 50 and right 150.
    const float left = w * static_cast<float>(group.clip_x);
    const float top = h * static_cast<float>(group.clip_y);
    const float right = left + w * static_cast<float>(group.clip_w);
    const float bottom = top + h * static_cast<float>(group.clip_h);
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom))
        return std::nullopt;
    // Equal sides pass, so a rectangle of zero width or height is returned as a real, empty clip
    // and not as none.
    if (left > right || top > bottom)
        return std::nullopt;
    constexpr double largest = std::numeric_limits<float>::max();
    // Two finite sides can lie further apart than a float can hold: -3e38 and 3e38 differ by 6e38,
    // which would become infinity in 32 bits.
    if (!(double{right} - left < largest) || !(double{bottom} - top < largest))
        return std::nullopt;
    return ClipRect{left, top, right, bottom};
}

std::optional<GradientLine> gradient_line(const renderer_core::path_utils::Bounds& bounds, double angle) {
    const float theta = static_cast<float>(angle) * transform::radians_per_degree<float>;
    const float sin_theta = std::sin(theta);
    const float cos_theta = std::cos(theta);
    const float cx = bounds.x + bounds.width / 2.0f;
    const float cy = bounds.y + bounds.height / 2.0f;
    // Half the length of the box's projection on the gradient's direction. For bounds of 100 × 50
    // at angle 90 the sine is 1 and the cosine nearly 0, so half is 50 and the line spans the full
    // width.
    const float half = (bounds.width * std::abs(sin_theta) + bounds.height * std::abs(cos_theta)) / 2.0f;
    const GradientLine line{cx - sin_theta * half, cy + cos_theta * half, cx + sin_theta * half,
                            cy - cos_theta * half};
    if (!std::isfinite(line.start_x) || !std::isfinite(line.start_y) || !std::isfinite(line.end_x) ||
        !std::isfinite(line.end_y))
        return std::nullopt;
    return line;
}

bool paint_is_clear(const scene::Paint& paint) {
    if (const auto* color = std::get_if<scene::Color>(&paint))
        return color->a == 0.0f;
    const auto& stops = std::get<scene::LinearGradient>(paint).stops;
    // A gradient without stops counts as clear, because all_of holds for an empty range.
    return std::ranges::all_of(stops, [](const scene::GradientStop& stop) { return stop.color.a == 0.0f; });
}

ContentFit fit_content(float box_width, float box_height, float content_width, float content_height,
                       bool keep_aspect) {
    // Written as negated comparisons so that a NaN side is caught too, and so that the divisions
    // below never see a zero side.
    if (!(content_width > 0.0f) || !(content_height > 0.0f))
        return {};
    ContentFit fit{box_width / content_width, box_height / content_height, 0, 0};
    if (keep_aspect) {
        const float s = std::fmin(fit.scale_x, fit.scale_y); // a NaN ratio gives way to the other one
        fit.scale_x = fit.scale_y = s;
        // Half the leftover space goes on each side. A 200 × 100 box with 100 × 100 content has
        // ratios 2 and 1, so s is 1 and the offsets are 50 and 0.
        fit.offset_x = (box_width - content_width * s) / 2.0f;
        fit.offset_y = (box_height - content_height * s) / 2.0f;
    }
    return fit;
}

AffineTransform image_layer_translate(const scene::ImageLayer* layer, const AffineTransform& transform) {
    if (!layer)
        return transform;
    // The layer's offset is applied first, so the given transform acts on it too: under a scale of
    // 2, a layer x of 10 moves the layer by 20.
    return AffineTransform::translate(static_cast<float>(layer->node_box.x),
                                      static_cast<float>(layer->node_box.y))
        .concat(transform);
}

const scene::ImageLayer* find_layer(std::span<const scene::ImageLayer> layers, std::string_view name) {
    // The name is tested for presence before it is read, so an override without a name matches
    // nothing, not even an empty `name`.
    for (const scene::ImageLayer& layer : layers)
        if (layer.layer_name && *layer.layer_name == name)
            return &layer;
    return nullptr;
}

bool is_hidden_layer(std::span<const scene::SharedString> hidden, std::string_view name) {
    return std::ranges::any_of(hidden, [name](const scene::SharedString& h) { return h && *h == name; });
}

bool overrides_layers(const scene::ImageNode& node) {
    return !node.hidden_layers.empty() || !node.layers.empty();
}

} // namespace renderer_core::scene_geometry
