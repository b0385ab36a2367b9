#include "engine/node_transform.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "path_fixture.hpp"

namespace {

using engine::basictypes::NodeId;
using engine::eval::OwnTransform;
using engine::nodes::Node;
using engine::nodes::NodeKind;
using engine::paths::Point;
using path_fixture::evaluate;
using path_fixture::measured_animation;

OwnTransform placed(double x, double y, double sx, double sy, double px, double py, double degrees) {
    return OwnTransform::make(x, y, sx, sy, degrees, px, py);
}

TEST(PointMapping, OwnTransformsBothWays) {
    struct Case {
        std::string name;
        OwnTransform t;
        Point local;
        Point parent;
    };
    const std::vector<Case> cases = {
        {"translated", placed(100, 50, 1, 1, 0, 0, 0), {5, 6}, {105, 56}},
        {"scaled about its corner", placed(10, 10, 2, 2, 0, 0, 0), {10, 10}, {30, 30}},
        {"scaled about its pivot", placed(0, 0, 2, 3, 5, 5, 0), {6, 6}, {7, 8}},
        // Positive angles turn x towards y: clockwise on screen.
        {"rotated a quarter", placed(0, 0, 1, 1, 0, 0, 90), {1, 0}, {0, 1}},
        {"rotated about its centre", placed(10, 20, 1, 1, 50, 25, 90), {100, 50}, {35, 95}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Point up = engine::eval::to_parent_space(c.t, c.local);
        EXPECT_NEAR(up.x, c.parent.x, 1e-12);
        EXPECT_NEAR(up.y, c.parent.y, 1e-12);
        Point down = engine::eval::to_local_space(c.t, c.parent);
        EXPECT_NEAR(down.x, c.local.x, 1e-12);
        EXPECT_NEAR(down.y, c.local.y, 1e-12);
    }

    // A zero scale is no error: the way down divides by it.
    Point down = engine::eval::to_local_space(placed(0, 0, 0, 1, 0, 0, 0), {3, 4});
    EXPECT_TRUE(std::isinf(down.x));
    EXPECT_EQ(down.y, 4);
    Point nan = engine::eval::to_local_space(placed(3, 0, 0, 1, 0, 0, 0), {3, 4});
    EXPECT_TRUE(std::isnan(nan.x));
}

// A node table from (kind, parent) pairs; ids are positions.
engine::animdef::NodeTable table(const std::vector<std::pair<char, std::optional<std::uint32_t>>>& specs) {
    engine::animdef::NodeTable nodes;
    for (std::uint32_t i = 0; i < specs.size(); ++i) {
        Node node;
        switch (specs[i].first) {
        case 'g':
            node.kind = NodeKind::Group{};
            break;
        case 'i':
            node.kind = NodeKind::Image{};
            break;
        case 'l':
            node.kind = NodeKind::Layer{};
            break;
        case 'p':
            node.kind = NodeKind::Path{};
            break;
        default:
            node.kind = NodeKind::Rect{};
            break;
        }
        if (specs[i].second)
            node.parent = NodeId{*specs[i].second};
        node.id = NodeId{i};
        nodes.push_back(std::move(node));
    }
    return nodes;
}

TEST(PointMapping, AncestorChains) {
    struct Case {
        std::string name;
        std::vector<std::pair<char, std::optional<std::uint32_t>>> nodes;
        std::uint32_t start;
        std::vector<std::uint32_t> chain; // empty with `loop` set: the walk fails
        bool loop = false;
    };
    const std::vector<Case> cases = {
        {"scene", {{'g', {}}}, 0xFFFFFFFF, {}},
        {"root group", {{'g', {}}}, 0, {0}},
        {"rect in nested groups", {{'g', {}}, {'g', 0}, {'r', 1}}, 2, {1, 0}},
        {"only groups, images and layers",
         {{'g', {}}, {'i', 0}, {'l', 1}, {'r', 2}, {'p', 0}, {'r', 4}},
         3,
         {2, 1, 0}},
        {"rect in a path", {{'g', {}}, {'p', 0}, {'r', 1}}, 2, {0}},
        {"missing node", {{'g', {}}}, 7, {}},
        {"missing parent keeps what was found", {{'g', 9}, {'g', 0}}, 1, {1, 0}},
        {"loop", {{'g', 1}, {'g', 0}}, 0, {}, true},
        {"loop above a rect", {{'r', 1}, {'g', 2}, {'r', 1}}, 0, {}, true},
        {"self parent", {{'r', 0}}, 0, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto nodes = table(c.nodes);
        auto chain = engine::eval::ancestor_chain(nodes, NodeId{c.start});
        if (c.loop) {
            ASSERT_FALSE(chain);
            EXPECT_EQ(chain.error().message(),
                      "parent links above node NodeId(" + std::to_string(c.start) + ") form a loop");
            continue;
        }
        ASSERT_TRUE(chain) << chain.error().message();
        std::vector<std::uint32_t> ids;
        for (NodeId id : *chain)
            ids.push_back(id.value);
        EXPECT_EQ(ids, c.chain);
    }
}

TEST(MapOperations, ThroughGroupsImagesAndLayers) {
    struct Case {
        std::string expr;
        double expected;
        double tolerance = 0;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        // Up from a rect in a translated group (its default pivot is the box centre).
        {R"(["map_x", 33, -1, 5, 0])", 105},
        {R"(["map_y", 33, -1, 5, 0])", 50},
        // Down into a scaled group.
        {R"(["map_x", -1, 34, 30, 30])", 10},
        {R"(["map_y", -1, 34, 30, 30])", 10},
        // A quarter turn is clockwise on screen, and mapping back undoes it.
        {R"(["map_x", 35, -1, 1, 0])", 0, 1e-15},
        {R"(["map_y", 35, -1, 1, 0])", 1},
        {R"(["map_x", -1, 35, ["map_x", 35, -1, 3, 4], ["map_y", 35, -1, 3, 4]])", 3, 1e-12},
        {R"(["map_y", -1, 35, ["map_x", 35, -1, 3, 4], ["map_y", 35, -1, 3, 4]])", 4, 1e-12},
        // Between siblings: the first group's transform, then the inverse of the second's.
        {R"(["map_x", 36, 37, 1, 1])", 5.5},
        {R"(["map_y", 36, 37, 1, 1])", -9.5},
        // Two rects of one group share its space: no transform at all.
        {R"(["map_x", 39, 40, 7, 8])", 7},
        {R"(["map_y", 39, 40, 7, 8])", 8},
        // Nested groups: the inner one's place is in the outer one's scaled space.
        {R"(["map_x", 43, -1, 0, 0])", 120},
        {R"(["map_x", -1, 43, 120, 0])", 0},
        {R"(["map_x", 45, -1, 0, 0])", 6},
        {R"(["map_y", 45, -1, 1, 0])", 6},
        // A node mapped to itself is left alone, even a missing one; a missing node maps like the scene.
        {R"(["map_x", 99, 99, 7, 8])", 7},
        {R"(["map_x", 99, 34, 30, 30])", 10},
        {R"(["map_x", -1, -1, 7, 8])", 7},
        // A zero scale divides by zero on the way down, without an error.
        {R"(["map_x", -1, 46, 3, 4])", inf},
        // An attribute that maps through its own node meets itself and counts 0 there.
        {R"(["map_x", 50, -1, 0, 0])", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        std::string text = evaluate(c.expr);
        double value = std::strtod(text.c_str(), nullptr);
        if (c.tolerance > 0)
            EXPECT_NEAR(value, c.expected, c.tolerance) << text;
        else
            EXPECT_EQ(text, fmt::format("{}", c.expected));
    }
    EXPECT_TRUE(std::isnan(std::strtod(evaluate(R"(["map_x", -1, 46, 0, 4])").c_str(), nullptr)));
    EXPECT_EQ(evaluate(R"(["map_x", 47, -1, 0, 0])"),
              "error: parent links above node NodeId(47) form a loop");
}

TEST(MapOperations, OwnTransformOfBoxNodesOnly) {
    const auto& scene = measured_animation().scenes[0];
    engine::eval::EvalCtx ctx(scene, 0);
    auto group = engine::eval::node_own_transform(*scene.nodes.find(NodeId{34}), ctx);
    ASSERT_TRUE(group) << group.error().message();
    EXPECT_EQ(group->x, 10);
    EXPECT_EQ(group->scale_y, 2);
    EXPECT_EQ(group->cos, 1);
    auto path = engine::eval::node_own_transform(*scene.nodes.find(NodeId{0}), ctx);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(),
              "node Path { style: Style { fill_color: AttrExpr(None), stroke_color: "
              "AttrExpr(None), stroke_width: AttrExpr(None), alpha: AttrExpr(None), "
              "dash_on: AttrExpr(None), dash_off: AttrExpr(None), dash_offset: "
              "AttrExpr(None) }, z_level: AttrExpr(None), crop_start: AttrExpr(None), "
              "crop_end: AttrExpr(None), children: [NodeId(1), NodeId(2)] } is not box");
}

} // namespace
