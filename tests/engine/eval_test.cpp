#include "engine/eval.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "renderer_core/image_cache.hpp"
#include "support/json_reader.hpp"
#include "support/log.hpp"

namespace {

using engine::animdef::AnimationDef;
using engine::animdef::FrameSelector;
using engine::animdef::SingleScene;
using engine::basictypes::NodeId;
using engine::eval::EvalCtx;
namespace scene = renderer_core::scene;
namespace values = engine::values;

// A scene with the required keys, its node definitions and root children, and `extra` members.
std::string scene_json(std::string nodes, std::string children, std::string extra = "", int frames = 100) {
    return fmt::format(R"({{"name": "s", "width": 200, "height": 100, "background": "#ff0000", "frames": {},
                         "nodes": [{}], "children": [{}]{}}})",
                       frames, nodes, children, extra);
}

AnimationDef load(const std::string& scenes) {
    auto def = AnimationDef::from_json(R"({"scenes": [)" + scenes + "]}");
    if (!def) {
        ADD_FAILURE() << def.error().message();
        return AnimationDef::from_json(R"({"scenes": [)" + scene_json("", "") + "]}").value();
    }
    return std::move(*def);
}

template <class T> values::Expr<T> parse_expr(std::string_view text) {
    support::json::Reader reader(text);
    auto expr = values::read_expr<T>(reader);
    if (!expr) {
        ADD_FAILURE() << text << ": " << expr.error().message();
        return values::Expr<T>{};
    }
    return std::move(*expr);
}

std::string show(double value) {
    return std::isnan(value) ? "nan" : fmt::format("{}", value);
}
std::string show(const support::Result<double>& result) {
    return result ? show(*result) : "error: " + result.error().message();
}

// An empty scene, for evaluating expressions on their own.
const AnimationDef& plain_animation() {
    static const AnimationDef def = load(scene_json(R"({"kind": "rect"})", "0"));
    return def;
}

support::Result<double> eval_number(std::string_view text, std::uint32_t frame = 0) {
    auto expr = parse_expr<double>(text);
    EvalCtx ctx(plain_animation().scenes[0], frame);
    return values::eval(expr, ctx);
}

const scene::Node& child(const scene::Node& node, std::size_t i) {
    return std::get<scene::GroupNode>(node.kind).children.at(i);
}

// ---- Frame resolution ----

TEST(Resolve, GlobalAndSceneFrames) {
    AnimationDef def =
        load(scene_json("", "", "", 10) + "," + scene_json("", "", "", 0) + "," + scene_json("", "", "", 5));
    struct Case {
        std::uint32_t frame;
        FrameSelector selector;
        std::size_t scene;
        std::uint32_t local;
    };
    const FrameSelector global{FrameSelector::Global{}};
    auto in_scene = [](std::uint64_t i) { return FrameSelector{FrameSelector::Scene{i}}; };
    const Case cases[] = {
        {0, global, 0, 0},      {9, global, 0, 9},          {10, global, 2, 0},     {14, global, 2, 4},
        {40, global, 2, 30},    {3, in_scene(0), 0, 3},     {3, in_scene(1), 1, 3}, {99, in_scene(2), 2, 99},
        {4, in_scene(7), 2, 4}, {1, in_scene(~0ull), 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame << " scene " << c.scene);
        auto [found, local] = def.resolve(c.frame, c.selector);
        EXPECT_EQ(&found, &def.scenes[c.scene]);
        EXPECT_EQ(local, c.local);
    }
    EXPECT_EQ(def.frame_count(global), 15u);
    EXPECT_EQ(def.frame_count(in_scene(0)), 10u);
    EXPECT_EQ(def.frame_count(in_scene(1)), 0u);
    EXPECT_EQ(def.frame_count(in_scene(9)), 5u);

    AnimationDef two = load(scene_json("", "", "", 10) + "," + scene_json("", "", "", 20));
    auto [second, local] = two.resolve(40, global);
    EXPECT_EQ(&second, &two.scenes[1]);
    EXPECT_EQ(local, 30u);
}

// ---- Number operations ----

TEST(Expressions, NumberOperations) {
    struct Case {
        const char* expr;
        std::string expected;
    };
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
        EXPECT_EQ(show(eval_number(c.expr)), c.expected);
    }
}

TEST(Expressions, OperandsAreEvaluatedInOrderBeforeTheOperation) {
    // map_x evaluates x, then y, then maps: the first failing operand wins.
    EXPECT_EQ(show(eval_number(R"(["map_x", 0, 0, ["auto_w", 7], ["auto_w", 8]])")),
              "error: node NodeId(7) not found");
    EXPECT_EQ(show(eval_number(R"(["map_x", 0, 0, 1, ["auto_w", 8]])")), "error: node NodeId(8) not found");
    EXPECT_EQ(show(eval_number(R"(["path_y", 0, ["auto_h", 6]])")), "error: node NodeId(6) not found");
}

TEST(Expressions, OtherTypes) {
    EvalCtx ctx(plain_animation().scenes[0], 0);
    auto text = values::eval(parse_expr<values::SharedText>(R"("hello")"), ctx);
    ASSERT_TRUE(text);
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
    auto& gradient = std::get<values::Paint::LinearGradient>(paint->value);
    ASSERT_EQ(gradient.stops.size(), 2u);
    EXPECT_EQ(gradient.stops[1].first, 1);
    EXPECT_EQ(gradient.stops[1].second.color, (scene::Color{0, 0, 1, 1}));
    EXPECT_EQ(gradient.angle, 45);
}

