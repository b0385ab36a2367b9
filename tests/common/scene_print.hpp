/*
 * Turns scene records into text in two layers. The print::text overloads build strings, larger
 * records calling the overloads of their parts; the PrintTo functions write those strings to the
 * stream. PrintTo must stay in the namespace of the scene types, because GoogleTest finds it there
 * by argument-dependent lookup. The text overloads must be declared before the functions that call
 * them.
 */
#pragma once
// Readable GoogleTest output for the scene records that tests compare whole: a failed comparison shows
// the fields, not the bytes. Fields are written here rather than through GoogleTest's printers: a printer
// for a type that other test files also print (colours, paints) would differ between files, and the
// linker keeps only one.

#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "scene/scene.hpp"

namespace renderer_core::scene {

namespace print {

inline std::string text(double value) {
    return fmt::format("{}", value);
}
// Without this overload a bool would convert to double and print as a number.
inline std::string text(bool value) {
    return value ? "true" : "false";
}
// Doubled braces are fmt's escape for literal ones: the components 0.5, 0.25, 0.75 and 0.125 print
// as Color{0.5, 0.25, 0.75, 0.125}.
inline std::string text(const Color& c) {
    return fmt::format("Color{{{}, {}, {}, {}}}", c.r, c.g, c.b, c.a);
}
// The quotes keep an empty string, and even the text null, apart from a null pointer.
inline std::string text(const SharedString& s) {
    return s ? fmt::format("\"{}\"", *s) : "null";
}

inline std::string text(const Paint& paint) {
    if (const auto* color = std::get_if<Color>(&paint))
        return text(*color);
    // Reached when the paint is no plain colour. std::get throws std::bad_variant_access on any
    // other alternative, so a new kind of paint needs its own branch above.
    const auto& gradient = std::get<LinearGradient>(paint);
    std::string out = "LinearGradient{";
    for (const auto& stop : gradient.stops)
        out += fmt::format("{{{}, {}}}, ", stop.offset, text(stop.color));
    return out + fmt::format("angle {}}}", gradient.angle);
}

// The overload for T must stand above this template: argument-dependent lookup does not search the
// print namespace for doubles or scene types, so a later one would not be found.
template <class T> std::string text(const Inheritable<T>& v) {
    // Tells apart two values that are equal in number but differ in origin: 0.5 prints as set(0.5)
    // or inherited(0.5).
    return (v.is_set() ? "set(" : "inherited(") + text(v.value) + ")";
}

inline std::string text(const NodeBox& b) {
    return fmt::format("NodeBox{{x {}, y {}, w {}, h {}, z {}, scale {} {}, rotation {}, pivot {} {}}}", b.x,
                       b.y, b.width, b.height, text(b.z_level), b.scale_x, b.scale_y, b.rotation, b.pivot_x,
                       b.pivot_y);
}

inline std::string text(const Style& s) {
    // The dash is optional and is read only after the test; a solid line prints none.
    const std::string dash = s.dash ? fmt::format("{} {}", s.dash->on, s.dash->off) : "none";
    return fmt::format("Style{{fill {}, stroke {}, stroke_width {}, alpha {}, dash {}, dash_offset {}}}",
                       text(s.fill_color), text(s.stroke_color), s.stroke_width, s.alpha, dash,
                       s.dash_offset);
}

inline std::string text(const PathCommand& command) {
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            // The branches not taken are discarded for each command type, so a type without x and
            // y still compiles. The last branch takes every type not named before it: a new
            // command with an id would print as Close until it gets its own branch.
            if constexpr (std::is_same_v<C, MoveCommand>)
                return fmt::format("Move{{id {}, {} {}}}", c.id, c.x, c.y);
            else if constexpr (std::is_same_v<C, LineCommand>)
                return fmt::format("Line{{id {}, {} {}}}", c.id, c.x, c.y);
            else if constexpr (std::is_same_v<C, CubicCommand>)
                return fmt::format("Cubic{{id {}, {} {}, c1 {} {}, c2 {} {}}}", c.id, c.x, c.y, c.c1_x,
                                   c.c1_y, c.c2_x, c.c2_y);
            else
                return fmt::format("Close{{id {}}}", c.id);
        },
        command);
}

} // namespace print

template <class T> void PrintTo(const Inheritable<T>& v, std::ostream* os) {
    *os << print::text(v);
}

inline void PrintTo(const Camera& c, std::ostream* os) {
    *os << fmt::format("Camera{{zoom {}, x {}, y {}}}", c.camera_zoom, c.camera_x, c.camera_y);
}

inline void PrintTo(const NodeBox& b, std::ostream* os) {
    *os << print::text(b);
}

inline void PrintTo(const Style& s, std::ostream* os) {
    *os << print::text(s);
}

inline void PrintTo(const TextStyle& s, std::ostream* os) {
    using print::text;
    *os << "TextStyle{fill " << text(s.fill_color) << ", stroke " << text(s.stroke_color) << ", stroke_width "
        << text(s.stroke_width) << ", alpha " << text(s.alpha) << ", font " << text(s.font_family)
        << ", size " << text(s.font_size) << ", weight " << text(s.font_weight) << ", italic "
        << text(s.italic) << ", underline " << text(s.underline) << ", strike " << text(s.strike) << "}";
}

inline void PrintTo(const RunOffset& o, std::ostream* os) {
    *os << fmt::format("RunOffset{{{}, {}}}", o.x, o.y);
}

inline void PrintTo(const RectNode& n, std::ostream* os) {
    *os << "RectNode{" << print::text(n.node_box) << ", " << print::text(n.style) << ", radius " << n.radius
        << "}";
}

inline void PrintTo(const EllipseNode& n, std::ostream* os) {
    *os << "EllipseNode{" << print::text(n.node_box) << ", " << print::text(n.style) << "}";
}

inline void PrintTo(const PathNode& n, std::ostream* os) {
    *os << "PathNode{" << print::text(n.style) << ", z " << print::text(n.z_level) << ", crop "
        << n.crop_start << ".." << n.crop_end << ", [";
    // Each command is followed by a space, so a filled list ends in a space before the bracket,
    // and an empty one prints as [].
    for (const auto& command : n.children)
        *os << print::text(command) << " ";
    *os << "]}";
}

} // namespace renderer_core::scene
