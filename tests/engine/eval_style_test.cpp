// Text styles: defaults and inheritance down the tree.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scene_print.hpp"
#include "engine/eval.hpp"
#include "engine/eval_style.hpp"
#include "eval_fixture.hpp"

namespace {

using namespace eval_fixture;

template <class T> scene::Inheritable<T> set(T value) {
    return scene::Inheritable<T>::set(std::move(value));
}
template <class T> scene::Inheritable<T> inherited(T value) {
    return scene::Inheritable<T>::inherited(std::move(value));
}
using PaintState = scene::Inheritable<scene::Paint>::State;
// The paint made in place: moving a paint that holds a colour trips a false uninitialised warning.
scene::Inheritable<scene::Paint> paint(scene::Color color, PaintState state) {
    return {color, state};
}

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

    // A text node with no style of its own sets every default.
    const scene::TextStyle defaults{.fill_color = paint(scene::Color{}, PaintState::Value),
                                    .stroke_color = set(scene::Color{}),
                                    .stroke_width = set(1.0),
                                    .alpha = set(1.0),
                                    .font_family = set(scene::make_shared_string("sans-serif")),
                                    .font_size = set(16.0),
                                    .font_weight = set(400.0),
                                    .italic = set(false),
                                    .underline = set(0.0),
                                    .strike = set(0.0)};
    EXPECT_EQ(style(5), defaults);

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
    // The span sets only italic; all else it inherits.
    const scene::TextStyle deep{.fill_color = paint(scene::Color{0, 1, 0, 1}, PaintState::Inherited),
                                .stroke_color = inherited(scene::Color{}),
                                .stroke_width = inherited(1.0),
                                .alpha = inherited(1.0),
                                .font_family = inherited(scene::make_shared_string("Serif")),
                                .font_size = inherited(24.0),
                                .font_weight = inherited(400.0),
                                .italic = set(true),
                                .underline = inherited(0.5),
                                .strike = inherited(0.0)};
    EXPECT_EQ(style(6), deep);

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

} // namespace