TEST(Expressions, CollectStrings) {
    auto expr = parse_expr<values::SharedText>(
        R"({"k": [[0, "a.png"], [5], [10, {"k": [[0, "b.png"], [3, "a.png"]]}, "linear"], [20, "c.png"]]})");
    values::SharedTextSet found;
    values::collect_strings(expr, found);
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
        ASSERT_TRUE(value) << value.error().message();
        EXPECT_NEAR(*value, c.expected, 0.0001);
    }
}

TEST(Tracks, RightValueIsEvaluatedOnlyToInterpolate) {
    struct Case {
        const char* track;
        std::uint32_t frame;
        std::string expected;
    };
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
    EvalCtx mid(s, 5);
    auto text =
        values::eval(parse_expr<values::SharedText>(R"({"k": [[0, "a"], [10, "b", "linear"]]})"), mid);
    ASSERT_TRUE(text);
    EXPECT_EQ(**text, "a");
    auto flag = values::eval(parse_expr<bool>(R"({"k": [[0, false], [10, true, "in"]]})"), mid);
    ASSERT_TRUE(flag);
    EXPECT_FALSE(*flag);
    auto color = values::eval(
        parse_expr<values::Color>(R"({"k": [[0, "#ff0000"], [10, "#0000ff00", "linear"]]})"), mid);
    ASSERT_TRUE(color);
    EXPECT_EQ(color->color, (scene::Color{0.5f, 0, 0.5f, 0.5f}));

    auto empty_text = values::eval(parse_expr<values::SharedText>(R"({"k": []})"), mid);
    ASSERT_TRUE(empty_text);
    ASSERT_TRUE(*empty_text);
    EXPECT_EQ(**empty_text, "");
    auto empty_color = values::eval(parse_expr<values::Color>(R"({"k": [[7]]})"), mid);
    ASSERT_TRUE(empty_color);
    EXPECT_EQ(empty_color->color, scene::Color{});
    auto empty_paint = values::eval(parse_expr<values::Paint>(R"({"k": []})"), mid);
    ASSERT_TRUE(empty_paint);
    EXPECT_EQ(std::get<values::Paint::Solid>(empty_paint->value).color.color, scene::Color{});
}

TEST(Tracks, TraceEvents) {
    std::string lines;
    support::log::Options options;
    options.filter = support::log::Filter::parse("trace").value();
    options.ansi = false;
    options.sink = [&lines](std::string_view line) { lines += line; };
    support::log::install(std::move(options));
    struct Case {
        std::uint32_t frame;
        std::string event;
    };
    const char* track = R"({"k": [[10, 0], [20, 100, "linear"], [25], [30, 1], [40, 5, "in"]]})";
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
            EXPECT_EQ(lines, "");
        } else {
            EXPECT_NE(lines.find(" TRACE av.eval: " + c.event), std::string::npos) << lines;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        }
    }
    // The frame span carries the scene-local frame; a node's span nests inside it.
    AnimationDef def =
        load(scene_json("", "", "", 10) + "," +
             scene_json(R"({"kind": "rect", "x": {"k": [[0, 0], [6, 6, "linear"]]}, "y": 0, "w": 1,
                                           "h": 1})",
                        "0", "", 10));
    lines.clear();
    ASSERT_TRUE(def.build_scene(13, FrameSelector{}));
    EXPECT_NE(lines.find(
                  " TRACE frame{frame=3}:node.eval{node_id=0}:av.eval: engine::avalue: interpolating frame=3 "
                  "left_f=0 right_f=6 t=0.5\n"),
              std::string::npos)
        << lines;
    support::log::Options off;
    off.filter = support::log::Filter::parse("off").value();
    support::log::install(std::move(off));
}

// ---- Blending ----

values::Paint solid(float r, float g, float b, float a) {
    return values::Paint{values::Paint::Solid{{{r, g, b, a}}}};
}
values::Paint gradient(std::vector<std::pair<double, scene::Color>> stops, double angle) {
    values::Paint::LinearGradient out{{}, angle};
    for (auto& [offset, color] : stops)
        out.stops.emplace_back(offset, values::Color{color});
    return values::Paint{std::move(out)};
}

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
    EXPECT_EQ(mixed.color.r, 0.3f + (0.7f - 0.3f) * t);
    EXPECT_EQ(mixed.color.g, t);
    EXPECT_EQ(values::interpolate(2.0, 4.0, 0.1), 2.0 + 2.0 * 0.1);
}

// ---- The scene level ----

