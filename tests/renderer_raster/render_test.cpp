/*
 * Draws small scenes with the raster back end and checks sizes, error messages and single pixels
 * against values worked out by hand. A typical test loops over a table of cases: each case's
 * values go into a scene built with the shared helpers, the scene is rendered, and a few probe
 * pixels are compared with the expected bytes. Probes for solid shapes sit a little inside or
 * outside an edge, so that anti-aliasing cannot blur the answer. The early tests go through
 * render() and expect success; those for failures and for the fitted and buffer entry points call
 * the back end directly and look at its result. The constants shared by the tests are immutable,
 * so the tests can run in any order.
 */
#include "renderer_raster/render.hpp"
#include "scene/scene_geometry.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/scene_builders.hpp"
#include "raster_fixture.hpp"
#include "support/interrupt.hpp"

namespace scene = renderer_core::scene;
using renderer_core::color::Color;
using renderer_raster::Pixmap;
using renderer_raster::PremultipliedRgba;
using renderer_raster::RasterRenderer;
using namespace raster_fixture;
using namespace test_common;

namespace {

// Both constants are float because they go into float and double fields alike: widening inside
// braces is allowed and keeps NaN and infinity as they are.
constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// With components of exactly 0 or 1, these convert to the fixture's red_px, green_px and blue_px
// without rounding, so tests may compare with EXPECT_EQ.
const Color red{1, 0, 0, 1};
const Color green{0, 1, 0, 1};
const Color blue{0, 0, 1, 1};

// Builds a group whose camera has zoom 1 and looks at the centre of its box. Child coordinates
// then simply count from the box's corner: in a 40 x 40 box at (30, 30) a child at (10, 10) lands
// at 30 + 20 + (10 - 20) = 40 on both axes. Tests that need another view or a clip change the
// returned group.
scene::GroupNode group(scene::NodeBox b, std::vector<scene::Node> children) {
    scene::GroupNode g;
    g.node_box = std::move(b);
    g.camera = {1, b.width / 2, b.height / 2};
    g.children = std::move(children);
    return g;
}

} // namespace

TEST(RasterPixmapSize, RoundsAndSaturates) {
    struct Case {
        double width, height;
        float scale;
        std::uint32_t expected_width, expected_height;
    };
    // NaN or a sign error in one extent affects that side only, while a bad scale brings both
    // sides down to 1. The last row has the greatest side accepted here; one more is refused in
    // TooLargeFails.
    const Case cases[] = {
        {0, 0, 1, 1, 1},
        {1920, 1080, 0.5f, 960, 540},
        {1001, 3, 0.5f, 501, 2}, // halves away from zero
        {2.5, 0.4, 1, 3, 1},
        {-5, 10, 1, 1, 10},
        {not_a_number, 7, 1, 1, 7},
        {100, 100, -1, 1, 1},
        {100, 100, 0, 1, 1},
        {100, 100, not_a_number, 1, 1},
        {32767, 2, 1, 32767, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " at " << c.scale);
        const Pixmap p = render(make_scene(c.width, c.height, red), c.scale);
        EXPECT_EQ(p.width(), c.expected_width);
        EXPECT_EQ(p.height(), c.expected_height);
        EXPECT_EQ(p.pixel(0, 0), red_px);
        // The opposite corner must be full red too. For a width of 2.5 the third column is only
        // half inside the scene, yet the background has to fill it.
        EXPECT_EQ(p.pixel(p.width() - 1, p.height() - 1), red_px);
    }
}

// The limit applies to the scaled size: 20000 is accepted as an extent but 20000 × 2 = 40000 is
// not. Infinity counts as too large, unlike NaN, which the size test above sees turned into 1.
TEST(RasterPixmapSize, TooLargeFails) {
    struct Case {
        double width, height;
        float scale;
    };
    const Case cases[] = {{32768, 1, 1}, {1, 32768, 1},    {20000, 1, 2},
                          {1e12, 1, 1},  {infinity, 1, 1}, {1, 1, infinity}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " at " << c.scale);
        // Called directly, since render() in the fixture expects a picture and would report the
        // wanted failure as an error.
        const auto result = RasterRenderer::render_scene(make_scene(c.width, c.height, red), c.scale);
        // ASSERT rather than EXPECT, because error() may be read only when the result holds no
        // value.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "invalid scene dimensions");
    }
}

TEST(RasterBackground, ColourBytes) {
    struct Case {
        Color color;
        PremultipliedRgba expected;
    };
    const Case cases[] = {
        {{1, 0, 0, 1}, red_px},
        {{0.2f, 0.4f, 0.6f, 1}, {51, 102, 153, 255}},
        {{0.998f, 0.002f, 0.5f, 1}, {254, 1, 128, 255}},
        {{1, 1, 1, 0.5f}, {128, 128, 128, 128}},
        {{0.5f, 0.5f, 0.5f, 0.5f}, {64, 64, 64, 128}}, // trunc(0.25 × 255 + 0.5)
        {clear, {0, 0, 0, 0}},
        {{1.5f, 0, 0, 1}, black_px}, // out of range: opaque black
        {{0, 0, 0, -0.1f}, black_px},
        {{not_a_number, 0, 0, 1}, black_px},
        {{0, 0, 0, infinity}, black_px},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.color.r << " " << c.color.g << " " << c.color.b << " " << c.color.a);
        EXPECT_EQ(render(make_scene(4, 4, c.color)).pixel(2, 2), c.expected);
    }
}

