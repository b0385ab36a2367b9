/*
 * Checks that a copied scene tree can be changed without touching its source while its strings and
 * inherited style values carry over, and that each listed text alignment maps to its two
 * spellings.
 */
#include "renderer_core/scene.hpp"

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
    // An inherited size still carries a number: the value is 24 while is_set() stays false, and
    // the copy has to keep both.
    span.text_style.font_size = Inheritable<double>::inherited(24);
    TextLine line;
    line.children.push_back(span);
    text.children.push_back(line);

    Scene scene;
    scene.children.push_back(Node{7, text});
    Scene copy = scene;

    // Bound by reference so that the write below lands in the copied scene itself, not in a
    // temporary.
    auto& copied = std::get<TextNode>(copy.children[0].kind);
    // Stops the test here if the optional part was lost, since the next line dereferences it.
    ASSERT_TRUE(copied.uncommon);
    copied.uncommon->reveal = 0.25;
    // Had the two scenes shared this part, the original would now read 0.25.
    EXPECT_EQ(std::get<TextNode>(scene.children[0].kind).uncommon->reveal, 0.5);
    EXPECT_EQ(copied.text_style->font_family.value, family);

    const auto& copied_span = std::get<TextSpan>(std::get<TextLine>(copied.children[0]).children[0]);
    EXPECT_EQ(copied_span.text, span.text);
    EXPECT_FALSE(copied_span.text_style.font_size.is_set());
    EXPECT_EQ(copied_span.text_style.font_size.value, 24);
}

TEST(Scene, TextAlignNames) {
    struct Case {
        TextAlign align;
        std::string_view json;
        std::string_view debug;
    };
    // An alignment is checked only if it has a row here; the two spellings differ in the case of
    // the first letter.
    const Case cases[] = {{TextAlign::Left, "left", "Left"},
                          {TextAlign::Center, "center", "Center"},
                          {TextAlign::Right, "right", "Right"},
                          {TextAlign::Justify, "justify", "Justify"}};
    for (const auto& c : cases) {
        EXPECT_EQ(json_name(c.align), c.json);
        EXPECT_EQ(debug_name(c.align), c.debug);
    }
}
