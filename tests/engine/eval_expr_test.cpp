// Expressions, keyframe tracks and the blending of values between keyframes.

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_log.hpp"
#include "engine/eval.hpp"
#include "engine/eval_expr.hpp"
#include "eval_fixture.hpp"

namespace {

using namespace eval_fixture;

// ---- Number operations ----

TEST(Expressions, NumberOperations) {
    // The expected value is the printed text rather than a double, so infinities, NaN and error
    // messages fit in the same table as plain numbers. NaN could not be compared with == anyway,
    // since it is unequal to itself.
    struct Case {
        const char* expr;
        std::string expected;
    };
    // A divisor closer to zero than 0.000001 gives 0 instead of a huge quotient, while 0.000001
    // itself still divides: 1 / 0.000001 = 1000000. norm divides its first operand by the length
    // of the pair, so 3 and 4 give 3 / 5 = 0.6; a very short pair such as (0.001, 0.001) gives 0.
    // 1e308 * 10 overflows to infinity, and infinity minus itself is NaN; max then returns the
    // other operand, and NaN only if both are NaN.
    const Case cases[] = {
        {"3.5", "3.5"},
        {R"(["+", 1, 2])", "3"},
        {R"(["-", 1, 2.5])", "-1.5"},
        {R"(["*", -2, 4])", "-8"},
        {R"(["/", 1, 4])", "0.25"},
        {R"(["/", 1, 0])", "0"},
        {R"(["/", 1, 0.0000009])", "0"},
        {R"(["/", 1, -0.0000009])", "0"},
        {R"(["/", 1, 0.000001])", "1000000"},
        {R"(["/", 0, 0])", "0"},
        {R"(["norm", 0.001, 0.001])", "0"},
        {R"(["norm", 3, 4])", "0.6"},
        {R"(["norm", -4, 3])", "-0.8"},
        {R"(["norm", 0.01, 0])", "1"},
        {R"(["max", 1, 2])", "2"},
        {R"(["max", 2, -1])", "2"},
        {R"(["max", ["*", 1e308, 10], 1])", "inf"},
        {R"(["max", ["-", ["*", 1e308, 10], ["*", 1e308, 10]], 7])", "7"},
        {R"(["max", -7, ["-", ["*", 1e308, 10], ["*", 1e308, 10]]])", "-7"},
        {R"(["max", ["*", 0, ["*", 1e308, 10]], ["*", 0, ["*", 1e308, 10]]])", "nan"},
        {R"(["+", ["*", 0, ["*", 1e308, 10]], 1])", "nan"},
        {R"(["*", ["*", 1e308, 10], -1])", "-inf"},
        {R"(["/", ["*", 1e308, 10], 2])", "inf"},
        {R"(["+", ["*", 2, 3], ["/", 9, 3]])", "9"},
        {R"(["auto_x", -1])", "0"},
        {R"(["auto_y", -1])", "0"},
        {R"(["auto_w", -1])", "200"},
        {R"(["auto_h", -1])", "100"},
        {R"(["auto_w", 9])", "error: node NodeId(9) not found"},
        {R"(["auto_x", 9])", "error: node NodeId(9) not found"},
        {R"(["+", ["auto_w", 9], ["auto_h", 8]])", "error: node NodeId(9) not found"},
        {R"(["+", 1, ["auto_h", 8]])", "error: node NodeId(8) not found"},
        {R"(["auto_w", 0])", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        // Evaluation runs at frame 0 in the fixture's scene, which is 200 by 100 and defines one
        // rect. That is where the sizes for id -1 come from, and why 0 is the one node id in the
        // table that resolves.
        EXPECT_EQ(show(eval_number(c.expr)), c.expected);
    }
}

TEST(Expressions, OperandsAreEvaluatedInOrderBeforeTheOperation) {
    // map_x evaluates x, then y, then maps: the first failing operand wins.
    EXPECT_EQ(show(eval_number(R"(["map_x", 0, 0, ["auto_w", 7], ["auto_w", 8]])")),
              "error: node NodeId(7) not found");
    // A valid x lets evaluation go on to y, whose failure then becomes the result.
    EXPECT_EQ(show(eval_number(R"(["map_x", 0, 0, 1, ["auto_w", 8]])")), "error: node NodeId(8) not found");
    // Node 0 is a rect, not a path, yet the error reported is that of the operand: operands are
    // evaluated before the node is judged.
    EXPECT_EQ(show(eval_number(R"(["path_y", 0, ["auto_h", 6]])")), "error: node NodeId(6) not found");
}

TEST(Expressions, OtherTypes) {
    // plain_animation returns a reference to a static document, so the scene outlives the context
    // built on it.
    EvalCtx ctx(plain_animation().scenes[0], 0);
    auto text = values::eval(parse_expr<values::SharedText>(R"("hello")"), ctx);
    ASSERT_TRUE(text);
    // The first dereference opens the result, the second the shared pointer to the text.
    EXPECT_EQ(**text, "hello");
    auto flag = values::eval(parse_expr<bool>("true"), ctx);
    ASSERT_TRUE(flag);
    EXPECT_TRUE(*flag);
    auto color = values::eval(parse_expr<values::Color>(R"("#0000ff")"), ctx);
    ASSERT_TRUE(color);
    EXPECT_EQ(color->color, (scene::Color{0, 0, 1, 1}));
    auto paint =
        values::eval(parse_expr<values::Paint>(R"(["gradient", [[0, "red"], [1, "blue"]], 45])"), ctx);
    ASSERT_TRUE(paint);
    // std::get throws if the paint holds another form, so a gradient read as a solid fails here
    // and not in the checks below.
    auto& gradient = std::get<values::Paint::LinearGradient>(paint->value);
    ASSERT_EQ(gradient.stops.size(), 2u);
    EXPECT_EQ(gradient.stops[1].first, 1);
    EXPECT_EQ(gradient.stops[1].second.color, (scene::Color{0, 0, 1, 1}));
    EXPECT_EQ(gradient.angle, 45);
}

TEST(Expressions, CollectStrings) {
    // The track has a repeated text, a hold without a value and a nested track. Collecting takes
    // no frame, so it must find the strings of every key at once, including those inside the
    // nested track.
    auto expr = parse_expr<values::SharedText>(
        R"({"k": [[0, "a.png"], [5], [10, {"k": [[0, "b.png"], [3, "a.png"]]}, "linear"], [20, "c.png"]]})");
    values::SharedTextSet found;
    values::collect_strings(expr, found);
    // The inserted pointer is a fresh allocation, so the set has to compare the texts and not the
    // addresses; otherwise the list below would have a second c.png.
    found.insert(std::make_shared<const std::string>("c.png")); // equal content is not added twice
    std::vector<std::string> texts;
    for (const auto& text : found)
        texts.push_back(*text);
    EXPECT_EQ(texts, (std::vector<std::string>{"a.png", "b.png", "c.png"}));
}

// ---- Keyframe tracks ----

TEST(Tracks, Numbers) {
    struct Case {
        const char* track;
        std::uint32_t frame;
        double expected;
    };
    // The easing named in a key shapes the stretch that ends at that key. Linear from 0 to 100
    // over 20 frames gives 100 * 5 / 20 = 25 at frame 5. With holds at 10 and 12 the last one sets
    // the start, so frame 16 is at (16 - 12) / (20 - 12) = 0.5 and gives 50. In the nested case
    // the left value is 2 * 3 = 6, the inner track gives 5 at frame 5, and halfway between them is
    // 5.5. out_back passes its target before settling, hence 108.7401.
    const Case cases[] = {
        {R"({"k": [[0, 0], [20, 100, "linear"]]})", 5, 25},
        {R"({"k": [[0, 0], [20, 100, "linear"]]})", 0, 0},
        {R"({"k": [[0, 0], [20, 100, "linear"]]})", 20, 100},
        {R"({"k": [[0, 0], [20, 100, "in"]]})", 10, 31.5357},
        {R"({"k": [[0, 0], [20, 100, "out"]]})", 10, 68.4643},
        {R"({"k": [[0, 0], [20, 100, "in_out"]]})", 10, 50},
        {R"({"k": [[0, 0], [20, 100, "out_back"]]})", 10, 108.7401},
        // Step: the previous value until the key's own frame.
        {R"({"k": [[0, 0], [20, 100]]})", 0, 0},
        {R"({"k": [[0, 0], [20, 100]]})", 19, 0},
        {R"({"k": [[0, 0], [20, 100]]})", 20, 100},
        {R"({"k": [[0, 0], [20, 100]]})", 21, 100},
        // A hold keeps the keyed value up to itself; the next key interpolates from the hold's frame.
        {R"({"k": [[0, 0], [10], [20, 100, "linear"]]})", 5, 0},
        {R"({"k": [[0, 0], [10], [20, 100, "linear"]]})", 10, 0},
        {R"({"k": [[0, 0], [10], [20, 100, "linear"]]})", 15, 50},
        {R"({"k": [[0, 0], [10], [12], [20, 100, "linear"]]})", 16, 50},
        {R"({"k": [[0, 4], [10, 8, "linear"], [15]]})", 30, 8},
        // Before the first key, its value; after the last, the last.
        {R"({"k": [[10, 5], [20, 7, "linear"]]})", 3, 5},
        {R"({"k": [[10, 5], [20, 7, "linear"]]})", 25, 7},
        {R"({"k": [[0, 1]]})", 4000000000u, 1},
        // Keyframe values are expressions, nested tracks evaluated at the same frame.
        {R"({"k": [[0, ["*", 2, 3]], [10, {"k": [[0, 0], [10, 10, "linear"]]}, "linear"]]})", 5, 5.5},
        {R"({"k": [[0, 0], [4294967295, 4294967295, "linear"]]})", 2147483648u, 2147483648.0},
        // No keyed value at or before the frame: the neutral value.
        {R"({"k": []})", 5, 0},
        {R"({"k": [[0], [10, 5, "linear"]]})", 5, 0},
        {R"({"k": [[0], [10, 5, "linear"]]})", 10, 5},
        {R"({"k": [[3]]})", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.track << " at " << c.frame);
        auto value = eval_number(c.track, c.frame);
        // A failed row ends the whole test, because the next line reads the value.
        ASSERT_TRUE(value) << value.error().message();
        // The eased values in the table are rounded to four decimals, so an exact comparison would
        // fail.
        EXPECT_NEAR(*value, c.expected, 0.0001);
    }
}

TEST(Tracks, RightValueIsEvaluatedOnlyToInterpolate) {
    struct Case {
        const char* track;
        std::uint32_t frame;
        std::string expected;
    };
    // The same track succeeds at frame 0, exactly on its first key, and fails at frame 5, where
    // blending needs the right value. When both sides fail, the left error is reported, so the
    // left is evaluated first. Ahead of the first key that key's value is used, so its failure
    // shows up at frame 1 although the key is at frame 5.
    const Case cases[] = {
        // Behind a step or a hold the failing right value is never evaluated.
        {R"({"k": [[0, 1], [10, ["auto_w", 99]]]})", 5, "1"},
        {R"({"k": [[0, 1], [10], [20, ["auto_w", 99], "linear"]]})", 5, "1"},
        {R"({"k": [[0, 1], [10, ["auto_w", 99], "linear"]]})", 0, "1"},
        {R"({"k": [[0, 1], [10, ["auto_w", 99], "linear"]]})", 5, "error: node NodeId(99) not found"},
        {R"({"k": [[0, ["auto_w", 98]], [10, ["auto_w", 99], "linear"]]})", 5,
         "error: node NodeId(98) not found"},
        {R"({"k": [[5, ["auto_w", 98]]]})", 1, "error: node NodeId(98) not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.track << " at " << c.frame);
        EXPECT_EQ(show(eval_number(c.track, c.frame)), c.expected);
    }
}

TEST(Tracks, TextBoolColorAndEmptyTracks) {
    const SingleScene& s = plain_animation().scenes[0];
    // Frame 5 is the midpoint of the 0 to 10 tracks below, where a value that can blend shows an
    // even mix.
    EvalCtx mid(s, 5);
    auto text =
        values::eval(parse_expr<values::SharedText>(R"({"k": [[0, "a"], [10, "b", "linear"]]})"), mid);
    // Text has no in-between values: the left one stays at the midpoint even though the key asks
    // for linear easing. The bool below behaves the same way.
    ASSERT_TRUE(text);
    EXPECT_EQ(**text, "a");
    auto flag = values::eval(parse_expr<bool>(R"({"k": [[0, false], [10, true, "in"]]})"), mid);
    ASSERT_TRUE(flag);
    EXPECT_FALSE(*flag);
    auto color = values::eval(
        parse_expr<values::Color>(R"({"k": [[0, "#ff0000"], [10, "#0000ff00", "linear"]]})"), mid);
    ASSERT_TRUE(color);
    // Alpha is blended like the other channels: from 1 in #ff0000 to 0 in #0000ff00, which makes
    // 0.5.
    EXPECT_EQ(color->color, (scene::Color{0.5f, 0, 0.5f, 0.5f}));

    auto empty_text = values::eval(parse_expr<values::SharedText>(R"({"k": []})"), mid);
    ASSERT_TRUE(empty_text);
    // The neutral text is a real, empty string and not a null pointer, so code that reads a text
    // need not treat an empty track specially.
    ASSERT_TRUE(*empty_text);
    EXPECT_EQ(**empty_text, "");
    // A lone hold has no keyed value to keep, so it gives the neutral value just as a track
    // without keys does.
    auto empty_color = values::eval(parse_expr<values::Color>(R"({"k": [[7]]})"), mid);
    ASSERT_TRUE(empty_color);
    EXPECT_EQ(empty_color->color, scene::Color{});
    auto empty_paint = values::eval(parse_expr<values::Paint>(R"({"k": []})"), mid);
    ASSERT_TRUE(empty_paint);
    EXPECT_EQ(std::get<values::Paint::Solid>(empty_paint->value).color.color, scene::Color{});
}

TEST(Tracks, TraceEvents) {
    std::string lines;
    // Events are written into the string passed here, so the loop clears it before each evaluation
    // to see one row's events alone.
    test_common::CapturedLog capture(lines, "trace");
    struct Case {
        std::uint32_t frame;
        std::string event;
    };
    const char* track = R"({"k": [[10, 0], [20, 100, "linear"], [25], [30, 1], [40, 5, "in"]]})";
    // Frame 22 has a hold as its right key and frame 27 a key without easing, so both report that
    // nothing is interpolated. At frame 35 the halfway point is eased by "in" to about 0.315357,
    // as in the 31.5357 case of the number tracks. The row gives only the leading digits, which is
    // enough for a substring search.
    const Case cases[] = {
        {5, ""},
        {10, "engine::avalue: exact keyframe frame=10"},
        {15, "engine::avalue: interpolating frame=15 left_f=10 right_f=20 t=0.5"},
        {22, "engine::avalue: sharp or hold, no interpolation frame=22"},
        {27, "engine::avalue: sharp or hold, no interpolation frame=27"},
        {35, "engine::avalue: interpolating frame=35 left_f=30 right_f=40 t=0.3153"},
        {45, "engine::avalue: holding (no right keyframe) frame=45 left_f=40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        lines.clear();
        ASSERT_TRUE(eval_number(track, c.frame));
        if (c.event.empty()) {
            // Ahead of the first key the value is returned without any event.
            EXPECT_EQ(lines, "");
        } else {
            EXPECT_NE(lines.find(" TRACE av.eval: " + c.event), std::string::npos) << lines;
            // Counting line ends catches an extra event, which the search above would miss.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        }
    }
    // The frame span carries the scene-local frame; a node's span nests inside it.
    AnimationDef def =
        load(scene_json("", "", "", 10) + "," +
             scene_json(R"({"kind": "rect", "x": {"k": [[0, 0], [6, 6, "linear"]]}, "y": 0, "w": 1,
                                           "h": 1})",
                        "0", "", 10));
    // The last row's event must go, or it would stay in front of the lines of the scene build.
    lines.clear();
    // Each scene has 10 frames, so frame 13 of the document is frame 3 of the second scene, where
    // x is at t = 3 / 6 = 0.5.
    ASSERT_TRUE(def.build_scene(13, FrameSelector{}));
    EXPECT_NE(lines.find(
                  " TRACE frame{frame=3}:node.eval{node_id=0}:av.eval: engine::avalue: interpolating frame=3 "
                  "left_f=0 right_f=6 t=0.5\n"),
              std::string::npos)
        << lines;
}

// ---- Blending ----

values::Paint solid(float r, float g, float b, float a) {
    // The inner braces build the scene colour, the next pair the values::Color around it, and the
    // outer pair the solid form.
    return values::Paint{values::Paint::Solid{{{r, g, b, a}}}};
}
values::Paint gradient(std::vector<std::pair<double, scene::Color>> stops, double angle) {
    values::Paint::LinearGradient out{{}, angle};
    for (auto& [offset, color] : stops)
        out.stops.emplace_back(offset, values::Color{color});
    return values::Paint{std::move(out)};
}

// This overload hides the fixture's show for unqualified calls from here on, because names from a
// using directive count as members of an enclosing namespace. A test placed below that prints
// numbers has to write eval_fixture::show.
std::string show(const values::Paint& paint) {
    if (auto* s = std::get_if<values::Paint::Solid>(&paint.value))
        return fmt::format("solid({},{},{},{})", s->color.color.r, s->color.color.g, s->color.color.b,
                           s->color.color.a);
    const auto& g = std::get<values::Paint::LinearGradient>(paint.value);
    std::string out = fmt::format("gradient({}:", g.angle);
    for (const auto& [offset, color] : g.stops)
        out += fmt::format(" {}@({},{},{},{})", offset, color.color.r, color.color.g, color.color.b,
                           color.color.a);
    return out + ")";
}

TEST(Blending, Paints) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const scene::Color red{1, 0, 0, 1}, blue{0, 0, 1, 1}, white{1, 1, 1, 1};
    struct Case {
        values::Paint a;
        values::Paint b;
        double t;
        std::string expected;
    };
    // t is not clamped: at 1.25 a channel going from 0 to 1 reaches 1.25, while alpha, equal on
    // both sides, stays 1. Easings such as out_back do produce t above 1. Two gradients with the
    // same number of stops blend their colours stop by stop but keep the offsets and angle of the
    // left one, so the result has 0, 1 and 30 and not 0.25, 0.9 and 60. With one stop against two
    // they do not blend at all.
    const Case cases[] = {
        {solid(1, 0, 0, 1), solid(0, 0, 1, 0), 0.5, "solid(0.5,0,0.5,0.5)"},
        {solid(0, 0, 0, 1), solid(1, 1, 1, 1), 1.25, "solid(1.25,1.25,1.25,1)"},
        {gradient({{0, red}, {1, blue}}, 30), gradient({{0.5, blue}, {0.8, red}}, 90), 0.5,
         "gradient(30: 0@(0.5,0,0.5,1) 1@(0.5,0,0.5,1))"},
        // Forms that do not blend: the left paint below 1, the right one from 1 on (NaN too).
        {solid(1, 0, 0, 1), gradient({{0, blue}}, 10), 0.99, "solid(1,0,0,1)"},
        {solid(1, 0, 0, 1), gradient({{0, blue}}, 10), 1, "gradient(10: 0@(0,0,1,1))"},
        {gradient({{0, blue}}, 10), solid(1, 0, 0, 1), 1.05, "solid(1,0,0,1)"},
        {gradient({{0, blue}}, 10), solid(1, 0, 0, 1), nan, "solid(1,0,0,1)"},
        {gradient({{0, blue}}, 10), gradient({{0, red}, {1, white}}, 20), 0.5, "gradient(10: 0@(0,0,1,1))"},
        {gradient({{0, blue}}, 10), gradient({{0, red}, {1, white}}, 20), 1,
         "gradient(20: 0@(1,0,0,1) 1@(1,1,1,1))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.a) + " / " + show(c.b) + fmt::format(" at {}", c.t));
        EXPECT_EQ(show(values::interpolate(c.a, c.b, c.t)), c.expected);
    }
}

TEST(Blending, ColoursBlendIn32BitFloats) {
    // t is narrowed first: 0.1 as a float, then each channel in float arithmetic.
    values::Color a{{0.3f, 0, 0, 0}}, b{{0.7f, 1, 0, 0}};
    values::Color mixed = values::interpolate(a, b, 0.1);
    float t = 0.1f;
    // The comparison is exact on purpose: doing the sum in double and narrowing at the end could
    // differ in the last bit.
    EXPECT_EQ(mixed.color.r, 0.3f + (0.7f - 0.3f) * t);
    EXPECT_EQ(mixed.color.g, t);
    // Numbers, unlike colours, are blended in double with t left at full precision.
    EXPECT_EQ(values::interpolate(2.0, 4.0, 0.1), 2.0 + 2.0 * 0.1);
}

} // namespace
