// Choosing the notes of a step and the strip scene that shows them.

#include <gtest/gtest.h>

#include "common/scene_print.hpp"
#include "player/notes.hpp"
#include "renderer_raster/render.hpp"
#include "text/resources.hpp"
#include "text/text_layout.hpp"

namespace {

namespace scene = renderer_core::scene;
using Texts = std::vector<std::string_view>;

// A note's second number is its step, and the current step is the number of cues strictly before
// the frame. With cues 10 and 40, frame 10 is still step 0, frames 11 to 40 are step 1 and frame
// 41 is step 2.
TEST(Notes, NotesOfTheStep) {
    const std::vector<engine::animdef::Note> notes = {
        {99, 0, "A"}, {0, 1, "B"}, {0, 1, "C"}, {0, 2, "D"}, {0, 7, "never"}};
    struct Case {
        std::vector<std::uint32_t> cues;
        std::uint32_t frame;
        Texts expected;
    };
    // The cues need not be sorted: with 40 and 10, frame 11 has passed one cue. Without cues the
    // step stays 0, and D's step 2 is reached by the doubled cue 5.
    const std::vector<Case> cases = {
        {{10, 40}, 5, {"A"}},       {{10, 40}, 10, {"A"}}, {{10, 40}, 11, {"B", "C"}},
        {{10, 40}, 40, {"B", "C"}}, {{10, 40}, 41, {"D"}}, {{}, 1000, {"A"}},
        {{5, 5}, 6, {"D"}}, // a cue listed twice counts twice
        {{40, 10}, 11, {"B", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "frame " << c.frame << ", " << c.cues.size() << " cues");
        EXPECT_EQ(player::notes::notes_for_segment(c.cues, notes, c.frame), c.expected);
    }
}

TEST(Notes, StripScene) {
    renderer_core::resources::Resources::init();
    struct Case {
        Texts texts;
        std::uint32_t width;
        double wrap;
    };
    // The wrap width is the strip's width less a margin of 16 on both sides, 400 - 32 = 368. For a
    // width of 20 that would be -12, so it is held at 1.
    const std::vector<Case> cases = {
        {{"first note", "second"}, 400, 368}, {{""}, 400, 368}, {{"narrow"}, 20, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const auto strip = player::notes::build_notes_scene(c.texts, c.width, 80);
        EXPECT_EQ(strip.width, c.width);
        EXPECT_EQ(strip.height, 80);
        EXPECT_EQ(strip.fill_color, (scene::Color{20 / 255.0f, 20 / 255.0f, 20 / 255.0f, 235 / 255.0f}));
        // The camera looks at the middle of the strip at zoom 1, so scene coordinates start at the
        // strip's top left corner.
        EXPECT_EQ(strip.camera, (scene::Camera{.camera_zoom = 1, .camera_x = c.width / 2.0, .camera_y = 40}));
        ASSERT_EQ(strip.children.size(), 1u);
        EXPECT_EQ(strip.children[0].id, 0u);
        const auto& text = std::get<scene::TextNode>(strip.children[0].kind);
        EXPECT_EQ(text.node_box.x, 16);
        EXPECT_EQ(text.node_box.y, 16);
        // Holds for the empty note too: its box must not shrink to nothing.
        EXPECT_GE(text.node_box.width, 1);
        EXPECT_GE(text.node_box.height, 1);
        EXPECT_TRUE(text.node_box.z_level.is_set());
        EXPECT_TRUE(text.keep_aspect);
        EXPECT_EQ(text.wrap, c.wrap);
        EXPECT_EQ(text.text_align, scene::TextAlign::Left);
        EXPECT_FALSE(text.sh_language);
        EXPECT_FALSE(text.uncommon);
        ASSERT_EQ(text.children.size(), c.texts.size());
        for (std::size_t k = 0; k < c.texts.size(); ++k) {
            const auto& span = std::get<scene::TextSpan>(text.children[k]);
            // The text node has id 0, so its spans count from 1 and no id occurs twice in the
            // scene.
            EXPECT_EQ(span.id, k + 1);
            EXPECT_EQ(*span.text, c.texts[k]);
            EXPECT_TRUE(span.text_style.font_size.is_set());
            EXPECT_EQ(span.text_style.font_size.value, 20);
            EXPECT_EQ(*span.text_style.font_family.value, "sans-serif");
            EXPECT_EQ(std::get<scene::Color>(span.text_style.fill_color.value),
                      (scene::Color{235 / 255.0f, 235 / 255.0f, 235 / 255.0f, 1}));
            EXPECT_TRUE(span.text_style.strike.is_set());
        }
    }
    // Two notes are two lines: taller than one.
    const auto one = player::notes::build_notes_scene({"first note"}, 400, 80);
    const auto two = player::notes::build_notes_scene({"first note", "second"}, 400, 80);
    EXPECT_GT(std::get<scene::TextNode>(two.children[0].kind).node_box.height,
              std::get<scene::TextNode>(one.children[0].kind).node_box.height);
}

// Notes of any size cost what the strip can show: what the strip keeps is bounded by its size, notes that
// fit are kept whole, and the strip shows the same picture as with the notes whole.
TEST(Notes, StripKeepsOnlyWhatItCanShow) {
    renderer_core::resources::Resources::init();
    std::string words;
    while (words.size() < (10u << 20))
        words += "word ";
    std::string lines;
    while (lines.size() < (1u << 20))
        lines += "line\n";
    // The views point into these strings, so the vector has to live, unchanged, as long as the
    // cases do.
    const std::vector<std::string> many(200'000, "a small note");
    const Texts many_views(many.begin(), many.end());
    // A strip of 400 × 80: 64 rows below the top margin, a handful of lines of at most 368 pixels.
    constexpr std::size_t bound = 16 * 92 * 4;
    struct Case {
        std::string label;
        Texts texts;
    };
    const std::vector<Case> cases = {
        {"one huge note", {words}}, {"a note of many lines", {lines}}, {"many notes", many_views}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto kept = player::notes::visible_notes(c.texts, 400, 80);
        ASSERT_FALSE(kept.empty());
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            // Notes are kept from the front and in order, and may be shortened at their end alone;
            // the prefix check shows both.
            EXPECT_TRUE(c.texts[k].starts_with(kept[k])) << k;
            // One is added per note, so that even empty notes would count towards the bound.
            bytes += kept[k].size() + 1;
        }
        // The bound is 16 × 92 × 4 = 5,888 bytes, while the huge note has 10,485,760.
        EXPECT_LE(bytes, bound);
        EXPECT_LE(kept.size(), 16u);
    }
    EXPECT_EQ(player::notes::visible_notes({"first note", "second"}, 400, 80),
              (Texts{"first note", "second"}));
    // Cut at a character's start.
    std::string wide;
    while (wide.size() < 100'000)
        wide += "\xC3\xA9";
    const auto cut = player::notes::visible_notes({std::string_view(wide)}, 400, 80);
    // The text is made of two-byte characters, so an odd length would mean that one was split.
    EXPECT_EQ(cut[0].size() % 2, 0u);

    // The strip of the huge note shows what the same strip shows with a long prefix of it laid out whole.
    const auto draw = [](const scene::Scene& strip) {
        scene::Scene slide;
        slide.width = 40;
        slide.height = 30;
        // The buffer starts as zeros, so pixels that drawing leaves alone are equal in both
        // pictures.
        std::vector<std::uint32_t> pixels(400 * 300);
        EXPECT_TRUE(renderer_raster::render_scene_with_strip_to_buffer(slide, strip, 80, 400, 300, pixels));
        return pixels;
    };
    const auto strip = player::notes::build_notes_scene({words}, 400, 80);
    auto whole = strip;
    auto& text = std::get<scene::TextNode>(whole.children[0].kind);
    // Gives the copied scene a new string and leaves the one in strip alone. 20,000 bytes are
    // 4,000 words, far more than fit.
    std::get<scene::TextSpan>(text.children[0]).text = scene::make_shared_string(words.substr(0, 20'000));
    // The box still has the size of the shortened text, so it must be measured again, with the
    // same wrap of 368 pixels.
    const auto size = renderer_core::text_layout::measure_text(text.children, 368, scene::TextAlign::Left);
    text.node_box.width = size.width;
    text.node_box.height = size.height;
    // Makes sure the longer text really runs far past the 80 rows of the strip; otherwise equal
    // pictures would prove nothing.
    ASSERT_GT(text.node_box.height, 1000);
    EXPECT_EQ(draw(strip), draw(whole));
}

} // namespace
