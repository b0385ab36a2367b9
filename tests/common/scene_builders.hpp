/*
 * Box and style helpers make the parts, the shape builders wrap them into nodes, and make_scene
 * takes those nodes as the scene's children. Boxes, styles, commands and child lists are taken by
 * value and moved into the record. Fields that a builder does not set keep the defaults of the
 * scene types.
 */
#pragma once
// Small scene trees built by hand for the back end tests: boxes, filled and stroked shapes, images and
// whole scenes whose camera shows the canvas unmoved.

#include <string>
#include <utility>
#include <vector>

#include "scene/scene.hpp"

namespace test_common {

namespace scene = renderer_core::scene;
using renderer_core::color::Color;

inline const Color white{1, 1, 1, 1};
// Alpha 0 hides what is painted with it: fill() and stroke() give it to the half of the style that
// must not show.
inline const Color clear{0, 0, 0, 0};

inline scene::NodeBox box(double x, double y, double w, double h, double z = 0) {
    scene::NodeBox b;
    b.x = x, b.y = y, b.width = w, b.height = h;
    // Stored as an inherited level, not as one set on the node itself.
    b.z_level = scene::Inheritable<double>::inherited(z);
    return b;
}

// Filled, with no visible stroke.
inline scene::Style fill(scene::Paint paint) {
    scene::Style style;
    style.fill_color = std::move(paint);
    style.stroke_color = clear;
    return style;
}

// Stroked, with no visible fill.
inline scene::Style stroke(Color color, double width) {
    scene::Style style;
    style.fill_color = clear;
    style.stroke_color = color;
    style.stroke_width = width;
    return style;
}

inline scene::Node rect(scene::NodeBox b, scene::Style style, double radius = 0) {
    // The leading number is fixed per builder (rect 1, ellipse 2, path 3, image 7), so two rects
    // in one scene carry the same one.
    return {1, scene::RectNode{std::move(b), std::move(style), radius}};
}

inline scene::Node rect(double x, double y, double w, double h, Color color, double z = 0) {
    return rect(box(x, y, w, h, z), fill(color));
}

inline scene::Node ellipse(scene::NodeBox b, scene::Style style) {
    return {2, scene::EllipseNode{std::move(b), std::move(style)}};
}

inline scene::Node path(std::vector<scene::PathCommand> commands, scene::Style style) {
    scene::PathNode node;
    node.style = std::move(style);
    node.children = std::move(commands);
    return {3, std::move(node)};
}

inline scene::Node image_node(std::string path, scene::NodeBox b, bool keep_aspect = false,
                              double alpha = 1) {
    scene::ImageNode node;
    node.node_box = std::move(b);
    node.path = scene::make_shared_string(std::move(path));
    node.keep_aspect = keep_aspect;
    node.alpha = alpha;
    return {7, std::move(node)};
}

inline scene::Scene make_scene(double w, double h, Color background, std::vector<scene::Node> children = {}) {
    scene::Scene s;
    s.width = w;
    s.height = h;
    s.fill_color = background;
    // Zoom 1 at the centre of the canvas: a 200 x 100 scene gets the camera {1, 100, 50}.
    s.camera = {1, w / 2, h / 2};
    s.children = std::move(children);
    return s;
}

} // namespace test_common