// Fills of shapes must round just as the background does, so the rows repeat colours from
// ColourBytes. The fill is opaque and the probe lies well inside the rect, so no blending or edge
// coverage can alter the bytes.
TEST(RasterShapes, OpaqueFillsLandOnExactBytes) {
    struct Case {
        Color color;
        PremultipliedRgba expected;
    };
    const Case cases[] = {
        {{0.2f, 0.4f, 0.6f, 1}, {51, 102, 153, 255}},
        {{0.998f, 0.002f, 0.5f, 1}, {254, 1, 128, 255}},
        {{2, 0, 0, 1}, black_px},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.color.r << " " << c.color.g << " " << c.color.b);
        const Pixmap p = render(make_scene(40, 40, white, {rect(10, 10, 20, 20, c.color)}));
        EXPECT_EQ(p.pixel(20, 20), c.expected);
        EXPECT_EQ(p.pixel(5, 5), white_px);
    }
}

// Runs shape kinds and awkward boxes through the same two lists of probes. The background is
// white, so an unpainted probe must be exactly white, while a painted one is held to a looser test
// that thin or partly covered lines can pass.
TEST(RasterShapes, KindsAndDegenerateBoxes) {
    using scene::CloseCommand, scene::LineCommand, scene::MoveCommand;
    const std::vector<scene::PathCommand> triangle = {MoveCommand{0, 10, 10}, LineCommand{0, 90, 10},
                                                      LineCommand{0, 10, 90}, CloseCommand{}};
    scene::Node cropped = path(triangle, stroke(red, 4));
    // The closed outline is 80 + 80√2 + 80, about 273 units long, so a tenth of it runs from x =
    // 10 to about x = 37. That is why (30, 10) is painted and (45, 10) is not. The probe at (10,
    // 20) makes sure that the closing edge is absent as well.
    std::get<scene::PathNode>(cropped.kind).crop_end = 0.1; // about the first 27 units of the top edge
    struct Case {
        const char* name;
        scene::Node node;
        std::vector<std::pair<int, int>> painted, unpainted;
    };
    // A radius of 100 on a side of 60 is cut to 30, giving a circle around (50, 50). The centre of
    // pixel (25, 25) is 24.5 away on both axes, about 34.6 in all, and so outside it. A negative
    // width draws neither fill nor stroke, whereas a zero width still has its stroke.
    const Case cases[] = {
        {"rect", rect(20, 20, 60, 40, red), {{21, 21}, {79, 59}}, {{19, 19}, {81, 61}}},
        {"rect scaled at its pivot",
         [] {
             auto b = box(40, 40, 20, 20);
             // The pivot counts from the box's own corner, so (10, 10) is its centre, (50, 50) in
             // the scene. Only x is stretched: the box's 40 to 60 becomes 30 to 70, while y stays
             // at 40 to 60 and leaves (50, 35) bare.
             b.scale_x = 2, b.pivot_x = 10, b.pivot_y = 10;
             return rect(b, fill(red));
         }(),
         {{31, 50}, {69, 50}},
         {{50, 35}, {29, 50}}},
        {"rounded rect leaves its corners",
         rect(box(20, 20, 60, 60), fill(red), 20),
         {{50, 50}, {21, 50}},
         {{21, 21}, {79, 79}}},
        {"radius beyond half the side is a circle",
         rect(box(20, 20, 60, 60), fill(red), 100),
         {{50, 50}},
         {{25, 25}, {75, 25}}},
        {"negative width", rect(box(20, 20, -1, 40), stroke(red, 4)), {}, {{20, 30}, {19, 30}}},
        {"zero width draws only the stroke",
         rect(box(50, 20, 0, 60),
              [] {
                  auto s = stroke(red, 4);
                  // Blue has no red component, so if the fill showed at a painted probe, the r >
                  // 100 check would fail. The stroke, 4 wide and centred on x = 50, covers columns
                  // 48 to 51, which leaves column 53 white.
                  s.fill_color = blue;
                  return s;
              }()),
         {{50, 50}, {51, 50}},
         {{53, 50}}},
        {"ellipse",
         ellipse(box(20, 30, 60, 40), fill(red)),
         {{50, 50}, {22, 50}, {50, 32}},
         {{23, 33}, {77, 67}}},
        {"ellipse of infinite width", ellipse(box(20, 30, infinity, 40), fill(red)), {}, {{50, 50}}},
        {"path", path(triangle, fill(red)), {{15, 15}, {45, 45}}, {{60, 60}}},
        {"cropped path is an open stroke", cropped, {{20, 10}, {30, 10}}, {{45, 10}, {10, 20}, {30, 30}}},
        {"hairline", rect(box(20, 20, 60, 60), stroke(red, 0)), {{50, 20}, {20, 50}}, {{50, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pixmap p = render(make_scene(100, 100, white, {c.node}));
        for (auto [x, y] : c.painted) {
            const auto px = p.pixel(x, y);
            // Red over white keeps r at 255 and lowers g with coverage, so g < 200 asks for a
            // little over a fifth of the pixel. The test on r rejects blue and black. Exact bytes
            // would be too strict for the hairline and the curved edges.
            EXPECT_TRUE(px.g < 200 && px.r > 100) << x << ", " << y;
        }
        for (auto [x, y] : c.unpainted)
            EXPECT_EQ(p.pixel(x, y), white_px) << x << ", " << y;
    }
}

// A scene point p lands at scale × (canvas centre + zoom × (p - camera point)). With zoom 2 the
// square's 45 to 55 becomes 50 + 2 × (-5) = 40 to 60; with the camera at (0, 0) it becomes 95 to
// 105 and is cut off at 100; scale 2 gives 90 to 110. The probes stand one or more pixels either
// side of those edges.
TEST(RasterScene, Cameras) {
    // A red 10 x 10 square at (45, 45) on a 100 x 100 canvas.
    struct Case {
        const char* name;
        scene::Camera camera;
        float scale;
        std::vector<std::pair<int, int>> red_at, white_at;
    };
    const Case cases[] = {
        {"identity", {1, 50, 50}, 1, {{46, 46}, {54, 54}}, {{44, 44}, {56, 56}}},
        {"zoom 2 about the centre", {2, 50, 50}, 1, {{41, 41}, {59, 59}}, {{39, 39}, {61, 61}}},
        {"camera point at the top-left corner", {1, 0, 0}, 1, {{96, 96}}, {{46, 46}}},
        {"scale 2", {1, 50, 50}, 2, {{91, 91}, {109, 109}}, {{89, 89}, {111, 111}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make_scene(100, 100, white, {rect(45, 45, 10, 10, red)});
        s.camera = c.camera;
        const Pixmap p = render(s, c.scale);
        for (auto [x, y] : c.red_at)
            EXPECT_EQ(p.pixel(x, y), red_px) << x << ", " << y;
        for (auto [x, y] : c.white_at)
            EXPECT_EQ(p.pixel(x, y), white_px) << x << ", " << y;
    }
}

// Siblings are drawn by rising z, and equal values keep their list order, so the later one covers
// the earlier. NaN ranks above all numbers, and several NaNs tie among themselves. Plain < cannot
// give this order, because comparing with NaN is false both ways.
TEST(RasterScene, ZOrderIsStableAndPutsNaNLast) {
    // Every sibling covers the same square; the one drawn last shows.
    const Color palette[] = {red, green, blue, {1, 1, 0, 1}};
    // Runs parallel to palette: node i is painted with palette[i], so palette_px[drawn_last] is
    // the colour that must show. A row can have at most four z values.
    const PremultipliedRgba palette_px[] = {red_px, green_px, blue_px, {255, 255, 0, 255}};
    struct Case {
        std::vector<double> z;
        std::size_t drawn_last;
    };
    const double qnan = std::numeric_limits<double>::quiet_NaN();
    // In {2, 1, 1, 0} the first node wins although it is listed first. In {-0.0, 0.0} the two
    // zeros compare equal, so list order decides and index 1 shows; ordering them by sign or by
    // bits would need to agree with that only by chance.
    const Case cases[] = {
        {{2, 1, 1, 0}, 0},    {{1, 1, 0}, 1},         {{0, 1, 1}, 2},   {{qnan, 5, 0}, 0},
        {{0, qnan, qnan}, 2}, {{3, -INFINITY, 1}, 0}, {{-0.0, 0.0}, 1}, {{1, qnan, 2, 0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "drawn last: " << c.drawn_last);
        std::vector<scene::Node> nodes;
        for (std::size_t i = 0; i < c.z.size(); ++i)
            nodes.push_back(rect(10, 10, 20, 20, palette[i], c.z[i]));
        EXPECT_EQ(render(make_scene(40, 40, white, nodes)).pixel(20, 20), palette_px[c.drawn_last]);
    }
}

TEST(RasterScene, ZOrderAppliesToPathsByTheirOwnLevel) {
    auto p = path({scene::MoveCommand{0, 0, 0}, scene::LineCommand{0, 40, 0}, scene::LineCommand{0, 40, 40},
                   scene::LineCommand{0, 0, 40}, scene::CloseCommand{}},
                  fill(blue));
    // The path is listed before the rect, so blue can show only if the path's own level of 5 is
    // weighed against the rect's 1.
    std::get<scene::PathNode>(p.kind).z_level = scene::Inheritable<double>::set(5);
    EXPECT_EQ(render(make_scene(40, 40, white, {p, rect(0, 0, 40, 40, red, 1)})).pixel(20, 20), blue_px);
}

// A child point p lands at box corner + half the box + zoom × (p - group camera). The square's 10
// to 30 thus becomes 40 to 60 with the camera at (20, 20), 60 to 80 with it at (0, 0), and 30 to
// 70 with zoom 2. Each probe lies inside the result for its own row.
TEST(RasterGroups, TransformAlphaAndCamera) {
    // A group box of 40 x 40 at (30, 30) holding a red square at (10, 10) of its own coordinates.
    struct Case {
        const char* name;
        scene::Camera camera;
        double alpha;
        std::pair<int, int> probe;
        PremultipliedRgba expected;
    };
    const Case cases[] = {
        {"child inside the box", {1, 20, 20}, 1, {45, 45}, red_px},
        {"group camera moves the content", {1, 0, 0}, 1, {65, 65}, red_px},
        {"group camera zoom about the box centre", {2, 20, 20}, 1, {32, 32}, red_px},
        // No isolation: the child is painted with the reduced alpha over the white background.
        {"half transparent group", {1, 20, 20}, 0.5, {45, 45}, {255, 128, 128, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = group(box(30, 30, 40, 40), {rect(10, 10, 20, 20, red)});
        g.camera = c.camera;
        g.alpha = c.alpha;
        const Pixmap p = render(make_scene(100, 100, white, {{9, std::move(g)}}));
        const auto px = p.pixel(c.probe.first, c.probe.second);
        // Half red over white gives g and b of 255 × 0.5 = 127.5, which may round either way,
        // hence the tolerance of 1. Alpha is compared exactly, since painting over an opaque
        // background must leave it opaque.
        EXPECT_NEAR(px.r, c.expected.r, 1);
        EXPECT_NEAR(px.g, c.expected.g, 1);
        EXPECT_NEAR(px.b, c.expected.b, 1);
        EXPECT_EQ(px.a, c.expected.a);
    }
}

// The clip is given in fractions of the group's box: a width of 0.5 is 0.5 × 40 = 20, so x runs
// from 30 to 50, and an offset of 0.25 starts it at 40. A clip smaller than the box works even
// when clip_enabled is false; the flag matters for the full box and for values that are not
// finite.
TEST(RasterGroups, Clips) {
    // A group box of 40 x 40 at (30, 30); its child covers the whole canvas.
    struct Case {
        const char* name;
        double clip_x, clip_y, clip_w, clip_h;
        bool clip_enabled;
        double camera_zoom;
        std::vector<std::pair<int, int>> red_at, white_at;
    };
    // The row with zoom 3 has the same edges as the one with zoom 1, because the clip belongs to
    // the box and is not magnified with the content. An empty or negative clip drops the whole
    // group, rather than counting as no clip.
    const Case cases[] = {
        {"no clip draws beyond the box", 0, 0, 1, 1, false, 1, {{10, 10}, {50, 50}, {90, 90}}, {}},
        {"enabled clips to the box", 0, 0, 1, 1, true, 1, {{31, 31}, {68, 68}}, {{28, 50}, {72, 50}}},
        {"half width", 0, 0, 0.5, 1, false, 1, {{31, 50}, {48, 50}}, {{52, 50}, {28, 50}}},
        {"half width, before the camera", 0, 0, 0.5, 1, false, 3, {{31, 50}, {48, 50}}, {{52, 50}}},
        {"offset quarter", 0.25, 0.25, 0.5, 0.5, false, 1, {{41, 41}, {58, 58}}, {{38, 50}, {62, 50}}},
        {"negative width leaves the group out", 0, 0, -0.1, 1, false, 1, {}, {{31, 50}, {10, 10}}},
        {"zero width leaves the group out", 0, 0, 0, 1, false, 1, {}, {{30, 50}, {10, 10}}},
        {"NaN alone does not clip", 0, 0, not_a_number, 1, false, 1, {{10, 10}}, {}},
        {"NaN with clipping enabled leaves the group out", 0, 0, not_a_number, 1, true, 1, {}, {{50, 50}}},
        {"infinite leaves the group out", 0, 0, 1, infinity, true, 1, {}, {{50, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At zoom 1 the child spans -970 to 2030 on the canvas, and more at zoom 3, so a white
        // probe can only be the work of the clip.
        auto g = group(box(30, 30, 40, 40), {rect(-1000, -1000, 3000, 3000, red)});
        g.clip_x = c.clip_x, g.clip_y = c.clip_y, g.clip_w = c.clip_w, g.clip_h = c.clip_h;
        g.clip_enabled = c.clip_enabled;
        g.camera.camera_zoom = c.camera_zoom;
        const Pixmap p = render(make_scene(100, 100, white, {{9, std::move(g)}, rect(0, 95, 5, 5, blue)}));
        for (auto [x, y] : c.red_at)
            EXPECT_EQ(p.pixel(x, y), red_px) << x << ", " << y;
        for (auto [x, y] : c.white_at)
            EXPECT_EQ(p.pixel(x, y), white_px) << x << ", " << y;
        // The blue square lies outside the group's box, so a clip still in force after the group
        // would hide it. It also comes after the group in the list and therefore shows even where
        // the unclipped red covers the canvas.
        EXPECT_EQ(p.pixel(2, 97), blue_px) << "the sibling after the group";
    }
}

// The outer clip keeps x from 30 to 50. The inner box coincides with the outer one, and its clip
// keeps the lower half, y from 50 to 70. Only the overlap may be red: (35, 45) fails the inner
// clip and (55, 65) the outer one. At scale 2 both clips must grow with the content, hence the
// doubled probes.
TEST(RasterGroups, NestedClipsIntersectAndScale) {
    auto inner = group(box(0, 0, 40, 40), {rect(-1000, -1000, 3000, 3000, red)});
    inner.clip_y = 0.5;
    inner.clip_h = 0.5;
    auto outer = group(box(30, 30, 40, 40), {{8, std::move(inner)}});
    outer.clip_w = 0.5;
    const Pixmap p = render(make_scene(100, 100, white, {{9, std::move(outer)}}), 2);
    EXPECT_EQ(p.pixel(2 * 35, 2 * 65), red_px);
    EXPECT_EQ(p.pixel(2 * 35, 2 * 45), white_px);
    EXPECT_EQ(p.pixel(2 * 55, 2 * 65), white_px);
}

TEST(RasterGroups, ClipEdgeCoverageIsAntiAliased) {
    // The clip's right edge at x = 30 + 40 × 0.5125 = 50.5 covers half of pixel column 50.
    auto g = group(box(30, 30, 40, 40), {rect(-1000, -1000, 3000, 3000, red)});
    g.clip_w = 0.5125;
    const Pixmap p = render(make_scene(100, 100, white, {{9, std::move(g)}}));
    EXPECT_EQ(p.pixel(49, 50), red_px);
    const auto edge = p.pixel(50, 50);
    // Red and white both have r = 255, so partial coverage cannot change it. Only g shows the mix,
    // 255 × 0.5 = 127.5, with some room for how the coverage is rounded.
    EXPECT_EQ(edge.r, 255);
    EXPECT_NEAR(edge.g, 128, 2);
    EXPECT_EQ(p.pixel(51, 50), white_px);
}

// Angle 90 runs from left to right, 0 from bottom to top and 180 from top to bottom. The gradient
// line is as long as the box in that direction, so the vertical ones must go from black to white
// within 50 units, not 100.
TEST(RasterGradients, AnglesSpanTheBox) {
    // Black to white over a 100 x 50 rect placed at (0, 0).
    const scene::LinearGradient black_to_white{{{0, {0, 0, 0, 1}}, {1, {1, 1, 1, 1}}}, 0};
    struct Case {
        double angle;
        // Probes in order of the gradient line: each brighter than the one before.
        std::vector<std::pair<int, int>> along;
        // Probes across the line: all equal.
        std::vector<std::pair<int, int>> across;
    };
    const Case cases[] = {
        {90, {{1, 25}, {25, 25}, {50, 25}, {75, 25}, {98, 25}}, {{50, 1}, {50, 25}, {50, 48}}},
        {0, {{50, 48}, {50, 25}, {50, 1}}, {{1, 25}, {50, 25}, {98, 25}}},
        {180, {{50, 1}, {50, 25}, {50, 48}}, {{1, 25}, {50, 25}, {98, 25}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angle);
        auto gradient = black_to_white;
        gradient.angle = c.angle;
        // The red background gives gaps away: a pixel the gradient misses has r = 255 and g = 0
        // and fails the check that both are equal.
        const Pixmap p = render(make_scene(100, 50, red, {rect(box(0, 0, 100, 50), fill(gradient))}));
        // Starts below the byte range, so that a first probe of 0 still counts as brighter.
        int previous = -1;
        for (auto [x, y] : c.along) {
            const auto px = p.pixel(x, y);
            EXPECT_EQ(px.r, px.g) << x << ", " << y;
            EXPECT_EQ(px.a, 255);
            EXPECT_GT(int{px.r}, previous) << x << ", " << y;
            previous = px.r;
        }
        const auto first = p.pixel(c.along.front().first, c.along.front().second);
        const auto last = p.pixel(c.along.back().first, c.along.back().second);
        // At angle 0 the first probe, row 48, is 1.5 / 50 = 3 % along the line, a value of about
        // 8, and the last is at 97 %, about 247. A line stretched to the box's width would start
        // near 25 % and fail.
        EXPECT_LT(first.r, 10); // the line starts at the box's edge...
        EXPECT_GT(last.r, 245); // ...and ends at the opposite one
        for (auto [x, y] : c.across)
            EXPECT_EQ(p.pixel(x, y), p.pixel(c.across.front().first, c.across.front().second))
                << x << ", " << y;
    }
}

TEST(RasterGradients, StopsInListOrder) {
    // Offsets out of order: each is kept at least at the one before, so the second stop is at 0.6 as well.
    const scene::LinearGradient gradient{{{0.6, red}, {0.2, blue}, {1, blue}}, 90};
    // Both colours meet at x = 60 with no blend between them. Left of it the first stop's red
    // extends back to the start, so x = 30 is pure red; had the second stop stayed at 0.2, blue
    // would reach into that part.
    const Pixmap p = render(make_scene(100, 10, white, {rect(box(0, 0, 100, 10), fill(gradient))}));
    EXPECT_EQ(p.pixel(30, 5), red_px);
    EXPECT_EQ(p.pixel(80, 5), blue_px);
}

// A million stops (each added to Cairo one by one, it would take minutes) draw like the few that show:
// red on the left half, blue on the right.
TEST(RasterGradients, AMillionStopsDraw) {
    scene::LinearGradient gradient{{}, 90};
    // Dividing by 1e6, a double, keeps the offsets from collapsing to whole numbers. The colour
    // changes between 0.499999 and 0.5, that is at x = 50, far from both probes.
    for (int i = 0; i < 1'000'000; ++i)
        gradient.stops.push_back({i / 1e6, i < 500'000 ? red : blue});
    const Pixmap p = render(make_scene(100, 10, white, {rect(box(0, 0, 100, 10), fill(gradient))}));
    EXPECT_EQ(p.pixel(10, 5), red_px);
    EXPECT_EQ(p.pixel(90, 5), blue_px);
}

// Paints that are clear, empty or undefined must leave the exact white background, not a fallback
// colour. The style's alpha multiplies the paint, so 0 hides a gradient and a solid colour alike,
// though their own colours are opaque.
TEST(RasterGradients, InvisibleFillsPaintNothing) {
    struct Case {
        const char* name;
        scene::Paint paint;
        double style_alpha;
    };
    const Case cases[] = {
        {"all stops clear", scene::LinearGradient{{{0, {1, 0, 0, 0}}, {1, {0, 0, 1, 0}}}, 90}, 1},
        {"no stops", scene::LinearGradient{{}, 90}, 1},
        {"NaN angle", scene::LinearGradient{{{0, red}, {1, blue}}, not_a_number}, 1},
        {"style alpha 0", scene::LinearGradient{{{0, red}, {1, blue}}, 90}, 0},
        {"solid, style alpha 0", red, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto style = fill(c.paint);
        style.alpha = c.style_alpha;
        const Pixmap p = render(make_scene(40, 40, white, {rect(box(0, 0, 40, 40), style)}));
        EXPECT_EQ(p.pixel(20, 20), white_px);
    }
}

// With 10 on and 10 off, red covers 0 to 10, 20 to 30 and so on. An offset of 5 starts halfway
// through the first dash: red 0 to 5, a gap from 5 to 15, red again from 15 to 25, so 2 and 17 are
// red, 8 and 28 white. A pattern or offset that cannot be used is ignored, and the line itself
// still appears.
TEST(RasterStrokes, Dashes) {
    // A horizontal line from (0, 10) to (100, 10), 4 wide.
    struct Case {
        const char* name;
        std::optional<scene::Dash> dash;
        double offset;
        std::vector<int> red_x, white_x;
    };
    const Case cases[] = {
        {"solid", std::nullopt, 0, {5, 15, 95}, {}},
        {"10 on, 10 off", scene::Dash{10, 10}, 0, {5, 25, 45}, {15, 35}},
        {"offset 5", scene::Dash{10, 10}, 5, {2, 17}, {8, 28}},
        {"negative length is drawn solid", scene::Dash{-10, 10}, 0, {5, 15}, {}},
        {"all zero is drawn solid", scene::Dash{0, 0}, 0, {5, 15}, {}},
        {"NaN is drawn solid", scene::Dash{not_a_number, 10}, 0, {5, 15}, {}},
        {"infinite offset is drawn solid", scene::Dash{10, 10}, infinity, {5, 15}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto style = stroke(red, 4);
        style.dash = c.dash;
        style.dash_offset = c.offset;
        const Pixmap p = render(make_scene(
            100, 20, white, {path({scene::MoveCommand{0, 0, 10}, scene::LineCommand{0, 100, 10}}, style)}));
        for (int x : c.red_x)
            EXPECT_EQ(p.pixel(x, 10), red_px) << x;
        for (int x : c.white_x)
            EXPECT_EQ(p.pixel(x, 10), white_px) << x;
        // The line covers y from 8 to 12, so row 3 stays white whatever the dash pattern.
        EXPECT_EQ(p.pixel(50, 3), white_px);
    }
}

// Geometry that Cairo would refuse must skip the node and leave the context able to draw the next one.
TEST(RasterRobustness, RefusedGeometryIsSkippedAndLaterSiblingsDraw) {
    // Applies one change to an otherwise good box, so that whatever a row shows is due to that
    // change alone.
    const auto with_box = [](auto change) {
        auto b = box(10, 10, 20, 20);
        change(b);
        return rect(b, stroke(red, 2));
    };
    const auto dashed = [](double on, double off) {
        auto style = stroke(red, 2);
        style.dash = scene::Dash{on, off};
        return rect(box(10, 10, 20, 20), style);
    };
    auto zoom_zero = group(box(0, 0, 40, 40), {rect(10, 10, 20, 20, red)});
    zoom_zero.camera.camera_zoom = 0;
    // Copied before clip_enabled is set, to cover both routes: a zero zoom in a plain group and
    // one met while a clip is in use.
    auto clipped_zoom_zero = zoom_zero;
    clipped_zoom_zero.clip_enabled = true;
    struct Case {
        const char* name;
        scene::Node node;
        bool drawn_solid = false; // a refused dash pattern leaves the stroke solid
    };
    const Case cases[] = {
        {"scale 0", with_box([](scene::NodeBox& b) { b.scale_x = 0; })},
        {"scale NaN", with_box([](scene::NodeBox& b) { b.scale_y = not_a_number; })},
        {"infinite x", with_box([](scene::NodeBox& b) { b.x = infinity; })},
        {"NaN rotation", with_box([](scene::NodeBox& b) { b.rotation = not_a_number; })},
        {"NaN width", with_box([](scene::NodeBox& b) { b.width = not_a_number; })},
        {"negative dash", dashed(-1, 4), true},
        {"all-zero dash", dashed(0, 0), true},
        {"huge dash", dashed(1e300, 1e300), true},
        {"NaN stroke width", rect(box(10, 10, 20, 20), stroke(red, not_a_number))},
        {"group camera zoom 0", {7, zoom_zero}},
        {"clipping group with camera zoom 0", {7, clipped_zoom_zero}},
        {"path through NaN", path({scene::MoveCommand{0, 0, 0}, scene::LineCommand{0, not_a_number, 10},
                                   scene::LineCommand{0, 10, 10}},
                                  stroke(red, 2))},
        {"single-verb path", path({scene::MoveCommand{0, 5, 5}}, stroke(red, 2))},
        {"rounded rect of infinite size", rect(box(0, 0, infinity, infinity), fill(red), 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pixmap p = render(make_scene(40, 40, white, {c.node, rect(35, 35, 5, 5, blue)}));
        // A Cairo context that has met an error ignores all later drawing. If the refused geometry
        // had reached it, this square would be missing.
        EXPECT_EQ(p.pixel(37, 37), blue_px);
        if (c.drawn_solid) {
            // The stroke is 2 wide on the outline of a box from 10 to 30, so it fills column 10 at
            // the left and row 10 at the top completely. A missing or dashed stroke would leave
            // white at one of these probes or miss the outline altogether.
            EXPECT_EQ(p.pixel(10, 20), red_px);
            EXPECT_EQ(p.pixel(20, 10), red_px);
            continue;
        }
        // The skipped node itself leaves no trace.
        int painted = 0;
        // Stops at row 35, where the blue sibling begins; everything above it belongs to the
        // skipped node and must be white.
        for (std::uint32_t y = 0; y < 35; ++y)
            for (std::uint32_t x = 0; x < 40; ++x)
                painted += p.pixel(x, y) != white_px;
        EXPECT_EQ(painted, 0);
    }
}

// Checks that nesting neither exhausts the stack nor changes the picture. One level past the
// limit, the innermost content is dropped without an error, and siblings outside the deep tree are
// still drawn.
TEST(RasterRobustness, DeepNestingDrawsUpToTheDepthLimit) {
    struct Case {
        const char* name;
        int levels;
        bool clipped;
        bool drawn;
    };
    const Case cases[] = {
        {"10,000 groups", 10000, false, true},
        {"3,000 clipped groups", 3000, true, true},
        {"beyond the limit", renderer_core::scene_geometry::max_group_depth + 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene::Node node = rect(0, 0, 10, 10, red);
        // Builds the tree from the inside out, moving the previous node into a new group each
        // time. The boxes are all 10 x 10 at (0, 0) with centred cameras, so each level maps onto
        // itself and the red square stays in place at any depth.
        for (int i = 0; i < c.levels; ++i) {
            std::vector<scene::Node> children;
            children.push_back(std::move(node));
            scene::GroupNode g = group(box(0, 0, 10, 10), std::move(children));
            g.clip_enabled = c.clipped;
            node = {1, std::move(g)};
        }
        // Moved, not copied: copying a tree recurses as deep as it is.
        std::vector<scene::Node> children;
        children.push_back(std::move(node));
        children.push_back(rect(5, 5, 5, 5, blue));
        const Pixmap p = render(make_scene(10, 10, white, std::move(children)));
        // The blue square covers only 5 to 10, so (2, 2) shows what became of the nested tree and
        // (7, 7) that drawing went on after it.
        EXPECT_EQ(p.pixel(2, 2), c.drawn ? red_px : white_px);
        EXPECT_EQ(p.pixel(7, 7), blue_px);
    }
}

TEST(RasterFitted, LetterboxesOnBlack) {
    struct Case {
        std::uint32_t width, height;
        std::vector<std::pair<int, int>> picture, bars;
    };
    // The square scene is scaled to the shorter side and centred. In 300 x 200 it becomes 200 x
    // 200 with 50 columns of bar on each side, so the picture is columns 50 to 249. In 201 x 100
    // there are 101 spare columns: 50 to the left, 51 to the right.
    const Case cases[] = {
        {300, 200, {{50, 0}, {249, 199}, {150, 100}}, {{49, 100}, {250, 100}, {0, 0}, {299, 199}}},
        {200, 300, {{0, 50}, {199, 249}}, {{100, 49}, {100, 250}}},
        {201, 100, {{50, 0}, {149, 99}}, {{49, 50}, {150, 50}}}, // the odd pixel goes right
        {200, 200, {{0, 0}, {199, 199}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const auto result =
            renderer_raster::render_scene_fitted(make_scene(100, 100, red), c.width, c.height);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->width(), c.width);
        EXPECT_EQ(result->height(), c.height);
        for (auto [x, y] : c.picture)
            EXPECT_EQ(result->pixel(x, y), red_px) << x << ", " << y;
        for (auto [x, y] : c.bars)
            EXPECT_EQ(result->pixel(x, y), black_px) << x << ", " << y;
    }
}

TEST(RasterFitted, TranslucentBackgroundOverBlackIsOpaque) {
    const auto result = renderer_raster::render_scene_fitted(make_scene(10, 10, {1, 1, 1, 0.5f}), 20, 10);
    ASSERT_TRUE(result.has_value());
    // The fitted picture takes columns 5 to 14, so the probe is inside it and not on a bar. Half
    // white over the black gives 128 per colour, but alpha becomes 255, unlike the 128 that
    // ColourBytes expects for the same background. The parentheses keep the macro from splitting
    // the braces at their commas.
    EXPECT_EQ(result->pixel(10, 5), (PremultipliedRgba{128, 128, 128, 255}));
}

TEST(RasterFitted, UnusableTargetsFail) {
    struct Case {
        std::uint32_t width, height;
    };
    // Either side alone can spoil the target, whether it is zero or too large. The scene itself is
    // valid in each row.
    const Case cases[] = {{0, 100}, {100, 0}, {0, 0}, {40000, 100}, {100, 40000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const auto result =
            renderer_raster::render_scene_fitted(make_scene(100, 100, red), c.width, c.height);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "invalid target resolution");
    }
}

// Words are 0x00RRGGBB, row after row from the top left, so the green pixel at (1, 0) is word 1.
// The lengths cover an empty buffer, one ending within the first row, an exact fit and one with
// words to spare.
TEST(RasterBuffer, WritesRgbWordsUpToTheShorterLength) {
    // 4 x 2: a red background with a green pixel at (1, 0).
    const auto s = make_scene(4, 2, red, {rect(1, 0, 1, 1, green)});
    const std::uint32_t expected[] = {0xFF0000, 0x00FF00, 0xFF0000, 0xFF0000,
                                      0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000};
    // Its top byte is not zero, so it cannot be mistaken for a written pixel.
    constexpr std::uint32_t sentinel = 0xDEADBEEF;
    for (std::size_t length : {0u, 3u, 8u, 11u}) {
        SCOPED_TRACE(testing::Message() << "buffer of " << length);
        std::vector<std::uint32_t> buffer(length, sentinel);
        ASSERT_TRUE(renderer_raster::render_scene_to_buffer(s, 4, 2, buffer).has_value());
        for (std::size_t i = 0; i < length; ++i)
            EXPECT_EQ(buffer[i], i < 8 ? expected[i] : sentinel) << "word " << i;
    }
}

// Work called off on the drawing thread ends at the next node, as an interrupt does: with the flag set
// nothing but the background is drawn.
TEST(RasterBuffer, AStopEndsTheDrawingAtTheNextNode) {
    const auto s = make_scene(4, 2, red, {rect(1, 0, 1, 1, green), rect(2, 0, 1, 1, blue)});
    // The false round is the control: it shows that both squares are drawn when the scope is
    // present but the flag is clear.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped);
        const std::atomic<bool> stop{stopped};
        // Takes the flag's address, so the flag is declared first and is destroyed only after the
        // scope.
        const support::StopScope scope(&stop);
        std::vector<std::uint32_t> buffer(8);
        // A stopped drawing still reports success; the caller learns of the stop from the flag,
        // not from the result.
        ASSERT_TRUE(renderer_raster::render_scene_to_buffer(s, 4, 2, buffer).has_value());
        EXPECT_EQ(buffer[1], stopped ? 0xFF0000u : 0x00FF00u);
        EXPECT_EQ(buffer[2], stopped ? 0xFF0000u : 0x0000FFu);
    }
}

// The alpha byte is dropped, but the colour keeps its multiplied values, which look the same as
// the colour painted over black.
TEST(RasterBuffer, PremultipliedBytesWithoutAlpha) {
    std::vector<std::uint32_t> buffer(1);
    ASSERT_TRUE(renderer_raster::render_scene_to_buffer(make_scene(1, 1, {1, 0.5f, 0, 0.5f}), 1, 1, buffer));
    EXPECT_EQ(buffer[0], 0x804000u); // 128, trunc(0.25 × 255 + 0.5) = 64, 0
}

TEST(RasterBuffer, ZeroSizeFails) {
    std::vector<std::uint32_t> buffer(4, 7);
    const auto status = renderer_raster::render_scene_to_buffer(make_scene(2, 2, red), 0, 2, buffer);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "invalid target resolution");
    // The buffer was filled with 7 so that a partial write, even of black, would show up after the
    // failed call.
    EXPECT_EQ(buffer, std::vector<std::uint32_t>(4, 7));
}

// Each scene is fitted into its own part of the view. The strip, 40 x 10, goes into 20 x 10 at
// scale 0.5 and becomes 20 x 5, so 5 of its 10 rows are left black. Word y * 20 + x is pixel (x,
// y): row 20 is bar, row 25 picture and row 29 bar again.
TEST(RasterBuffer, StripBelowTheMainPicture) {
    // A 20 x 30 view: the square main scene fitted into 20 x 20 and the strip into the 10 rows below.
    const auto main = make_scene(10, 10, red);
    const auto strip = make_scene(40, 10, blue); // wider than the strip: letterboxed on black
    std::vector<std::uint32_t> buffer(20 * 30 + 5, 1);
    ASSERT_TRUE(renderer_raster::render_scene_with_strip_to_buffer(main, strip, 10, 20, 30, buffer));
    EXPECT_EQ(buffer[0], 0xFF0000u);
    EXPECT_EQ(buffer[19 * 20 + 19], 0xFF0000u);
    EXPECT_EQ(buffer[20 * 20 + 10], 0x000000u); // above the strip's picture, a black bar
    EXPECT_EQ(buffer[25 * 20 + 10], 0x0000FFu);
    EXPECT_EQ(buffer[29 * 20 + 19], 0x000000u);
    EXPECT_EQ(buffer[30 * 20], 1u) << "the tail is untouched";

    // Holds 25 of the 30 rows and so ends within the strip. The layout still follows the view's
    // height, not the buffer's length: the strip starts at row 20, and the last word, in row 24,
    // is already blue.
    std::vector<std::uint32_t> short_buffer(25 * 20, 1);
    ASSERT_TRUE(renderer_raster::render_scene_with_strip_to_buffer(main, strip, 10, 20, 30, short_buffer));
    EXPECT_EQ(short_buffer[24 * 20 + 19], 0x0000FFu);
    EXPECT_EQ(short_buffer[20 * 20], 0x000000u);
    EXPECT_EQ(short_buffer[19 * 20], 0xFF0000u);
}

// The strip must leave at least a row for the main picture and have a height itself. The buffer's
// 100 words are not the cause of the failures, since a short buffer is accepted elsewhere.
TEST(RasterBuffer, StripAsHighAsTheViewFails) {
    const auto s = make_scene(10, 10, red);
    std::vector<std::uint32_t> buffer(100);
    struct Case {
        std::uint32_t strip_height, width, height;
    };
    // In the last row the parts would be 10000 and 30000 high, each within the limit for a
    // picture, but the view as a whole is 40000 and is refused.
    const Case cases[] = {{30, 10, 30}, {40, 10, 30}, {0, 10, 30}, {10, 0, 30}, {30000, 10, 40000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.strip_height << " of " << c.width << " x " << c.height);
        const auto status = renderer_raster::render_scene_with_strip_to_buffer(s, s, c.strip_height, c.width,
                                                                               c.height, buffer);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().message(), "invalid target resolution");
    }
}
