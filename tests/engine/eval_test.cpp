#include "engine/eval.hpp"

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/evaluation_graphs.hpp"
#include "common/scene_print.hpp"
#include "engine/eval_expr.hpp"
#include "engine/eval_node.hpp"
#include "engine/eval_style.hpp"
#include "eval_fixture.hpp"

namespace {

using namespace eval_fixture;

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
        EXPECT_EQ(built->camera, (scene::Camera{.camera_zoom = 2, .camera_x = 100, .camera_y = 7}));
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

// Node definitions of `depth` groups, each the only child of the one before, around a rect.
std::string nested_groups(int depth) {
    std::string nodes;
    for (int i = 0; i < depth; ++i)
        nodes += fmt::format(R"({{"kind": "group", "layout": {{"kind": "center"}}, "x": 0, "y": 0, "w": 1,
                                  "h": 1, "children": [{}]}},)",
                             i + 1);
    return nodes + R"({"kind": "rect", "x": 0, "y": 0, "w": 1, "h": 1})";
}

TEST(Guard, DeepDocumentsEndWithAnError) {
    // A chain of nested groups deeper than evaluation goes.
    AnimationDef def = load(scene_json(nested_groups(engine::eval::EvalCtx::max_depth + 1000), "0"));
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
    AnimationDef ok = load(scene_json(nested_groups(100), "0"));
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
    // Dimensions as measuring gives them: no placing data.
    auto measured = [&](std::vector<double> widths, std::vector<double> heights) {
        return GridDims{.column_widths = floats(std::move(widths)),
                        .row_heights = floats(std::move(heights)),
                        .indices = nullptr,
                        .columns_before = nullptr,
                        .rows_before = nullptr};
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
            return measured({9}, {});
        }));
        return measured({1, 2}, {3});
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

// ---- Work per frame ----

AnimationDef load_graph(const evaluation_graphs::Graph& graph) {
    return load(scene_json(graph.joined_nodes(), graph.root_ids()));
}

// The roots of a scene evaluated with one context, which then tells how many steps they took.
struct Evaluated {
    std::vector<scene::Node> roots;
    std::uint64_t steps = 0;
};
Evaluated evaluate_roots(const AnimationDef& def) {
    const SingleScene& s = def.scenes[0];
    EvalCtx ctx(s, 0);
    Evaluated out;
    for (NodeId id : s.children) {
        auto node = engine::nodes::eval(s.nodes.at(id), ctx);
        EXPECT_TRUE(node) << node.error().message();
        if (node)
            out.roots.push_back(std::move(*node));
    }
    out.steps = ctx.steps();
    return out;
}

// Group k of a chain of nested groups stands at (2^(k-1), 2^(k-1)) in its parent.
void expect_mapped_chain(const std::vector<scene::Node>& roots, int count) {
    ASSERT_EQ(roots.size(), 1u);
    const scene::Node* group = &roots[0];
    for (int k = 1; k < count; ++k) {
        group = &child(*group, 0);
        const auto& box = std::get<scene::GroupNode>(group->kind).node_box;
        EXPECT_EQ(box.x, std::ldexp(1.0, k - 1)) << k;
        EXPECT_EQ(box.y, std::ldexp(1.0, k - 1)) << k;
    }
}

// Each path's lines end at x = 1 plus the lengths of the paths before it; each path is that long plus 2.
void expect_measured_paths(const std::vector<scene::Node>& roots, int count) {
    ASSERT_EQ(roots.size(), std::size_t(count));
    double lengths = 0;
    for (int i = 0; i < count; ++i) {
        const double end = 1 + lengths;
        const auto& commands = std::get<scene::PathNode>(roots[i].kind).children;
        ASSERT_EQ(commands.size(), 4u);
        EXPECT_EQ(std::get<scene::LineCommand>(commands[3]).x, end) << i;
        lengths += end + 2;
    }
}