TEST(BuildScene, SceneAttributesAndVisibleRoots) {
    std::string nodes = R"({"kind": "rect", "x": 1, "y": 2, "w": 3, "h": 4},
                           {"kind": "rect", "x": 1, "y": 2, "w": 3, "h": 4, "start": 10},
                           {"kind": "rect", "x": 1, "y": 2, "w": 3, "h": 4, "end": 10},
                           {"kind": "rect", "x": 1, "y": 2, "w": 3, "h": 4, "start": 5, "end": 20})";
    AnimationDef def = load(scene_json(nodes, "0, 1, 2, 3, 0", R"(, "camera_zoom": 2, "camera_y": 7)"));
    struct Case {
        std::uint32_t frame;
        std::vector<std::uint64_t> ids;
    };
    const Case cases[] = {{0, {0, 2, 0}}, {9, {0, 2, 3, 0}}, {10, {0, 1, 3, 0}}, {20, {0, 1, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        auto built = def.build_scene(c.frame, FrameSelector{});
        ASSERT_TRUE(built) << built.error().message();
        std::vector<std::uint64_t> ids;
        for (const auto& node : built->children)
            ids.push_back(node.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(built->width, 200);
        EXPECT_EQ(built->height, 100);
        EXPECT_EQ(built->fill_color, (scene::Color{1, 0, 0, 1}));
        EXPECT_EQ(built->camera.camera_zoom, 2);
        EXPECT_EQ(built->camera.camera_x, 100);
        EXPECT_EQ(built->camera.camera_y, 7);
    }
}

TEST(BuildScene, Failures) {
    struct Case {
        std::string nodes;
        std::string children;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"kind": "tspan", "x": 0, "y": 0})", "0",
         "path command / text-internal nodes cannot appear as scene tree nodes"},
        {R"({"kind": "layer", "layer_name": "a"})", "0",
         "path command / text-internal nodes cannot appear as scene tree nodes"},
        {R"({"kind": "group", "layout": {"kind": "center"}, "x": 0, "y": 0, "w": 1, "h": 1, "children": [1]},
            {"kind": "move", "x": 0, "y": 0})",
         "0", "path command / text-internal nodes cannot appear as scene tree nodes"},
        {R"({"kind": "group", "layout": {"kind": "center"}, "x": 0, "y": 0, "w": 1, "h": 1, "children": [1]},
            {"kind": "move", "x": 0, "y": 0, "start": 50})",
         "0", "ok"},
        {R"({"kind": "rect", "x": ["auto_w", 40], "y": 0, "w": 1, "h": 1})", "0",
         "node NodeId(40) not found"},
        {R"({"kind": "rect", "y": 0, "w": 1, "h": 1})", "0", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodes);
        AnimationDef def = load(scene_json(c.nodes, c.children));
        auto built = def.build_scene(0, FrameSelector{});
        EXPECT_EQ(built ? "ok" : built.error().message(), c.expected);
    }
}

TEST(BuildScene, SelfReferringSceneSize) {
    AnimationDef def = load(R"({"name": "s", "width": ["+", ["auto_w", -1], 5], "height": ["auto_h", -1],
                               "background": "", "frames": 1})");
    auto built = def.build_scene(0, FrameSelector{});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->width, 5);
    EXPECT_EQ(built->height, 0);
    EXPECT_EQ(built->fill_color, scene::Color{});
    EXPECT_EQ(built->camera.camera_x, 2.5);
}

// ---- Nodes ----

support::Result<scene::Scene> build(const std::string& nodes, const std::string& children,
                                    std::uint32_t frame = 0, const std::string& extra = "") {
    // The tree shares its texts with the document by reference count, so it outlives the document.
    return load(scene_json(nodes, children, extra)).build_scene(frame, FrameSelector{});
}

const std::string box = R"("x": 10, "y": 20, "w": 200, "h": 100)";

TEST(Nodes, GroupDefaultsCameraAndClip) {
    auto built = build(R"({"kind": "group", "layout": {"kind": "center"}, )" + box + R"(},
                          {"kind": "group", "layout": {"kind": "center"}, "clip_w": 1, "alpha": 0.5, )" +
                           box + R"(},
                          {"kind": "group", "layout": {"kind": "center"}, "clip_x": 0.25, "camera_zoom": 3,
                           "camera_x": 5, "scale_x": 2, "rotation": 45, "pivot_y": 0, )" +
                           box + "}",
                       "0, 1, 2");
    ASSERT_TRUE(built) << built.error().message();
    const auto& plain = std::get<scene::GroupNode>(built->children[0].kind);
    EXPECT_FALSE(plain.clip_enabled);
    EXPECT_EQ(plain.clip_x, 0);
    EXPECT_EQ(plain.clip_y, 0);
    EXPECT_EQ(plain.clip_w, 1);
    EXPECT_EQ(plain.clip_h, 1);
    EXPECT_EQ(plain.alpha, 1);
    EXPECT_EQ(plain.camera.camera_zoom, 1);
    EXPECT_EQ(plain.camera.camera_x, 100);
    EXPECT_EQ(plain.camera.camera_y, 50);
    EXPECT_EQ(plain.node_box.x, 10);
    EXPECT_EQ(plain.node_box.y, 20);
    EXPECT_EQ(plain.node_box.scale_x, 1);
    EXPECT_EQ(plain.node_box.scale_y, 1);
    EXPECT_EQ(plain.node_box.rotation, 0);
    EXPECT_EQ(plain.node_box.pivot_x, 100);
    EXPECT_EQ(plain.node_box.pivot_y, 50);
    EXPECT_FALSE(plain.node_box.z_level.is_set());
    EXPECT_EQ(plain.node_box.z_level.value, 0);

    const auto& clipped = std::get<scene::GroupNode>(built->children[1].kind);
    EXPECT_TRUE(clipped.clip_enabled);
    EXPECT_EQ(clipped.clip_w, 1);
    EXPECT_EQ(clipped.alpha, 0.5);

    const auto& other = std::get<scene::GroupNode>(built->children[2].kind);
    EXPECT_TRUE(other.clip_enabled);
    EXPECT_EQ(other.clip_x, 0.25);
    EXPECT_EQ(other.camera.camera_zoom, 3);
    EXPECT_EQ(other.camera.camera_x, 5);
    EXPECT_EQ(other.camera.camera_y, 50);
    EXPECT_EQ(other.node_box.scale_x, 2);
    EXPECT_EQ(other.node_box.rotation, 45);
    EXPECT_EQ(other.node_box.pivot_x, 100);
    EXPECT_EQ(other.node_box.pivot_y, 0);
}

