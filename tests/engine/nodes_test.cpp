#include "engine/nodes.hpp"

#include <gtest/gtest.h>

namespace {
using namespace engine::nodes;
using engine::values::debug_text;
using engine::values::FloatExpr;

FloatExpr num(double v) {
    return FloatExpr{FloatExpr::Const{v}};
}

TEST(NodeDebugText, Examples) {
    NodeDef move;
    move.kind = Kind::Move;
    move.x.expr = num(10);
    auto node = Node::from_def(std::move(move), {0});
    ASSERT_TRUE(node);
    EXPECT_EQ(debug_text(node->kind),
              "Move { position: Position { x: AttrExpr(Some(Const(10.0))), y: AttrExpr(None) } }");

    NodeDef close;
    close.kind = Kind::Close;
    EXPECT_EQ(debug_text(Node::from_def(std::move(close), {1})->kind), "Close");

    NodeDef group;
    group.layout = Layout{Layout::Center{}};
    auto text = debug_text(Node::from_def(std::move(group), {2})->kind);
    EXPECT_TRUE(text.ends_with("layout: Center, camera: Camera { zoom: AttrExpr(None), x: AttrExpr(None), y: "
                               "AttrExpr(None) }, children: [] }"))
        << text;
    NodeDef close2;
    close2.kind = Kind::Close;
    EXPECT_EQ(fmt::format("node {} is not box", Node::from_def(std::move(close2), {3})->kind),
              "node Close is not box");
}
} // namespace