// Entered at the first group, the cycle is cut where it comes back to it: the last group is 1 wide, and
// each group before it 1 plus twice the next. The first group's rect enters it at the second group.
void expect_width_cycle(const std::vector<scene::Node>& roots, int count) {
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(std::get<scene::GroupNode>(roots[0].kind).node_box.width, std::ldexp(1.0, count) - 1);
    EXPECT_EQ(std::get<scene::RectNode>(child(roots[0], 0).kind).node_box.width,
              std::ldexp(1.0, count + 1) - 1);
}

TEST(Work, ValuesAskedForAgainAreComputedOncePerChain) {
    // Evaluating everything again, each of these doubles its work or more at each level (the largest would
    // take 2^40 steps); with what the frame computed remembered, the work grows with the square of the size
    // at most. The values are those of evaluating everything again, cycle cuts included.
    using evaluation_graphs::Graph;
    struct Case {
        std::string name;
        int size;
        Graph (*make)(int);
        void (*expect)(const std::vector<scene::Node>&, int);
        std::uint64_t most_steps;
    };
    auto measured_before = [](int n) { return evaluation_graphs::measured_paths(n, true); };
    const Case cases[] = {
        {"groups mapped through their ancestors", 8, evaluation_graphs::mapped_chain, expect_mapped_chain,
         1'000},
        {"groups mapped through their ancestors", 30, evaluation_graphs::mapped_chain, expect_mapped_chain,
         10'000},
        {"paths measuring the paths before them", 5, measured_before, expect_measured_paths, 1'000},
        {"paths measuring the paths before them", 12, measured_before, expect_measured_paths, 3'000},
        {"widths through a cycle of groups", 8, evaluation_graphs::width_cycle, expect_width_cycle, 1'500},
        {"widths through a cycle of groups", 40, evaluation_graphs::width_cycle, expect_width_cycle, 6'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {}", c.name, c.size));
        Evaluated done = evaluate_roots(load_graph(c.make(c.size)));
        c.expect(done.roots, c.size);
        EXPECT_LT(done.steps, c.most_steps);
    }
}

TEST(Work, ExpansionsEndWithOneErrorNamingTheFrame) {
    // Lines listing the next line ten times, six levels deep: a million spans from a few hundred bytes. The
    // text's box is given, so that it is not measured.
    const std::string box = R"(, "x": 0, "y": 0, "w": 10, "h": 10)";
    AnimationDef lines = load_graph(evaluation_graphs::fanned_lines(6, 10, box));
    auto built = lines.build_scene(7, FrameSelector{});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "evaluating frame 7 builds more than 65536 text lines and spans");
    // A text of fewer runs is built.
    EXPECT_TRUE(load_graph(evaluation_graphs::fanned_lines(4, 10, box)).build_scene(7, FrameSelector{}));

    // Paths that each measure all the others reach every order of them: no memory of results helps. Most
    // of the budget is spent beforehand, so that the test does not take the whole of it.
    AnimationDef paths = load_graph(evaluation_graphs::measured_paths(12, false));
    const SingleScene& s = paths.scenes[0];
    auto length = parse_expr<double>(R"(["path_len", 0])");
    {
        EvalCtx ctx(s, 2, nullptr, 9);
        ASSERT_TRUE(ctx.spend(EvalCtx::max_steps - 100'000));
        auto result = values::eval(length, ctx);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  fmt::format("evaluating frame 9 takes more than {} steps", EvalCtx::max_steps));
        // Every later step fails the same way.
        EXPECT_FALSE(ctx.spend());
    }
    {
        // A caller that gives up is heard within a few thousand steps, also in the middle of an expression.
        std::atomic<bool> abandon{false};
        EvalCtx ctx(s, 2, &abandon);
        ASSERT_TRUE(ctx.spend(10));
        abandon = true;
        auto result = values::eval(length, ctx);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "frame abandoned");
        EXPECT_LT(ctx.steps(), 10'000u);
    }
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