TEST(Nodes, GroupChildrenVisibility) {
    std::string nodes = R"({"kind": "group", "layout": {"kind": "center"}, "children": [1, 2, 3], )" + box +
                        R"(},
                           {"kind": "rect", "start": 5, )" +
                        box + R"(},
                           {"kind": "ellipse", "end": 5, )" +
                        box + R"(},
                           {"kind": "rect", )" +
                        box + "}";
    struct Case {
        std::uint32_t frame;
        std::vector<std::uint64_t> ids;
    };
    for (const Case& c : {Case{4, {2, 3}}, Case{5, {1, 3}}}) {
        SCOPED_TRACE(c.frame);
        auto built = build(nodes, "0", c.frame);
        ASSERT_TRUE(built) << built.error().message();
        std::vector<std::uint64_t> ids;
        for (const auto& node : std::get<scene::GroupNode>(built->children[0].kind).children)
            ids.push_back(node.id);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST(Nodes, ShapeStyles) {
    auto built = build(R"({"kind": "rect", )" + box + R"(},
                          {"kind": "rect", "dash_on": ["auto_w", 77], "radius": 4, )" +
                           box + R"(},
                          {"kind": "ellipse", "dash_on": 3, "dash_off": 2, "dash_offset": 1, "fill": "#00ff00",
                           "stroke": "#0000ff80", "stroke_width": 5, "alpha": 0.25, )" +
                           box + R"(},
                          {"kind": "rect", "fill": ["gradient", [[0, "red"], [1, "blue"]], 90], )" +
                           box + "}",
                       "0, 1, 2, 3");
    ASSERT_TRUE(built) << built.error().message();
    const auto& plain = std::get<scene::RectNode>(built->children[0].kind);
    EXPECT_EQ(std::get<scene::Color>(plain.style.fill_color), scene::Color{});
    EXPECT_EQ(plain.style.stroke_color, scene::Color{});
    EXPECT_EQ(plain.style.stroke_width, 1);
    EXPECT_EQ(plain.style.alpha, 1);
    EXPECT_FALSE(plain.style.dash);
    EXPECT_EQ(plain.style.dash_offset, 0);
    EXPECT_EQ(plain.radius, 0);

    // dash_on alone is never evaluated (it would fail).
    const auto& half = std::get<scene::RectNode>(built->children[1].kind);
    EXPECT_FALSE(half.style.dash);
    EXPECT_EQ(half.radius, 4);

    const auto& styled = std::get<scene::EllipseNode>(built->children[2].kind);
    ASSERT_TRUE(styled.style.dash);
    EXPECT_EQ(styled.style.dash->on, 3);
    EXPECT_EQ(styled.style.dash->off, 2);
    EXPECT_EQ(styled.style.dash_offset, 1);
    EXPECT_EQ(std::get<scene::Color>(styled.style.fill_color), (scene::Color{0, 1, 0, 1}));
    EXPECT_EQ(styled.style.stroke_color, (scene::Color{0, 0, 1, 128 / 255.f}));
    EXPECT_EQ(styled.style.stroke_width, 5);
    EXPECT_EQ(styled.style.alpha, 0.25);

    const auto& gradient =
        std::get<scene::LinearGradient>(std::get<scene::RectNode>(built->children[3].kind).style.fill_color);
    ASSERT_EQ(gradient.stops.size(), 2u);
    EXPECT_EQ(gradient.stops[0].color, (scene::Color{1, 0, 0, 1}));
    EXPECT_EQ(gradient.stops[1].offset, 1);
    EXPECT_EQ(gradient.angle, 90);
}

TEST(Nodes, Paths) {
    std::string commands = R"({"kind": "move", "x": 1, "y": 2, "end": 1},
                              {"kind": "line", "x": ["+", 1, 2], "y": 4, "start": 50},
                              {"kind": "cubic", "x": 5, "y": 6, "c1_x": 7, "c2_y": 8},
                              {"kind": "close"})";
    auto built =
        build(R"({"kind": "path", "children": [1, 2, 3, 4], "crop_end": 0.5, "z": 2, "stroke_width": 3},)" +
                  commands,
              "0", 10);
    ASSERT_TRUE(built) << built.error().message();
    const auto& path = std::get<scene::PathNode>(built->children[0].kind);
    EXPECT_EQ(path.style.stroke_width, 3);
    EXPECT_TRUE(path.z_level.is_set());
    EXPECT_EQ(path.z_level.value, 2);
    EXPECT_EQ(path.crop_start, 0);
    EXPECT_EQ(path.crop_end, 0.5);
    ASSERT_EQ(path.children.size(), 4u);
    auto& move = std::get<scene::MoveCommand>(path.children[0]);
    EXPECT_EQ(move.id, 1u);
    EXPECT_EQ(move.x, 1);
    EXPECT_EQ(move.y, 2);
    auto& line = std::get<scene::LineCommand>(path.children[1]);
    EXPECT_EQ(line.x, 3);
    EXPECT_EQ(line.y, 4);
    auto& cubic = std::get<scene::CubicCommand>(path.children[2]);
    EXPECT_EQ(cubic.id, 3u);
    EXPECT_EQ(cubic.c1_x, 7);
    EXPECT_EQ(cubic.c1_y, 0);
    EXPECT_EQ(cubic.c2_x, 0);
    EXPECT_EQ(cubic.c2_y, 8);
    EXPECT_EQ(std::get<scene::CloseCommand>(path.children[3]).id, 4u);

    auto wrong = build(R"({"kind": "path", "children": [1]}, {"kind": "rect", "start": 90})", "0");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "expected path command node, got NodeId(1)");
}

