/*
 * Checks how scene records behave as values: what a copy shares with its source, when two text
 * styles are equal, and the names of the alignments. A copied scene has its own nodes and optional
 * parts but points to the same text strings. Equality therefore has to look at the content of a
 * text, whatever its address.
 */
#include "scene/scene.hpp"

#include <gtest/gtest.h>

using namespace renderer_core::scene;

TEST(Scene, CloneIsDeepButSharesTexts) {
    auto family = make_shared_string("serif");
    TextNode text;
    text.text_style->font_family = Inheritable<SharedString>::set(family);
    TextNodeUncommon uncommon;
    uncommon.reveal = 0.5;
    text.uncommon = uncommon;
    TextSpan span;
    span.text = make_shared_string("hello");
    span.text_style.font_size = Inheritable<double>::inherited(24);
    TextLine line;
    line.children.push_back(span);
    text.children.push_back(line);

    Scene scene;
    scene.children.push_back(Node{7, text});
    Scene copy = scene;

    // The reference matters: with a plain auto the change to reveal would land in a third object
    // and prove nothing about the copy.
    auto& copied = std::get<TextNode>(copy.children[0].kind);
    ASSERT_TRUE(copied.uncommon);
    copied.uncommon->reveal = 0.25;
    EXPECT_EQ(std::get<TextNode>(scene.children[0].kind).uncommon->reveal, 0.5);
    // Compares the SharedString itself, not the Inheritable around it, whose == goes by content.
    EXPECT_EQ(copied.text_style->font_family.value, family);

    const auto& copied_span = std::get<TextSpan>(std::get<TextLine>(copied.children[0]).children[0]);
    EXPECT_EQ(copied_span.text, span.text);
    // A copy keeps an inherited value as inherited: 24 is still there to read, but is_set stays
    // false.
    EXPECT_FALSE(copied_span.text_style.font_size.is_set());
    EXPECT_EQ(copied_span.text_style.font_size.value, 24);
}

// Texts are shared between trees, so equal records may hold equal texts at different addresses.
TEST(Scene, SharedTextsCompareByContent) {
    using Family = Inheritable<SharedString>;
    const Family serif = Family::set(make_shared_string("serif"));
    struct Case {
        const char* name;
        Family other;
        bool equal;
    };
    // Being set or inherited is part of the value, so the same text in the inherited state is
    // unequal. A null text equals only another null.
    const Case cases[] = {
        {"same text elsewhere", Family::set(make_shared_string("serif")), true},
        {"same pointer", serif, true},
        {"other text", Family::set(make_shared_string("sans")), false},
        {"inherited", Family::inherited(make_shared_string("serif")), false},
        {"null", Family::set(nullptr), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tried both ways round, so that the null text stands once on the left and once on the
        // right.
        EXPECT_EQ(serif == c.other, c.equal);
        EXPECT_EQ(c.other == serif, c.equal);
        TextStyle left, right;
        left.font_family = serif;
        right.font_family = c.other;
        EXPECT_EQ(left == right, c.equal);
    }
    EXPECT_TRUE(Family::set(nullptr) == Family::set(nullptr));
}

TEST(Scene, TextAlignNames) {
    struct Case {
        TextAlign align;
        std::string_view json;
        std::string_view debug;
    };
    // The JSON name is lower case, as in the text_align key of a written scene, while the debug
    // name is spelled like the enumerator.
    const Case cases[] = {{TextAlign::Left, "left", "Left"},
                          {TextAlign::Center, "center", "Center"},
                          {TextAlign::Right, "right", "Right"},
                          {TextAlign::Justify, "justify", "Justify"}};
    for (const auto& c : cases) {
        EXPECT_EQ(json_name(c.align), c.json);
        EXPECT_EQ(debug_name(c.align), c.debug);
    }
}
