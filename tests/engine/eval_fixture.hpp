#pragma once
// Documents and evaluation helpers for the tests of frame evaluation: expressions, tracks, nodes, styles
// and whole scenes.

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "engine/eval_expr.hpp"
#include "support/json_reader.hpp"

namespace eval_fixture {

using engine::animdef::AnimationDef;
using engine::animdef::FrameSelector;
using engine::animdef::SingleScene;
using engine::basictypes::NodeId;
using engine::eval::EvalCtx;
namespace scene = renderer_core::scene;
namespace values = engine::values;

// A scene with the required keys, its node definitions and root children, and `extra` members.
inline std::string scene_json(std::string nodes, std::string children, std::string extra = "", int frames = 100) {
    return fmt::format(R"({{"name": "s", "width": 200, "height": 100, "background": "#ff0000", "frames": {},
                         "nodes": [{}], "children": [{}]{}}})",
                       frames, nodes, children, extra);
}

inline AnimationDef load(const std::string& scenes) {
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

inline std::string show(double value) {
    return std::isnan(value) ? "nan" : fmt::format("{}", value);
}
inline std::string show(const support::Result<double>& result) {
    return result ? show(*result) : "error: " + result.error().message();
}

// An empty scene, for evaluating expressions on their own.
inline const AnimationDef& plain_animation() {
    static const AnimationDef def = load(scene_json(R"({"kind": "rect"})", "0"));
    return def;
}

inline support::Result<double> eval_number(std::string_view text, std::uint32_t frame = 0) {
    auto expr = parse_expr<double>(text);
    EvalCtx ctx(plain_animation().scenes[0], frame);
    return values::eval(expr, ctx);
}

inline const scene::Node& child(const scene::Node& node, std::size_t i) {
    return std::get<scene::GroupNode>(node.kind).children.at(i);
}

inline support::Result<scene::Scene> build(const std::string& nodes, const std::string& children,
                                           std::uint32_t frame = 0, const std::string& extra = "") {
    // The tree shares its texts with the document by reference count, so it outlives the document.
    return load(scene_json(nodes, children, extra)).build_scene(frame, FrameSelector{});
}

inline const std::string box = R"("x": 10, "y": 20, "w": 200, "h": 100)";

} // namespace eval_fixture