TEST(Nodes, ImagesAndLayers) {
    std::string image = R"({"kind": "image", "file": "missing.png", "children": [1, 2, 3], )" + box + "}";
    std::string layers =
        R"({"kind": "layer", "layer_name": "a", "x": 1, "y": 2, "w": 3, "h": 4, "alpha": 0.5, "z": 4},
                            {"kind": "layer", "layer_name": "b", "start": 5, "x": 0, "y": 0, "w": 0, "h": 0},
                            {"kind": "layer", "layer_name": "c", "x": 0, "y": 0, "w": 0, "h": 0})";
    auto built = build(image + "," + layers, "0");
    ASSERT_TRUE(built) << built.error().message();
    const auto& node = std::get<scene::ImageNode>(built->children[0].kind);
    EXPECT_EQ(*node.path, "missing.png");
    EXPECT_TRUE(node.keep_aspect);
    EXPECT_EQ(node.alpha, 1);
    ASSERT_EQ(node.layers.size(), 2u);
    EXPECT_EQ(node.layers[0].id, 1u);
    EXPECT_EQ(*node.layers[0].layer_name, "a");
    EXPECT_EQ(node.layers[0].alpha, 0.5);
    EXPECT_EQ(node.layers[0].node_box.x, 1);
    EXPECT_EQ(node.layers[0].node_box.pivot_y, 2);
    EXPECT_TRUE(node.layers[0].z_level.is_set());
    EXPECT_EQ(node.layers[0].z_level.value, 4);
    EXPECT_EQ(node.layers[0].node_box.z_level.value, 4);
    EXPECT_EQ(*node.layers[1].layer_name, "c");
    EXPECT_FALSE(node.layers[1].z_level.is_set());
    ASSERT_EQ(node.hidden_layers.size(), 1u);
    EXPECT_EQ(*node.hidden_layers[0], "b");
    ASSERT_TRUE(node.all_svg_layers);
    EXPECT_TRUE(node.all_svg_layers->empty());

    auto defaults = build(R"({"kind": "image", "keep_aspect": false, )" + box + "}", "0");
    ASSERT_TRUE(defaults) << defaults.error().message();
    const auto& plain = std::get<scene::ImageNode>(defaults->children[0].kind);
    ASSERT_TRUE(plain.path);
    EXPECT_EQ(*plain.path, "");
    EXPECT_FALSE(plain.keep_aspect);

    std::string with_rect = R"({"kind": "image", "children": [1, 2, 3, 4, 5], )" + box + R"(},
        {"kind": "layer", "layer_name": "a", "x": 0, "y": 0, "w": 0, "h": 0}, {"kind": "close"},
        {"kind": "close"}, {"kind": "close"}, {"kind": "rect", )" +
                            box;
    auto visible_rect = build(with_rect + "}", "0");
    ASSERT_FALSE(visible_rect);
    EXPECT_EQ(visible_rect.error().message(), "expected layer node, got NodeId(2)");
    auto hidden_rect = build(R"({"kind": "image", "children": [1, 2], )" + box + R"(},
        {"kind": "layer", "layer_name": "a", "x": 0, "y": 0, "w": 0, "h": 0}, {"kind": "rect", "end": 0})",
                             "0");
    ASSERT_TRUE(hidden_rect) << hidden_rect.error().message();
    EXPECT_TRUE(std::get<scene::ImageNode>(hidden_rect->children[0].kind).hidden_layers.empty());
}

TEST(Nodes, ZValuesInherit) {
    std::string nodes = R"({"kind": "group", "layout": {"kind": "center"}, "z": 5, "children": [1], )" + box +
                        R"(},
                           {"kind": "group", "layout": {"kind": "center"}, "children": [2, 3], )" +
                        box + R"(},
                           {"kind": "rect", )" +
                        box + R"(},
                           {"kind": "path", "z": -1, "children": [4]},
                           {"kind": "move", "x": 0, "y": 0},
                           {"kind": "rect", )" +
                        box + "}";
    auto built = build(nodes, "0, 5");
    ASSERT_TRUE(built) << built.error().message();
    const auto& top = built->children[0];
    const auto& inner = child(top, 0);
    const auto& rect = std::get<scene::RectNode>(child(inner, 0).kind);
    const auto& path = std::get<scene::PathNode>(child(inner, 1).kind);
    EXPECT_TRUE(std::get<scene::GroupNode>(top.kind).node_box.z_level.is_set());
    EXPECT_FALSE(std::get<scene::GroupNode>(inner.kind).node_box.z_level.is_set());
    EXPECT_EQ(std::get<scene::GroupNode>(inner.kind).node_box.z_level.value, 5);
    EXPECT_FALSE(rect.node_box.z_level.is_set());
    EXPECT_EQ(rect.node_box.z_level.value, 5);
    EXPECT_TRUE(path.z_level.is_set());
    EXPECT_EQ(path.z_level.value, -1);
    const auto& lone = std::get<scene::RectNode>(built->children[1].kind);
    EXPECT_FALSE(lone.node_box.z_level.is_set());
    EXPECT_EQ(lone.node_box.z_level.value, 0);

    // Commands and text parts have no z of their own.
    const AnimationDef def = load(scene_json(nodes + R"(, {"kind": "tspan", "z": 9})", "0"));
    EvalCtx ctx(def.scenes[0], 0);
    auto command_z = engine::eval::eval_z(ctx, def.scenes[0].nodes.at(NodeId{4}));
    ASSERT_TRUE(command_z);
    EXPECT_EQ(command_z->value, -1);
    EXPECT_FALSE(command_z->is_set());
    auto span_z = engine::eval::eval_z(ctx, def.scenes[0].nodes.at(NodeId{6}));
    ASSERT_TRUE(span_z);
    EXPECT_EQ(span_z->value, 0);
    EXPECT_FALSE(span_z->is_set());
}

