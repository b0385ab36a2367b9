/*
 * Checks the estimate of what a path costs to draw and the plan made from it. estimate_path_cost
 * turns verbs, a transform and a range of rows into segments, length and row crossings; plan_path
 * decides whether a path is drawn and whether its dashes are kept. Both run over tables of cases,
 * and the log is captured around plan_path so that its warning is checked along with its decision.
 */
#include "scene/path_cost.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_log.hpp"

namespace pc = renderer_core::path_cost;
using namespace renderer_core::glyph_cache;
using renderer_core::transform::AffineTransform;

namespace {

// `count` lines back and forth between (0, 0) and (x, y).
std::vector<PathVerb> zigzag(std::size_t count, float x, float y) {
    std::vector<PathVerb> verbs{MoveTo{0, 0}};
    // Even i goes out to (x, y) and odd i comes back, so zigzag(3, 5, 0) is a move and then lines
    // to (5, 0), (0, 0) and (5, 0).
    for (std::size_t i = 0; i < count; ++i)
        verbs.push_back(i % 2 ? PathVerb{LineTo{0, 0}} : PathVerb{LineTo{x, y}});
    return verbs;
}

} // namespace

TEST(PathCost, EstimatesSegmentsLengthAndRows) {
    const pc::Rows frame{0, 1080};
    struct Case {
        const char* name;
        std::vector<PathVerb> verbs;
        AffineTransform to_device;
        double segments;
        double length;
        double row_crossings;
    };
    // A segment counts one crossing plus the frame rows it spans, so a line wholly below the frame
    // still counts 1. In the closed triangle the flat side spans no rows and the other two span 40
    // each: 3 + 40 + 40 = 83. The cubic's length is that of its control polygon, 3 · 100, and its
    // 100 rows are the height of its control points.
    const Case cases[] = {
        {"a line down the frame", {MoveTo{0, 0}, LineTo{0, 100}}, {}, 1, 100, 101},
        {"the same scaled by 2", {MoveTo{0, 0}, LineTo{0, 100}}, AffineTransform::scale(2, 2), 1, 200, 201},
        {"rows outside the frame are not crossed", {MoveTo{0, 2000}, LineTo{0, 3000}}, {}, 1, 1000, 1},
        {"a close draws the line back",
         {MoveTo{0, 0}, LineTo{30, 0}, LineTo{30, 40}, Close{}},
         {},
         3,
         120,
         83},
        // Flattened within 0.1 pixel: sqrt(6/8 · 141.4 / 0.1) = 32.6 pieces.
        {"a cubic", {MoveTo{0, 0}, CubicTo{0, 100, 100, 100, 100, 0}}, {}, 33, 300, 33 + 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pc::PathCost cost = pc::estimate_path_cost(c.verbs, c.to_device, frame);
        EXPECT_DOUBLE_EQ(cost.segments, c.segments);
        EXPECT_NEAR(cost.length, c.length, 1e-9);
        EXPECT_NEAR(cost.row_crossings, c.row_crossings, 1e-9);
    }
    // Vector output counts no rows.
    EXPECT_EQ(pc::estimate_path_cost(zigzag(10, 0, 1000), {}, std::nullopt).row_crossings, 0);
    EXPECT_EQ(pc::dash_count(600, 0.3, 0.3), 1000);
    EXPECT_EQ(pc::dash_count(600, 0, 0), 0);
}

TEST(PathCost, PlansLeaveOutWhatIsBeyondTheLimitsWithOneWarningEach) {
    const pc::Rows frame{0, 1080};
    struct Case {
        const char* name;
        std::vector<PathVerb> verbs;
        pc::PathUse use;
        bool raster;
        bool draw;
        bool dashed;
        std::string warning;
    };
    // The long lines add up to about 4e9, or some 6.7e9 dashes at 0.6 each, and lose only their
    // dashes. The 200,000 lines span about 216 million rows on a raster but none on a page, where
    // only the segment limit remains.
    const Case cases[] = {
        {"an ordinary dashed outline",
         zigzag(4, 500, 500),
         {true, true, std::pair{4.0, 2.0}, 2},
         true,
         true,
         true,
         ""},
        {"dashes 0.3/0.3 along lines 4e6 long",
         zigzag(1000, 4e6f, 48),
         {false, true, std::pair{0.3, 0.3}, 1},
         true,
         true,
         false,
         "dashes, more than the limit of 100000"},
        {"the same on a page",
         zigzag(1000, 4e6f, 48),
         {false, true, std::pair{0.3, 0.3}, 1},
         false,
         true,
         false,
         "stroke drawn solid"},
        {"200,000 lines across the frame",
         zigzag(200'000, 1920, 1080),
         {true, true, std::nullopt, 1},
         true,
         false,
         true,
         "path not drawn: its edges cross"},
        {"the same on a page",
         zigzag(200'000, 1920, 1080),
         {true, true, std::nullopt, 1},
         false,
         true,
         true,
         ""},
        {"300,000 lines on a page",
         zigzag(300'000, 10, 10),
         {true, false, std::nullopt, 0},
         false,
         false,
         true,
         "path not drawn: it flattens into 300000 line segments, more than the limit of 262144"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        pc::DrawPlan plan;
        {
            test_common::CapturedLog capture(log, "warn");
            plan = pc::plan_path(c.verbs, {}, c.raster ? std::optional(frame) : std::nullopt, c.use);
        }
        EXPECT_EQ(plan.draw, c.draw);
        // dashed turns false only when dashes are given up: it stays true for a path without a
        // pattern and for one that is not drawn.
        EXPECT_EQ(plan.dashed, c.dashed);
        if (c.warning.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
    }
}
