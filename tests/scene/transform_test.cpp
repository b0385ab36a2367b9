/*
 * Tests the 2D affine maths against worked numbers: how two matrices combine, how a box becomes a
 * matrix, and how an angle becomes its cosine and sine. Tables compare whole matrices written as
 * {a, b, c, d, e, f}. Placement is built by two routes, from a box and from loose numbers, and
 * both must agree.
 */
#include "scene/transform.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "scene/scene.hpp"

using renderer_core::scene::NodeBox;
using renderer_core::transform::AffineTransform;
namespace transform = renderer_core::transform;

namespace renderer_core::transform {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AffineTransform to be used in failure messages.
void PrintTo(const AffineTransform& t, std::ostream* os) {
    *os << "(" << t.a << ", " << t.b << ", " << t.c << ", " << t.d << ", " << t.e << ", " << t.f << ")";
}
} // namespace renderer_core::transform

// A point goes through self first. In the general case a = 1*7 + 2*9 = 25 and e = 5*7 + 6*9 + 11 =
// 100. Order matters: the offsets 10, 20 become 20, 60 only when the scale comes second.
TEST(Transform, ConcatAppliesSelfThenOther) {
    const AffineTransform sample{0.5f, 2, -3, 1.25f, 7, -9};
    struct Case {
        const char* name;
        AffineTransform self, other, expected;
    };
    const Case cases[] = {
        {"identity first", AffineTransform::identity(), sample, sample},
        {"identity second", sample, AffineTransform::identity(), sample},
        {"translate then scale",
         AffineTransform::translate(10, 20),
         AffineTransform::scale(2, 3),
         {2, 0, 0, 3, 20, 60}},
        {"scale then translate",
         AffineTransform::scale(2, 3),
         AffineTransform::translate(10, 20),
         {2, 0, 0, 3, 10, 20}},
        {"general", {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {25, 28, 57, 64, 100, 112}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.self.concat(c.other), c.expected);
    }
}

TEST(Transform, NodeBox) {
    struct Case {
        const char* name;
        NodeBox box;
        AffineTransform parent;
        AffineTransform expected;
    };
    // The size is fixed because no expected matrix depends on it: the pivot is a distance, not a
    // fraction of the size. With x 10, scale 2 and pivot 5, e = 10 + 5 - 2*5 = 5.
    auto box = [](double x, double y, double sx, double sy, double rotation, double px, double py) {
        NodeBox b;
        b.x = x;
        b.y = y;
        b.width = 40;
        b.height = 30;
        b.scale_x = sx;
        b.scale_y = sy;
        b.rotation = rotation;
        b.pivot_x = px;
        b.pivot_y = py;
        return b;
    };
    const float cos90 = -4.371139e-8f; // cos of π/2 rounded to 32 bits: not zero
    // Rounding residue is part of the expected values. In the half turn the sine is -8.742278e-8
    // instead of 0, and b is twice that because of the x scale of 2.
    const Case cases[] = {
        {"plain offset", box(10, 20, 1, 1, 0, 20, 15), {}, {1, 0, 0, 1, 10, 20}},
        {"scale about the pivot", box(10, 20, 2, 3, 0, 5, 5), {}, {2, 0, 0, 3, 5, 10}},
        {"inside a parent",
         box(10, 20, 2, 3, 0, 5, 5),
         AffineTransform::translate(100, 0),
         {2, 0, 0, 3, 105, 10}},
        {"quarter turn about the origin", box(0, 0, 1, 1, 90, 0, 0), {}, {cos90, 1, -1, cos90, 0, 0}},
        {"quarter turn about a pivot",
         box(0, 0, 1, 1, 90, 10, 0),
         {},
         {cos90, 1, -1, cos90, 10.000000437f, -10}},
        {"half turn scaled", box(0, 0, 2, 1, 180, 0, 0), {}, {-2, -1.7484555e-7f, 8.742278e-8f, -1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = transform::transform_node_box(c.box, c.parent);
        EXPECT_EQ(t, c.expected);
        auto loose = transform::positional_transform(c.parent, c.box.x, c.box.y, c.box.scale_x, c.box.scale_y,
                                                     c.box.rotation, static_cast<float>(c.box.pivot_x),
                                                     static_cast<float>(c.box.pivot_y));
        EXPECT_EQ(loose, t);
    }
}

TEST(Transform, PivotLandsWherePlaced) {
    NodeBox box;
    box.x = 3;
    box.y = 4;
    box.scale_x = 2.5;
    box.scale_y = 0.5;
    box.rotation = 37;
    box.pivot_x = 8;
    box.pivot_y = 6;
    // The pivot must land at (3 + 8, 4 + 6) whatever the scale and rotation. Those terms cancel
    // only up to rounding, hence the tolerant comparison.
    auto point = transform::transform_node_box(box, {}).map_point(8, 6);
    EXPECT_FLOAT_EQ(point.x, 11);
    EXPECT_FLOAT_EQ(point.y, 10);
}

// The one builder turns a rotation into its cosine and sine with π/180 rounded to each width, the bits
// that frames (32-bit) and evaluated values (64-bit) are fixed to; drawing's matrix has its linear part.
TEST(Transform, OwnTransformFixesTheAngleInEachWidth) {
    using transform::OwnTransform;
    for (double degrees : {0.0, 13.1, 90.0, 180.0, -377.7, 725.3}) {
        SCOPED_TRACE(degrees);
        const auto narrow = OwnTransform<float>::make(1, 2, 1.5f, -0.5f, static_cast<float>(degrees), 3, 4);
        // The angle is narrowed before the multiplication and std::cos takes its float overload;
        // working in double here could change the last bits.
        const float theta = static_cast<float>(degrees) * 0.017453292f;
        EXPECT_EQ(narrow.cos, std::cos(theta));
        EXPECT_EQ(narrow.sin, std::sin(theta));
        const AffineTransform matrix = transform::own_matrix(narrow);
        EXPECT_EQ(matrix.a, narrow.cos * 1.5f);
        EXPECT_EQ(matrix.b, narrow.sin * 1.5f);
        EXPECT_EQ(matrix.c, -narrow.sin * -0.5f);
        EXPECT_EQ(matrix.d, narrow.cos * -0.5f);

        const auto wide = OwnTransform<double>::make(1, 2, 1.5, -0.5, degrees, 3, 4);
        EXPECT_EQ(wide.cos, std::cos(degrees * 0.017453292519943295));
        EXPECT_EQ(wide.sin, std::sin(degrees * 0.017453292519943295));
    }
}