TEST(Nodes, ImageLayerLabelsComeFromTheImageCache) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / fmt::format("pw-eval-{}", ::getpid());
    fs::create_directories(dir);
    std::string svg = (dir / "layers.svg").string();
    std::ofstream(svg)
        << R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
        width="30" height="10"><g inkscape:label="one"><rect width="10" height="10"/></g>
        <g inkscape:label="two"><rect x="10" width="10" height="10"/></g></svg>)";
    auto built =
        build(R"({"kind": "image", "file": {"k": [[0, "nowhere.png"], [1, ")" + svg + R"("]]}, )" + box + "}",
              "0", 1);
    fs::remove_all(dir);
    ASSERT_TRUE(built) << built.error().message();
    const auto& image = std::get<scene::ImageNode>(built->children[0].kind);
    EXPECT_EQ(*image.path, svg);
    ASSERT_TRUE(image.all_svg_layers);
    EXPECT_EQ(*image.all_svg_layers, (std::vector<std::string>{"one", "two"}));
    // Shared with the cache, not copied.
    EXPECT_EQ(image.all_svg_layers, renderer_core::image_cache::load_image(svg)->labels);
}

// ---- Text styles ----

TEST(TextStyles, DefaultsAndInheritance) {
    std::string nodes = R"({"kind": "text", "font": "Serif", "font_size": 24, "children": [1, 2, 5]},
        {"kind": "tspan", "text": "a"},
        {"kind": "tline", "fill": "#00ff00", "underline": 0.5, "underline_color": "red", "children": [3, 4]},
        {"kind": "tspan", "text": "b", "font_size": 12},
        {"kind": "tline", "children": [6]},
        {"kind": "text"},
        {"kind": "tspan", "italic": true, "underline_width": 2})";
    const AnimationDef def = load(scene_json(nodes, ""));
    const SingleScene& s = def.scenes[0];
    EvalCtx ctx(s, 0);
    auto style = [&](std::uint32_t id) {
        auto out = engine::nodes::eval_as_inheritable(ctx, s.nodes.at(NodeId{id}));
        if (!out) {
            ADD_FAILURE() << out.error().message();
            return scene::TextStyle{};
        }
        return std::move(*out);
    };

    scene::TextStyle bare = style(5);
    EXPECT_TRUE(bare.fill_color.is_set() && bare.stroke_color.is_set() && bare.stroke_width.is_set() &&
                bare.alpha.is_set() && bare.font_family.is_set() && bare.font_size.is_set() &&
                bare.font_weight.is_set() && bare.italic.is_set() && bare.underline.is_set() &&
                bare.strike.is_set());
    EXPECT_EQ(*bare.font_family.value, "sans-serif");
    EXPECT_EQ(bare.font_size.value, 16);
    EXPECT_EQ(bare.font_weight.value, 400);
    EXPECT_FALSE(bare.italic.value);
    EXPECT_EQ(bare.underline.value, 0);
    EXPECT_EQ(bare.strike.value, 0);
    EXPECT_EQ(bare.alpha.value, 1);
    EXPECT_EQ(bare.stroke_width.value, 1);
    EXPECT_EQ(std::get<scene::Color>(bare.fill_color.value), scene::Color{});
    EXPECT_EQ(bare.stroke_color.value, scene::Color{});

    scene::TextStyle direct = style(1);
    EXPECT_EQ(direct.font_size.value, 24);
    EXPECT_FALSE(direct.font_size.is_set());
    EXPECT_EQ(*direct.font_family.value, "Serif");

    scene::TextStyle own = style(3);
    EXPECT_EQ(own.font_size.value, 12);
    EXPECT_TRUE(own.font_size.is_set());
    EXPECT_EQ(std::get<scene::Color>(own.fill_color.value), (scene::Color{0, 1, 0, 1}));
    EXPECT_FALSE(own.fill_color.is_set());
    EXPECT_EQ(own.underline.value, 0.5);
    EXPECT_FALSE(own.underline.is_set());

    // Through a line that sets nothing: the outer line's fill, the text's font, the default weight.
    scene::TextStyle deep = style(6);
    EXPECT_EQ(std::get<scene::Color>(deep.fill_color.value), (scene::Color{0, 1, 0, 1}));
    EXPECT_FALSE(deep.fill_color.is_set());
    EXPECT_EQ(*deep.font_family.value, "Serif");
    EXPECT_FALSE(deep.font_family.is_set());
    EXPECT_EQ(deep.font_weight.value, 400);
    EXPECT_FALSE(deep.font_weight.is_set());
    EXPECT_TRUE(deep.italic.is_set());
    EXPECT_TRUE(deep.italic.value);

    // The decoration colour stays on the line; a width without colour stays on the span.
    const auto& line = s.nodes.at(NodeId{2}).kind.get<engine::nodes::NodeKind::TextGroup>();
    auto line_underline = engine::nodes::eval(line.underline_style, ctx);
    ASSERT_TRUE(line_underline);
    EXPECT_EQ(std::get<scene::Color>(*line_underline->color), (scene::Color{1, 0, 0, 1}));
    EXPECT_FALSE(line_underline->width);
    const auto& span = s.nodes.at(NodeId{6}).kind.get<engine::nodes::NodeKind::TextSpan>();
    auto span_underline = engine::nodes::eval(span.underline_style, ctx);
    ASSERT_TRUE(span_underline);
    EXPECT_FALSE(span_underline->color);
    EXPECT_EQ(span_underline->width, 2);
    EXPECT_FALSE(span_underline->offset);

    // A span under a non-text parent (a group) takes the defaults as inherited values.
    const AnimationDef odd =
        load(scene_json(R"({"kind": "group", "layout": {"kind": "center"}, "children": [1]},
                                               {"kind": "tspan"})",
                        ""));
    EvalCtx odd_ctx(odd.scenes[0], 0);
    auto orphan = engine::nodes::eval_as_inheritable(odd_ctx, odd.scenes[0].nodes.at(NodeId{1}));
    ASSERT_TRUE(orphan);
    EXPECT_FALSE(orphan->font_size.is_set());
    EXPECT_EQ(orphan->font_size.value, 16);
}

