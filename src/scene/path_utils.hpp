#pragma once
// Builders that turn scene shapes into verb lists, and two small verb utilities. Pure functions.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "scene/path_verb.hpp"
#include "scene/scene.hpp"

namespace renderer_core::path_utils {

using glyph_cache::PathVerb;

// The path as drawn whole, closes included.
std::vector<PathVerb> build_path_verbs(std::span<const scene::PathCommand> commands);

// The part of the path between two fractions of its length, as moves, lines and cubics only (a cropped
// path is never closed; its closing edges become lines). Crops that cover the whole length give the whole
// path with its closes.
std::vector<PathVerb> build_cropped_path_verbs(std::span<const scene::PathCommand> commands,
                                               double crop_start, double crop_end);

// The rectangle (0, 0)–(width, height), clockwise from the top edge, with corners of radius clamped to
// 0..min(width, height)/2 (a NaN radius counts as 0).
std::vector<PathVerb> build_rounded_rect_verbs(float width, float height, float radius);

// The rectangle (0, 0)–(width, height) with square corners, clockwise from the top-left corner, closed.
std::array<PathVerb, 5> build_rect_verbs(float width, float height);

std::vector<PathVerb> offset_verbs(std::span<const PathVerb> verbs, float dx, float dy);

struct Bounds {
    float x;
    float y;
    float width;
    float height;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

// Over every point, control points included, NaN coordinates ignored; none for a list without points.
std::optional<Bounds> verbs_bounds(std::span<const PathVerb> verbs);

} // namespace renderer_core::path_utils
