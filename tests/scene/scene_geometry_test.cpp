/*
 * Checks the geometry that places scene content: the camera's transform, the order of z levels,
 * the clip rectangle of a group and the line along which a gradient runs. The functions are called
 * directly with plain values, and no result feeds into another. Many cases use NaN or infinity,
 * for which the functions must still give a defined answer: a fixed place in the order, or no
 * rectangle or line at all.
 */
#include "scene/scene_geometry.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace scene = renderer_core::scene;
using renderer_core::scene_geometry::ClipRect;
using renderer_core::scene_geometry::GradientLine;
using renderer_core::transform::AffineTransform;

namespace {
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
} // namespace

TEST(SceneGeometry, CameraTransform) {
    struct Case {
        const char* name;
        scene::Camera camera;
        double width, height;
        AffineTransform expected;
    };
    // The camera holds zoom, x and y, and its point lands in the middle of the view. The offset is
    // half the size minus zoom times the position, so zoom 2 at (50, 25) gives 50 - 100 = -50 and
    // 25 - 50 = -25.
    const Case cases[] = {
        {"centred camera is the identity", {1, 50, 25}, 100, 50, AffineTransform::identity()},
        {"top-left corner to the centre", {1, 0, 0}, 100, 50, {1, 0, 0, 1, 50, 25}},
        {"zoom about the centre", {2, 50, 25}, 100, 50, {2, 0, 0, 2, -50, -25}},
        {"halves in f64 first", {1, 0, 0}, 16777217, 1, {1, 0, 0, 1, 8388608.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renderer_core::scene_geometry::camera_transform(c.camera, c.width, c.height), c.expected);
    }
}

TEST(SceneGeometry, ZOrderIsTotal) {
    struct Case {
        double left, right;
        bool less;
    };
    // NaN sorts after everything else, infinity included, and two NaNs are equivalent. With the
    // plain < operator NaN would seem equivalent to every number, which breaks the strict weak
    // ordering that standard sorts require.
    const Case cases[] = {
        {0, 1, true},
        {1, 0, false},
        {1, 1, false},
        {-0.0, 0.0, false},
        {5, not_a_number, true},
        {not_a_number, 5, false},
        {not_a_number, not_a_number, false},
        {infinity, not_a_number, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << " < " << c.right);
        EXPECT_EQ(renderer_core::scene_geometry::z_less(c.left, c.right), c.less);
    }
}

TEST(SceneGeometry, GroupClipRect) {
    struct Case {
        const char* name;
        double x, y, w, h;
        bool enabled;
        bool clips;
        std::optional<ClipRect> rect;
    };
    // The clip is given in fractions of the 40 by 20 box, so x 0.5 and w 0.5 give 20 to 40.
    // Without the flag a group clips only if the rectangle cuts into its box; one that reaches
    // beyond it does not. The two answers are independent: a negative width clips but has no
    // rectangle, and neither does a NaN or infinite size.
    const Case cases[] = {
        {"whole box", 0, 0, 1, 1, false, false, ClipRect{0, 0, 40, 20}},
        {"whole box, enabled", 0, 0, 1, 1, true, true, ClipRect{0, 0, 40, 20}},
        {"right half", 0.5, 0, 0.5, 1, false, true, ClipRect{20, 0, 40, 20}},
        {"beyond the box", -0.5, 0, 2, 1, false, false, ClipRect{-20, 0, 60, 20}},
        {"empty", 0, 0, 0, 1, false, true, ClipRect{0, 0, 0, 20}},
        {"negative width", 0, 0, -0.1, 1, false, true, std::nullopt},
        {"NaN alone does not clip", 0, 0, not_a_number, 1, false, false, std::nullopt},
        {"infinite", 0, 0, 1, infinity, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene::GroupNode group;
        group.node_box.width = 40;
        group.node_box.height = 20;
        group.clip_x = c.x, group.clip_y = c.y, group.clip_w = c.w, group.clip_h = c.h;
        group.clip_enabled = c.enabled;
        EXPECT_EQ(renderer_core::scene_geometry::group_clips(group), c.clips);
        const auto rect = renderer_core::scene_geometry::group_clip_rect(group);
        ASSERT_EQ(rect.has_value(), c.rect.has_value());
        if (!rect)
            continue;
        EXPECT_EQ(rect->left, c.rect->left);
        EXPECT_EQ(rect->top, c.rect->top);
        EXPECT_EQ(rect->right, c.rect->right);
        EXPECT_EQ(rect->bottom, c.rect->bottom);
    }
}

TEST(SceneGeometry, GradientLineSpansTheBounds) {
    // Half the length of the box's projection onto the 45 degree direction, about 53.03. The line
    // is centred on (50, 25) and runs from (12.5, 62.5) to (87.5, -12.5), past the box, so that
    // the end colours fall exactly on its corners. Angles turn clockwise from straight up, with y
    // growing downwards.
    const float half_45 = (100 * std::sin(0.7853982f) + 50 * std::cos(0.7853982f)) / 2;
    struct Case {
        double angle;
        GradientLine expected;
    };
    const Case cases[] = {
        {0, {50, 50, 50, 0}},    // bottom edge to top edge
        {90, {0, 25, 100, 25}},  // left edge to right edge
        {180, {50, 0, 50, 50}},  // top to bottom
        {-90, {100, 25, 0, 25}}, // right to left
        {45,
         {50 - half_45 * 0.70710677f, 25 + half_45 * 0.70710677f, 50 + half_45 * 0.70710677f,
          25 - half_45 * 0.70710677f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angle);
        const auto line = renderer_core::scene_geometry::gradient_line({0, 0, 100, 50}, c.angle);
        ASSERT_TRUE(line.has_value());
        EXPECT_NEAR(line->start_x, c.expected.start_x, 1e-4);
        EXPECT_NEAR(line->start_y, c.expected.start_y, 1e-4);
        EXPECT_NEAR(line->end_x, c.expected.end_x, 1e-4);
        EXPECT_NEAR(line->end_y, c.expected.end_y, 1e-4);
    }
    EXPECT_FALSE(renderer_core::scene_geometry::gradient_line({0, 0, 100, 50}, not_a_number).has_value());
    EXPECT_FALSE(renderer_core::scene_geometry::gradient_line({0, 0, 100, 50}, infinity).has_value());
}