// ---- Self-reference, cycles and depth ----

TEST(Guard, ReentryGivesNeutralAndErrorsReleaseTheEntry) {
    const SingleScene& s = plain_animation().scenes[0];
    EvalCtx ctx(s, 0);
    auto failing = parse_expr<double>(R"(["auto_w", 99])");
    for (int i = 0; i < 2; ++i) {
        auto result = engine::eval::eval_guarded(failing, ctx);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "node NodeId(99) not found");
    }
    // The entry was released on the error path: the expression is not seen as under evaluation.
    EXPECT_TRUE(ctx.begin_eval(&failing));
    EXPECT_FALSE(ctx.begin_eval(&failing));
    auto neutral_number = engine::eval::eval_guarded(failing, ctx);
    ASSERT_TRUE(neutral_number);
    EXPECT_EQ(*neutral_number, 0);
    ctx.end_eval(&failing);

    auto text = parse_expr<values::SharedText>(R"("x")");
    ASSERT_TRUE(ctx.begin_eval(&text));
    auto neutral_text = engine::eval::eval_guarded(text, ctx);
    ASSERT_TRUE(neutral_text && *neutral_text);
    EXPECT_EQ(**neutral_text, "");
    ctx.end_eval(&text);

    // Two expressions of equal content are distinct.
    auto twin_a = parse_expr<double>("1"), twin_b = parse_expr<double>("1");
    ASSERT_TRUE(ctx.begin_eval(&twin_a));
    EXPECT_EQ(*engine::eval::eval_guarded(twin_b, ctx), 1);
    ctx.end_eval(&twin_a);
}

TEST(Guard, PlainReentryIsCutOnlyWhenNothingChanged) {
    const SingleScene& s = plain_animation().scenes[0];
    EvalCtx ctx(s, 0);
    int key = 0, guarded = 0;
    {
        engine::eval::PlainScope outer(ctx, &key);
        EXPECT_FALSE(outer.repeats());
        {
            engine::eval::PlainScope again(ctx, &key);
            EXPECT_TRUE(again.repeats());
        }
        engine::eval::GuardScope guard(ctx, &guarded);
        ASSERT_TRUE(guard.entered());
        // The guard set grew: the repeated evaluation can differ, so it runs.
        engine::eval::PlainScope after_guard(ctx, &key);
        EXPECT_FALSE(after_guard.repeats());
        engine::eval::PlainScope third(ctx, &key);
        EXPECT_TRUE(third.repeats());
        engine::eval::PlainScope other_step(ctx, &key, 1);
        EXPECT_FALSE(other_step.repeats());
    }
    engine::eval::PlainScope fresh(ctx, &key);
    EXPECT_FALSE(fresh.repeats());
}

TEST(Guard, DeepDocumentsEndWithAnError) {
    // A chain of nested groups deeper than evaluation goes.
    const int depth = engine::eval::EvalCtx::max_depth + 1000;
    std::string nodes;
    for (int i = 0; i < depth; ++i)
        nodes += fmt::format(R"({{"kind": "group", "layout": {{"kind": "center"}}, "x": 0, "y": 0, "w": 1,
                                  "h": 1, "children": [{}]}},)",
                             i + 1);
    nodes += R"({"kind": "rect", "x": 0, "y": 0, "w": 1, "h": 1})";
    AnimationDef def = load(scene_json(nodes, "0"));
    auto built = def.build_scene(0, FrameSelector{});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "evaluation nested too deeply");

    // Expressions as deep as the reader accepts fit: nested keyframe tracks, each a track of the next.
    std::string track = "1";
    for (int i = 0; i < 40; ++i)
        track = R"({"k": [[0, )" + track + "]]}";
    std::string expr = track;
    for (int i = 0; i < 5; ++i)
        expr = R"(["+", 1, )" + expr + "]";
    EXPECT_EQ(show(eval_number(expr)), "6");

    // A depth that fits is evaluated.
    std::string shallow;
    for (int i = 0; i < 100; ++i)
        shallow += fmt::format(R"({{"kind": "group", "layout": {{"kind": "center"}}, "x": 0, "y": 0, "w": 1,
                                    "h": 1, "children": [{}]}},)",
                               i + 1);
    shallow += R"({"kind": "rect", "x": 0, "y": 0, "w": 1, "h": 1})";
    AnimationDef ok = load(scene_json(shallow, "0"));
    auto fits = ok.build_scene(0, FrameSelector{});
    EXPECT_TRUE(fits) << fits.error().message();
}

