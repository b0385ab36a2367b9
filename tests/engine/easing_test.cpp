/*
 * Checks the named curves of engine::easing::remap in three ways: fixed values at chosen inputs,
 * shape over 999 samples, and behaviour close to both ends. The linear curve passes inputs outside
 * 0 to 1 through, while the others hold 0 below and 1 above.
 */
#include "engine/easing.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using engine::easing::remap;

TEST(Easing, CurvesAtFixedPoints) {
    struct Case {
        const char* name;
        double t;
        double expected;
    };
    // The in and out curves mirror each other, so their midpoint values sum to 1: 0.315357 +
    // 0.684643.
    const Case cases[] = {
        {"in", 0.5, 0.315357},  {"out", 0.5, 0.684643}, {"in_out", 0.5, 0.5}, {"out_back", 0.5, 1.087401},
        {"linear", 0.37, 0.37}, {"linear", -2, -2},     {"in", 0, 0},         {"in", -1, 0},
        {"in", 1, 1},           {"in", 7, 1},           {"out", 0, 0},        {"out", 1.5, 1},
        {"in_out", -0.1, 0},    {"in_out", 1, 1},       {"out_back", 0, 0},   {"out_back", 1, 1},
        {"out_back", -3, 0},    {"out_back", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " at " << c.t);
        EXPECT_NEAR(remap(c.name, c.t), c.expected, 0.000001);
    }
}

TEST(Easing, CurvesAreMonotonicWhereTheyShouldBeAndOutBackOvershoots) {
    double peak = 0;
    for (const char* name : {"in", "out", "in_out"}) {
        SCOPED_TRACE(name);
        double previous = 0;
        for (int i = 1; i < 1000; ++i) {
            double y = remap(name, i / 1000.0);
            EXPECT_GE(y, previous);
            EXPECT_LE(y, 1);
            previous = y;
        }
    }
    // Sampled apart from the others because out_back climbs above 1 and then falls back, so
    // neither check of the loop above holds for it.
    for (int i = 1; i < 1000; ++i)
        peak = std::max(peak, remap("out_back", i / 1000.0));
    EXPECT_NEAR(peak, 1.098, 0.001);
    // The overshoot passes 1 at about 37 % of the way.
    EXPECT_LT(remap("out_back", 0.36), 1);
    EXPECT_GT(remap("out_back", 0.38), 1);
}

TEST(Easing, NearFlatSlopeFallsBackToBisection) {
    // Near the ends some curves are almost flat in x; the solve still lands on a finite value in range.
    for (const char* name : {"in", "out", "in_out", "out_back"}) {
        SCOPED_TRACE(name);
        for (double t : {1e-9, 1e-4, 0.999999, 0.9999999999}) {
            double y = remap(name, t);
            EXPECT_TRUE(std::isfinite(y));
            EXPECT_GE(y, -0.01);
            EXPECT_LE(y, 1.1);
        }
    }
}

} // namespace
