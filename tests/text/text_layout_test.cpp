/*
 * Checks how text children become lines of positioned glyphs: joining spans, collecting them from
 * nested groups, shaping, metrics, wrapping, alignment and caching. The helpers turn short specs
 * into spans and groups, layout_text lays them out, and the tests read glyphs, widths and heights
 * from the result. One child gives one CachedLine, which can hold several visual lines. Non-empty
 * lines come from a cache shared between threads, so several checks compare pointers: equal
 * pointers mean the same entry. Expected numbers rest on the DejaVu fonts, and the last two tests
 * add fonts and aliases after layouts have begun.
 */
#include "text/text_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "text/resources.hpp"

namespace {

namespace fs = std::filesystem;
using namespace renderer_core;
using glyph_cache::CachedLine;
using scene::TextAlign;
using scene::TextChild;
using scene::TextSpan;
using text_layout::layout_text;

scene::SharedString shared(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// An aggregate, so tests can name fields or give the first ones by position: {"iiii", family} sets
// text and family. Moving a field changes what such calls mean.
struct SpanSpec {
    std::string text;
    std::string family = "DejaVu Sans";
    double size = 20;
    double weight = 400;
    bool italic = false;
    std::uint64_t id = 0;
};

TextSpan make_span(const SpanSpec& spec) {
    TextSpan span;
    span.id = spec.id;
    span.text = shared(spec.text);
    span.text_style.font_family.value = shared(spec.family);
    span.text_style.font_size.value = spec.size;
    span.text_style.font_weight.value = spec.weight;
    span.text_style.italic.value = spec.italic;
    span.text_style.fill_color.value = color::Color{0, 0, 0, 1};
    return span;
}

TextChild span_child(const SpanSpec& spec) {
    return make_span(spec);
}

// An align given here is the group's own and wins over the one passed to layout_text, as the
// alignment test shows.
TextChild group(std::vector<TextChild> children, std::optional<TextAlign> align = std::nullopt,
                std::uint64_t id = 0) {
    scene::TextLine g;
    g.id = id;
    g.text_align = align;
    g.children = std::move(children);
    return g;
}

// Gives one baseline per visual line. Only neighbours are compared, so it relies on glyphs being
// stored one visual line after another.
std::vector<float> baselines(const CachedLine& line) {
    std::vector<float> out;
    for (const auto& g : line.glyphs)
        if (out.empty() || out.back() != g.baseline)
            out.push_back(g.baseline);
    return out;
}

class TextLayoutTest : public ::testing::Test {
protected:
    void SetUp() override { resources::Resources::init(); }
};

TEST_F(TextLayoutTest, BuildSpanTextJoinsWithSeparators) {
    const std::string zwnj = "\xE2\x80\x8C";
    struct Case {
        std::vector<std::string> texts;
        std::string joined;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
    };
    // Each range but the last takes in the separator after its text, 3 bytes of UTF-8. For "a", ""
    // and a 2-byte letter this gives 0 to 1 + 3 = 4, 4 to 7, and 7 to 9, so the ranges cover the
    // joined text without gaps.
    const std::vector<Case> cases = {
        {{}, "", {}},
        {{"abc"}, "abc", {{0, 3}}},
        {{"ab", "c"}, "ab" + zwnj + "c", {{0, 5}, {5, 6}}},
        {{"", ""}, zwnj, {{0, 3}, {3, 3}}},
        {{"a", "", "\xC3\xA9"}, "a" + zwnj + zwnj + "\xC3\xA9", {{0, 4}, {4, 7}, {7, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.joined);
        std::vector<TextSpan> spans;
        for (const auto& t : c.texts)
            spans.push_back(make_span({t}));
        // Pointers are taken only once spans is full, since growing the vector would move its
        // elements.
        std::vector<const TextSpan*> refs;
        for (const auto& s : spans)
            refs.push_back(&s);
        const auto result = text_layout::build_span_text(refs);
        EXPECT_EQ(result.text, c.joined);
        ASSERT_EQ(result.ranges.size(), c.ranges.size());
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(result.ranges[i].start, c.ranges[i].first);
            EXPECT_EQ(result.ranges[i].end, c.ranges[i].second);
            EXPECT_EQ(result.ranges[i].span_index, i);
        }
    }
}

TEST_F(TextLayoutTest, CollectSpansTaggedFlagsGroupsAndSpans) {
    // Line 1 holds span 2 and line 3 (spans 4 and 5); span 6 stands beside it.
    const TextChild line =
        group({span_child({.text = "a", .id = 2}),
               group({span_child({.text = "b", .id = 4}), span_child({.text = "c", .id = 5})}, {}, 3)},
              {}, 1);
    struct Case {
        std::uint64_t id;
        std::vector<bool> flags;
    };
    // An id can match a group or a span. A matching group flags the spans below it, also those in
    // a nested group, so id 1 flags all three; 9 matches nothing.
    const std::vector<Case> cases = {{1, {true, true, true}},
                                     {3, {false, true, true}},
                                     {4, {false, true, false}},
                                     {9, {false, false, false}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<std::pair<bool, const TextSpan*>> tagged;
        text_layout::collect_spans_tagged(line, c.id, false, tagged);
        ASSERT_EQ(tagged.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(tagged[i].first, c.flags[i]) << i;
        EXPECT_EQ(*tagged[2].second->text, "c");
    }
    std::vector<const TextSpan*> plain;
    text_layout::collect_spans(line, plain);
    // Both calls append to the same vector, and an empty group adds nothing, so the count stays at
    // 3.
    text_layout::collect_spans(group({}), plain);
    EXPECT_EQ(plain.size(), 3u);
}

TEST_F(TextLayoutTest, EmptyInputsGiveEmptyLinesThatAreNotCached) {
    EXPECT_TRUE(layout_text({}, std::nullopt, TextAlign::Left).lines.empty());

    // An empty group and an empty span still take a place in lines, so line indices match child
    // indices.
    const std::vector<TextChild> children = {group({}), span_child({""}), span_child({"Hg"})};
    for (TextAlign align : {TextAlign::Left, TextAlign::Center}) {
        const std::size_t before = glyph_cache::text_cache_size();
        const auto layout = layout_text(children, std::nullopt, align);
        ASSERT_EQ(layout.lines.size(), 3u);
        for (int i : {0, 1}) {
            EXPECT_TRUE(layout.lines[i]->glyphs.empty());
            EXPECT_EQ(layout.lines[i]->width, 0);
            EXPECT_EQ(layout.lines[i]->height, 0);
        }
        EXPECT_EQ(layout.height, layout.lines[2]->height);
        // An upper bound, because an earlier layout may already have stored the line.
        EXPECT_LE(glyph_cache::text_cache_size(), before + 1) << "only the non-empty line is stored";
    }
}

TEST_F(TextLayoutTest, TwoEmptySpansLayOutTheSeparator) {
    // The joined text is the separator alone, bytes 0 to 3, which belong to the first span's
    // range.
    const std::vector<TextChild> children = {
        group({span_child({.text = "", .size = 40}), span_child({.text = "", .size = 10})})};
    const auto layout = layout_text(children, std::nullopt, TextAlign::Left);
    const CachedLine& line = *layout.lines[0];
    // The separator shapes to one empty glyph of the first span, one visual line high in its font.
    ASSERT_EQ(line.glyphs.size(), 1u);
    EXPECT_TRUE(line.glyphs[0].outline->empty());
    EXPECT_EQ(line.glyphs[0].span_index, 0u);
    EXPECT_EQ(line.glyphs[0].x, 0);
    EXPECT_EQ(line.width, 0);
    // The height follows the first span's size 40: 1901 and 483 font units per 2048 round up to 38
    // + 10 = 48. Size 10 would give 13.
    EXPECT_GT(line.height, 40);
    EXPECT_LT(line.height, 60);
    EXPECT_EQ(layout.lines[0], layout_text(children, std::nullopt, TextAlign::Left).lines[0]) << "cached";
}

TEST_F(TextLayoutTest, GlyphsCarrySpansClustersAndOutlines) {
    const std::vector<TextChild> children = {
        group({span_child({"ab"}), span_child({.text = "cd", .size = 40})})};
    const CachedLine& line = *layout_text(children, std::nullopt, TextAlign::Left).lines[0];
    ASSERT_EQ(line.glyphs.size(), 5u);
    // Offsets are bytes in the joined text: a and b at 0 and 1, the 3-byte separator at 2, so c
    // starts at 5.
    const std::vector<std::uint32_t> clusters = {0, 1, 2, 5, 6};
    const std::vector<std::uint64_t> spans = {0, 0, 0, 1, 1};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(line.glyphs[i].cluster_offset, clusters[i]);
        EXPECT_EQ(line.glyphs[i].span_index, spans[i]);
        EXPECT_EQ(line.glyphs[i].outline->empty(), i == 2) << "only the separator has an empty outline";
        // Glyph 3 stands at the separator's own x, so the strict comparison needs a small
        // allowance there.
        if (i > 0) {
            EXPECT_GT(line.glyphs[i].x, line.glyphs[i - 1].x - (i == 3 ? 0.001f : 0));
        }
    }
    EXPECT_EQ(line.glyphs[2].x, line.glyphs[3].x) << "the separator has no advance";

    // Outlines are relative to the glyph's origin on the baseline, y down: 'b' rises above it and reaches
    // it.
    const auto& b = line.glyphs[1];
    float top = INFINITY, bottom = -INFINITY, left = INFINITY;
    for (const auto& verb : *b.outline)
        std::visit(
            [&](const auto& v) {
                // Verbs without a y member are left out at compile time, so one lambda can visit
                // all kinds of verb.
                if constexpr (requires { v.y; }) {
                    top = std::min(top, v.y), bottom = std::max(bottom, v.y), left = std::min(left, v.x);
                }
            },
            verb);
    EXPECT_NEAR(bottom, 0, 0.5);
    EXPECT_LT(top, -10);
    EXPECT_GE(left, 0);
    EXPECT_GT(b.baseline, b.line_top);
    // Glyphs of one font glyph share their outline, which the line holds, so a long text costs a small
    // fixed record per glyph.
    const auto repeated =
        layout_text({{span_child({std::string(20000, 'b')})}}, std::nullopt, TextAlign::Left).lines[0];
    ASSERT_EQ(repeated->glyphs.size(), 20000u);
    EXPECT_EQ(repeated->glyphs[0].outline, repeated->glyphs[19999].outline);
    ASSERT_EQ(repeated->outlines.size(), 1u);
    EXPECT_EQ(repeated->outlines[0].get(), repeated->glyphs[0].outline);
    // At 32 bytes each, the 20,000 glyphs above take at most 640,000 bytes.
    EXPECT_LE(sizeof(glyph_cache::CachedGlyph), 32u);

    // DejaVu has both decoration metrics; they scale with each span's size.
    ASSERT_EQ(line.span_decorations.size(), 2u);
    // Font metrics count upwards from the baseline, the opposite of the outlines, so an underline
    // is negative and a strike positive.
    for (const auto& d : line.span_decorations) {
        EXPECT_EQ(d.present, 1u);
        EXPECT_LT(d.underline_position, 0);
        EXPECT_GT(d.strikeout_position, 0);
        EXPECT_GT(d.underline_thickness, 0);
    }
    EXPECT_FLOAT_EQ(line.span_decorations[1].underline_position,
                    2 * line.span_decorations[0].underline_position);
    EXPECT_FLOAT_EQ(line.span_decorations[1].strikeout_size, 2 * line.span_decorations[0].strikeout_size);

    // The font's own table values (DejaVu Sans: 2048 units per em) scaled to the size.
    const auto big = layout_text({{span_child({.text = "x", .size = 1024})}}, std::nullopt, TextAlign::Left);
    // 1024 / 2048 makes the scale exactly one half, so the floats can be compared without a
    // tolerance.
    const auto& d = big.lines[0]->span_decorations[0];
    EXPECT_EQ(d.underline_position, -20);
    EXPECT_EQ(d.underline_thickness, 45);
    EXPECT_EQ(d.strikeout_position, 265);
    EXPECT_EQ(d.strikeout_size, 51);
}

TEST_F(TextLayoutTest, WidthLeavesOutTrailingWhitespace) {
    const auto plain = layout_text({{span_child({"ab"})}}, std::nullopt, TextAlign::Left);
    const auto trailing = layout_text({{span_child({"ab   "})}}, std::nullopt, TextAlign::Left);
    // The first visual line ends in blanks before the break, and x is narrower than ab, so the
    // width is still that of ab.
    const auto two_lines = layout_text({{span_child({"ab   \nx"})}}, std::nullopt, TextAlign::Left);
    EXPECT_GT(plain.width, 0);
    EXPECT_EQ(trailing.width, plain.width);
    EXPECT_EQ(two_lines.width, plain.width);
    EXPECT_EQ(two_lines.height, 2 * plain.height);
}

TEST_F(TextLayoutTest, LineMetricsAreWholeUnits) {
    // Hinted metrics: each font's ascent and descent rounded outwards. DejaVu's 1901 and 483 units per
    // 2048 give 14.85 + 3.77 at size 16, so a line is 15 + 4 = 19 units high with its baseline at 15.
    struct Case {
        const char* family;
        double size;
        float line_height;
        float baseline;
    };
    // Size 13.5 shows the rounding: 12.53 goes up to 13 and 3.18 to 4, so the line is 17 high.
    const std::vector<Case> cases = {
        {"DejaVu Sans", 10, 13, 10},   {"DejaVu Sans", 12, 15, 12},      {"DejaVu Sans", 16, 19, 15},
        {"DejaVu Sans", 32, 38, 30},   {"DejaVu Sans", 13.5, 17, 13},    {"DejaVu Serif", 16, 19, 15},
        {"DejaVu Sans Mono", 7, 9, 7}, {"DejaVu Sans Mono", 48, 57, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.size));
        const SpanSpec one{.text = "Hello", .family = c.family, .size = c.size};
        const auto single = layout_text({{span_child(one)}}, std::nullopt, TextAlign::Left);
        EXPECT_EQ(single.height, c.line_height);
        EXPECT_EQ(single.lines[0]->glyphs[0].baseline, c.baseline);

        // Three lines by line breaks, by wrapping, and as three children: each line starts a whole
        // number of units below the top, and the text's height is the sum of its lines'.
        SpanSpec breaks = one, wrapped = one;
        breaks.text = "Hello\nHello\nHello";
        wrapped.text = "Hello Hello Hello";
        const auto by_breaks = layout_text({{span_child(breaks)}}, std::nullopt, TextAlign::Left);
        // One and a half times the width of Hello holds one word but not two, which forces three
        // visual lines.
        const auto by_wrap = layout_text({{span_child(wrapped)}}, single.width * 1.5f, TextAlign::Left);
        const auto by_children = layout_text({{span_child(one), span_child(one), span_child(one)}},
                                             std::nullopt, TextAlign::Center);
        // Only these two keep all three visual lines in lines[0]; the version with three children
        // has one CachedLine for each child.
        for (const auto* layout : {&by_breaks, &by_wrap}) {
            EXPECT_EQ(layout->height, 3 * c.line_height);
            EXPECT_EQ(
                baselines(*layout->lines[0]),
                (std::vector<float>{c.baseline, c.baseline + c.line_height, c.baseline + 2 * c.line_height}));
            for (const auto& glyph : layout->lines[0]->glyphs)
                EXPECT_EQ(glyph.line_top, std::round(glyph.line_top));
        }
        float sum = 0;
        for (const auto& line : by_children.lines)
            sum += line->height;
        EXPECT_EQ(by_children.height, sum);
        EXPECT_EQ(by_children.height, 3 * c.line_height);
    }
}

TEST_F(TextLayoutTest, LongLinesOfLargeGlyphsKeepTheirWidth) {
    // 12,000 glyphs of about 198 units pass the 32-bit range of Pango's 1/1024 units.
    const auto one = layout_text({{span_child({.text = "W", .size = 200})}}, std::nullopt, TextAlign::Left);
    // 12,000 * 198 * 1024 is about 2.43 billion, above the signed 32-bit limit of 2,147,483,647.
    const auto many = layout_text({{span_child({.text = std::string(12000, 'W'), .size = 200})}},
                                  std::nullopt, TextAlign::Center);
    EXPECT_GT(one.width, 190);
    EXPECT_NEAR(many.width, 12000 * one.width, 12000 * one.width * 1e-5);
    EXPECT_NEAR(many.lines[0]->width, many.width, 1);
    const auto huge =
        layout_text({{span_child({.text = "WWWWWWWWWW", .size = 1e30})}}, std::nullopt, TextAlign::Left);
    // NaN fails this comparison as well as a negative width; infinity would pass.
    EXPECT_TRUE(huge.width >= 0) << huge.width;
}

TEST_F(TextLayoutTest, AlignmentOffsetsInTheWidestLine) {
    const std::vector<TextChild> children = {group({span_child({"ab"})}, TextAlign::Center),
                                             group({span_child({"ab"})}, TextAlign::Right),
                                             span_child({"ab"}), span_child({"abcdefgh"})};
    // With no wrap width, lines are aligned within the widest one, here the fourth.
    const auto layout = layout_text(children, std::nullopt, TextAlign::Left);
    const float wide = layout.lines[3]->width;
    const float narrow = layout.lines[0]->width;
    EXPECT_EQ(layout.width, wide);
    EXPECT_FLOAT_EQ(layout.lines[0]->glyphs[0].x, (wide - narrow) / 2);
    EXPECT_FLOAT_EQ(layout.lines[1]->glyphs[0].x, wide - narrow);
    EXPECT_EQ(layout.lines[2]->glyphs[0].x, 0);
    EXPECT_EQ(layout.lines[3]->glyphs[0].x, 0);
    EXPECT_NE(layout.lines[2], layout_text({{span_child({"ab"})}}, std::nullopt, TextAlign::Left).lines[0])
        << "a left line aligned in another width is another entry";
}

TEST_F(TextLayoutTest, JustifyStretchesOnlyWrappedLinesWithSpaces) {
    const float wrap = 200;
    struct Case {
        std::string text;
        std::optional<float> wrap;
        std::vector<bool> stretched; // per visual line
    };
    // A visual line is stretched only when wrapping ended it. The last line of a paragraph, a line
    // before a break, a line without spaces and text without a wrap width keep their natural
    // spacing.
    const std::vector<Case> cases = {
        {"aa bb cc dd ee ff gg hh ii jj kk", wrap, {true, false}},
        {"aa bb\ncc dd ee ff gg hh ii jj kk ll", wrap, {false, true, false}},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", wrap, {false, false, false}},
        {"aa bb cc", std::nullopt, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same text is laid out twice, so glyph i is the same letter in both and a difference
        // in x comes from stretching.
        const std::vector<TextChild> justified = {group({span_child({c.text})}, TextAlign::Justify)};
        const std::vector<TextChild> left = {group({span_child({c.text})}, TextAlign::Left)};
        const CachedLine& j = *layout_text(justified, c.wrap, TextAlign::Left).lines[0];
        const CachedLine& l = *layout_text(left, c.wrap, TextAlign::Left).lines[0];
        ASSERT_EQ(j.glyphs.size(), l.glyphs.size());
        EXPECT_EQ(j.width, l.width);
        const auto lines = baselines(j);
        ASSERT_EQ(lines.size(), c.stretched.size());
        for (std::size_t v = 0; v < lines.size(); ++v) {
            SCOPED_TRACE(v);
            // The last glyph of the visual line (a letter: trailing spaces are not stretched).
            std::size_t last = 0;
            // Glyphs with an empty outline, such as spaces, are passed over, so last ends on the
            // last letter.
            for (std::size_t i = 0; i < j.glyphs.size(); ++i)
                if (j.glyphs[i].baseline == lines[v] && !j.glyphs[i].outline->empty())
                    last = i;
            const bool moved = std::abs(j.glyphs[last].x - l.glyphs[last].x) > 0.01f;
            EXPECT_EQ(moved, c.stretched[v]);
            // The letter's advance is read from the left-aligned line, as the distance to the
            // trailing space that follows it. NAN stands for no following glyph on that visual
            // line and skips the edge check.
            if (c.stretched[v]) {
                // Its right edge meets the wrap width.
                const float advance = last + 1 < l.glyphs.size() && l.glyphs[last + 1].baseline == lines[v]
                                          ? l.glyphs[last + 1].x - l.glyphs[last].x
                                          : NAN;
                if (!std::isnan(advance)) {
                    EXPECT_NEAR(j.glyphs[last].x + advance, wrap, 0.01);
                }
            }
        }
    }
}

TEST_F(TextLayoutTest, CacheKeyTracksWhatShapesALine) {
    const SpanSpec base{"Key text"};
    // The decorated form changes colour, underline and underline width, which affect drawing but
    // not glyph positions, so it must reach the same entry.
    auto layout_one = [](const SpanSpec& spec, std::optional<float> wrap, TextAlign align,
                         bool decorated = false) {
        TextSpan span = make_span(spec);
        if (decorated) {
            span.text_style.underline.value = 1;
            span.text_style.fill_color.value = color::Color{1, 0, 0, 1};
            span.decoration.underline_width = 3;
        }
        return layout_text({{TextChild(span)}}, wrap, align).lines[0];
    };
    // Holding this pointer keeps the line alive, so no later line can take its address and look
    // like the same entry.
    const auto reference = layout_one(base, 500.0f, TextAlign::Left);
    struct Case {
        const char* name;
        SpanSpec spec;
        std::optional<float> wrap;
        TextAlign align;
        bool decorated;
        bool same;
    };
    // Each copy differs from base in one field, so a failing case points to the field that the key
    // leaves out.
    SpanSpec family = base, size = base, weight = base, italic = base;
    family.family = "DejaVu Serif";
    size.size = 21;
    weight.weight = 700;
    italic.italic = true;
    const std::vector<Case> cases = {
        {"identical", base, 500.0f, TextAlign::Left, false, true},
        {"colour and decoration", base, 500.0f, TextAlign::Left, true, true},
        {"family", family, 500.0f, TextAlign::Left, false, false},
        {"size", size, 500.0f, TextAlign::Left, false, false},
        {"weight", weight, 500.0f, TextAlign::Left, false, false},
        {"italic", italic, 500.0f, TextAlign::Left, false, false},
        {"wrap", base, 400.0f, TextAlign::Left, false, false},
        {"no wrap", base, std::nullopt, TextAlign::Left, false, false},
        {"alignment", base, 500.0f, TextAlign::Right, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layout_one(c.spec, c.wrap, c.align, c.decorated) == reference, c.same);
    }
    // The two zeros are equal as floats, yet give separate entries, so the key cannot rest on
    // float equality alone.
    EXPECT_NE(layout_one(base, 0.0f, TextAlign::Left), layout_one(base, -0.0f, TextAlign::Left));
}

TEST_F(TextLayoutTest, LinesAreSharedAcrossThreads) {
    const std::vector<TextChild> children = {span_child({"shared between threads"})};
    const auto here = layout_text(children, std::nullopt, TextAlign::Left).lines[0];
    std::shared_ptr<const CachedLine> there;
    // join makes the thread's write to there visible before the comparison below.
    std::thread([&] { there = layout_text(children, std::nullopt, TextAlign::Left).lines[0]; }).join();
    EXPECT_EQ(here, there);
}

// A copy of DejaVu Sans Mono renamed to a family nobody has installed.
void write_renamed_mono(const fs::path& file) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Replaces in place, so both names must have the same length (16 and 14 characters here);
    // another length would shift the tables that the font finds by offset.
    auto replace_all = [&](const std::string& from, const std::string& to) {
        for (std::size_t at = bytes.find(from); at != std::string::npos;
             at = bytes.find(from, at + to.size()))
            bytes.replace(at, from.size(), to);
    };
    // Font names are also stored as big-endian UTF-16, where an ASCII letter is a zero byte and
    // then the letter.
    auto utf16 = [](const std::string& s) {
        std::string out;
        for (char c : s)
            out += std::string{'\0', c};
        return out;
    };
    replace_all("DejaVu Sans Mono", "PwTest Mono Font");
    replace_all(utf16("DejaVu Sans Mono"), utf16("PwTest Mono Font"));
    replace_all("DejaVuSansMono", "PwTestMonoFont");
    replace_all(utf16("DejaVuSansMono"), utf16("PwTestMonoFont"));
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST_F(TextLayoutTest, FontsAndAliasesAddedLaterReachExistingEngines) {
    const test_common::TempDir temp("fonts");
    const fs::path& dir = temp.path();
    write_renamed_mono(dir / "renamed.ttf");

    // Four narrow letters tell a fixed-width font from a proportional one by width alone.
    auto width_of = [](const char* family) {
        return layout_text({{span_child({"iiii", family})}}, std::nullopt, TextAlign::Left).width;
    };
    const float mono = width_of("DejaVu Sans Mono");
    // Laying the family out before it exists also produces a fallback line, which must not be
    // returned once the font is loaded.
    const float before = width_of("PwTest Mono Font");
    EXPECT_NE(before, mono) << "not installed yet: a fallback family";
    resources::Resources::get().load_font_directories(std::vector<std::string>{dir.string()});
    EXPECT_EQ(width_of("PwTest Mono Font"), mono);

    // The alias points to another font first, so the second call has to replace it, and the line
    // laid out in between must not be reused.
    resources::Resources::get().set_font_aliases({{"ui-rounded", "DejaVu Serif"}});
    EXPECT_NE(width_of("ui-rounded"), mono);
    resources::Resources::get().set_font_aliases({{"ui-rounded", "PwTest Mono Font"}});
    EXPECT_EQ(width_of("ui-rounded"), mono);
}

TEST_F(TextLayoutTest, ThreadsLayOutWhileFontsAreAdded) {
    const test_common::TempDir temp("fonts");
    const fs::path& dir = temp.path();
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", dir / "serif.ttf");

    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element without a lock and no growth
    // moves them.
    std::vector<float> widths(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &widths] {
            for (int n = 0; n < 40; ++n) {
                // Each text is unique to its thread and step, so no iteration can be answered by a
                // line cached for another.
                const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(n);
                const auto layout = layout_text({{span_child({text, n % 2 ? "serif" : "DejaVu Sans"})}},
                                                300.0f, n % 3 ? TextAlign::Left : TextAlign::Center);
                widths[t] = std::max(widths[t], layout.width);
            }
        });
    }
    // Runs while the threads may still be laying out; serif is both a family they ask for and the
    // alias set here.
    resources::Resources::get().load_font_directories(std::vector<std::string>{dir.string()});
    resources::Resources::get().set_font_aliases({{"serif", "DejaVu Serif"}});
    // The threads end before widths is read and before the temporary font directory goes away.
    for (auto& thread : threads)
        thread.join();
    for (float w : widths)
        EXPECT_GT(w, 0);
}

} // namespace