TEST(Guard, ParentLoopsEnd) {
    // Nodes outside the scene's tree whose parent links form a loop: 1 -> 2 -> 1.
    std::string nodes = R"({"kind": "rect"},
                           {"kind": "tline", "children": [2]},
                           {"kind": "tline", "children": [1]},
                           {"kind": "group", "layout": {"kind": "center"}, "children": [4]},
                           {"kind": "group", "layout": {"kind": "center"}, "children": [3]})";
    AnimationDef def = load(scene_json(nodes, "0"));
    const SingleScene& s = def.scenes[0];
    ASSERT_TRUE(s.nodes.at(NodeId{1}).parent);
    EvalCtx ctx(s, 0);
    auto style = engine::nodes::eval_as_inheritable(ctx, s.nodes.at(NodeId{1}));
    ASSERT_TRUE(style) << style.error().message();
    EXPECT_EQ(style->font_size.value, 16);
    EXPECT_FALSE(style->font_size.is_set());
    auto z = engine::eval::eval_z(ctx, s.nodes.at(NodeId{3}));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->value, 0);
    EXPECT_FALSE(z->is_set());
}

TEST(Caches, ComputedOncePerKeyAndNeverOnFailure) {
    EvalCtx ctx(plain_animation().scenes[0], 0);
    using engine::eval::GridDims;
    using engine::eval::SharedFloats;
    auto floats = [](std::vector<double> v) {
        return std::make_shared<const std::vector<double>>(std::move(v));
    };
    int computed = 0;
    auto failing = [&]() -> support::Result<GridDims> {
        ++computed;
        return support::fail("boom");
    };
    EXPECT_FALSE(ctx.grid_dims_cached(NodeId{1}, false, failing));
    auto dims = ctx.grid_dims_cached(NodeId{1}, false, [&]() -> support::Result<GridDims> {
        ++computed;
        // Computing one entry may fill another.
        EXPECT_TRUE(ctx.grid_dims_cached(NodeId{1}, true, [&]() -> support::Result<GridDims> {
            ++computed;
            return GridDims{.column_widths = floats({9}), .row_heights = floats({})};
        }));
        return GridDims{.column_widths = floats({1, 2}), .row_heights = floats({3})};
    });
    ASSERT_TRUE(dims);
    EXPECT_EQ(computed, 3);
    auto again = ctx.grid_dims_cached(NodeId{1}, false, failing);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->column_widths, dims->column_widths); // shared, not recomputed
    auto placing = ctx.grid_dims_cached(NodeId{1}, true, failing);
    ASSERT_TRUE(placing);
    EXPECT_EQ(*placing->column_widths, std::vector<double>{9});
    EXPECT_EQ(computed, 3);

    auto offsets = ctx.flow_offsets_cached(NodeId{4}, [&]() -> support::Result<SharedFloats> {
        return floats({0, 5});
    });
    ASSERT_TRUE(offsets);
    auto cached = ctx.flow_offsets_cached(
        NodeId{4}, [&]() -> support::Result<SharedFloats> { return support::fail("x"); });
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *offsets);
}

// ---- Threads ----

std::string serialize(const scene::Scene& built) {
    std::string out;
    auto status = built.serialize(out);
    EXPECT_TRUE(status);
    return out;
}

TEST(Threads, ConcurrentFramesMatchOneThread) {
    std::string nodes = R"({"kind": "group", "layout": {"kind": "center"}, "children": [1, 2, 3],
            "x": {"k": [[0, 0], [30, 100, "in_out"]]}, "y": 5, "w": 300, "h": 200, "rotation": {"k": [[0, 0], [59, 90, "out_back"]]}},
        {"kind": "rect", "x": ["*", 2, {"k": [[0, 1], [10], [40, 20, "in"]]}], "y": 0, "w": 10, "h": 10,
            "fill": {"k": [[0, "red"], [20, "#0000ff80", "out"]]}, "start": 3, "end": 50},
        {"kind": "path", "children": [4, 5], "crop_end": {"k": [[0, 0], [60, 1, "linear"]]}},
        {"kind": "ellipse", "x": 0, "y": 0, "w": ["max", 1, {"k": [[0, 5], [60, 50, "linear"]]}], "h": 7, "z": 3},
        {"kind": "move", "x": 0, "y": {"k": [[0, 0], [60, 10, "linear"]]}},
        {"kind": "line", "x": 10, "y": 10})";
    AnimationDef def = load(scene_json(nodes, "0", "", 60));
    const std::uint32_t frames = def.frame_count(FrameSelector{});
    std::vector<std::string> expected;
    for (std::uint32_t f = 0; f < frames; ++f) {
        auto built = def.build_scene(f, FrameSelector{});
        ASSERT_TRUE(built) << built.error().message();
        expected.push_back(serialize(*built));
    }
    EXPECT_NE(expected.front(), expected.back());

    std::vector<std::vector<std::string>> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread walks every frame, starting at a different one.
            for (std::uint32_t i = 0; i < frames; ++i) {
                std::uint32_t f = (i + t * 7) % frames;
                auto built = def.build_scene(f, FrameSelector{});
                results[t].push_back(built ? std::to_string(f) + serialize(*built) : built.error().message());
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(results[t].size(), frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            std::uint32_t f = (i + t * 7) % frames;
            EXPECT_EQ(results[t][i], std::to_string(f) + expected[f]);
        }
    }
}

} // namespace
