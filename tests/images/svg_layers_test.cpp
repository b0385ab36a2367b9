// The single-layer variants of SVG documents: labels, hidden layers, variants drawn like the document
// with the other layers hidden, one parsed document shared by every layer.

#include "images/svg_layers.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cairo.h>
#include <png.h>

#include <gtest/gtest.h>

#include "common/image_fixtures.hpp"
#include "svg_fixture.hpp"

namespace {

using namespace test_common;
using namespace svg_fixture;

} // namespace

// The style is split at semicolons, blank pieces and display declarations are dropped, and
// display:none is added at the end.
TEST(SvgStyle, CssDisplayNone) {
    struct Case {
        const char* style;
        const char* hidden;
    };
    // In the third row the pieces are two blanks, display:block, an empty one and stroke:blue with
    // a no-break space; just stroke:blue survives, trimmed. Matching is case-sensitive, so
    // Display:x stays, and it looks at the start of the piece, so displayed:1 goes as well. Blanks
    // inside a kept declaration stay as they are.
    const Case cases[] = {
        {"fill:red; display:inline", "fill:red;display:none"},
        {"", "display:none"},
        {" ; ;display:block;;stroke:blue\u00a0", "stroke:blue;display:none"},
        {"Display:x", "Display:x;display:none"},
        {"displayed:1;opacity:0.5", "opacity:0.5;display:none"},
        {"fill : red", "fill : red;display:none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        EXPECT_EQ(ic::css_display_none(c.style), c.hidden);
    }
}

TEST_F(SvgImageTest, SvgLayers) {
    const std::string path = dir.file("layers.svg");
    write_file(path, three_layers_svg);
    auto whole = ic::load_image(path);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->labels);
    // The labels follow document order and leave out "inner", which the table below asks for as a
    // label that is no layer.
    EXPECT_EQ(*whole->labels, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(whole->width, 30.0f);
    EXPECT_EQ(whole->height, 10.0f);
    EXPECT_EQ(draw_cells(*whole), (std::vector<std::uint32_t>{red, green, blue}));

    struct Case {
        const char* label;
        std::vector<std::uint32_t> cells;
    };
    // Asking for a label that names no layer still gives an image, one in which all three layers
    // are hidden.
    const Case cases[] = {
        {"A", {red, clear, clear}},   {"B", {clear, green, clear}},     {"C", {clear, clear, blue}},
        {"Z", {clear, clear, clear}}, {"inner", {clear, clear, clear}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto layer = ic::load_svg_layer(path, c.label);
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->labels, nullptr);
        EXPECT_EQ(layer->width, 30.0f);
        EXPECT_EQ(draw_cells(*layer), c.cells);
        // A second request has to return the very same object, which shows that variants are
        // cached by path and label.
        EXPECT_EQ(ic::load_svg_layer(path, c.label), layer);
        Surface target(30, 10);
        ASSERT_TRUE(std::get<ic::CachedImage::Svg>(layer->kind).document->render(target.cr));
        EXPECT_EQ(target.pixel(0, 9), 0xff000000u); // the unlabelled group is always drawn
    }
    // Hiding keeps a layer's other declarations, here fill:red and opacity:1, and puts
    // display:none after them.
    const std::string edited = ic::hide_other_layers(three_layers_svg, "B").value();
    EXPECT_NE(edited.find(R"(style="fill:red;display:none")"), std::string::npos) << edited;
    EXPECT_NE(edited.find(R"(style="opacity:1;display:none")"), std::string::npos) << edited;

    EXPECT_EQ(ic::load_svg_layer(dir.file("missing.svg"), "A"), nullptr);
    write_file(dir.file("raster.png"), make_png({1, 1, 8, PNG_COLOR_TYPE_GRAY, {1}}));
    // A raster image has no layers, so asking for one gives null, not the whole picture.
    EXPECT_EQ(ic::load_svg_layer(dir.file("raster.png"), "A"), nullptr);
}

// Layer variants are drawn element by element from one parsed document; each must look exactly like the
// document with the other layers hidden.
TEST_F(SvgImageTest, LayerVariantsDrawLikeTheDocumentWithTheOtherLayersHidden) {
    // The Inkscape namespace is bound to the prefix i, so labels have to be recognised by
    // namespace and not by a fixed prefix.
    const std::string head =
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:i="http://www.inkscape.org/namespaces/inkscape"
        xmlns:xlink="http://www.w3.org/1999/xlink" width="40" height="20" viewBox="0 0 40 20">)svg";
    struct Case {
        const char* name;
        std::string body;
    };
    // Each body makes drawing single elements hard in its own way. The clone in B refers to a
    // rectangle inside A and must still appear when A is hidden. A labelled rect is no layer and
    // stays visible in every variant. In the style sheet case, an important rule outranks the
    // style attribute, so display:none does not hide A. An id used twice cannot tell the group
    // from the rectangle inside it.
    const Case cases[] = {
        {"layers with ids, overlapping, with a clone across layers",
         R"svg(<defs><linearGradient id="g"><stop offset="0" stop-color="red"/><stop offset="1" stop-color="blue"/></linearGradient></defs>
            <g id="l1" i:label="A" opacity="0.5"><rect id="r" width="30" height="15" fill="url(#g)"/></g>
            <g id="l2" i:label="B"><circle cx="20" cy="10" r="8" fill="#00ff0080"/><use xlink:href="#r" x="8" opacity="0.3"/></g>
            <rect id="bg" x="35" width="5" height="20" fill="black"/>
            <g id="l3" i:label="C" style="display:none"><rect width="40" height="20" fill="yellow"/></g>)svg"},
        {"layers without ids and a labelled shape that is no layer",
         R"svg(<g i:label="A"><rect width="20" height="20" fill="red"/></g>
            <rect i:label="B" x="10" width="20" height="20" fill="#0000ff80"/>
            <g i:label="B"><path d="M0 0 L40 20 L0 20 Z" fill="green" stroke="black" stroke-width="2"/></g>)svg"},
        {"an opaque root with an effect of its own",
         R"svg(<g id="a" i:label="A"><rect width="30" height="20" fill="red"/></g>
            <rect x="10" width="30" height="20" fill="blue"/>)svg"},
        {"a style sheet", R"svg(<style>#a { display: inline !important }</style>
            <g id="a" i:label="A" style="display:none"><rect width="30" height="20" fill="red"/></g>
            <g id="b" i:label="B"><rect x="10" width="30" height="20" fill="blue"/></g>)svg"},
        {"an id used twice", R"svg(<g id="a" i:label="A"><rect id="a" width="30" height="20" fill="red"/></g>
            <g id="b" i:label="B"><rect x="10" width="30" height="20" fill="blue"/></g>)svg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string svg = head + c.body + "</svg>";
        // This case needs opacity on the root element, which head has already opened, so the
        // attribute is inserted in front of the first viewBox. The case is found by the start of
        // its name: renaming it would silently drop the effect.
        if (std::string_view(c.name).starts_with("an opaque root"))
            svg.replace(svg.find("viewBox"), 0, R"(opacity="0.5" )");
        const std::string path = dir.file(std::string(c.name) + ".svg");
        write_file(path, svg);
        auto whole = ic::load_image(path);
        ASSERT_TRUE(whole && whole->labels);
        // A copy, because the labels belong to the cached image; the extra label gives the variant
        // with every layer hidden.
        std::vector<std::string> labels = *whole->labels;
        labels.push_back("none of them");
        for (const std::string& label : labels) {
            SCOPED_TRACE(label);
            auto layer = ic::load_svg_layer(path, label);
            ASSERT_TRUE(layer);
            // The reference takes the other route: the text is edited to hide the layers, then
            // parsed as a new document.
            auto bytes = std::make_shared<const std::string>(ic::hide_other_layers(svg, label).value());
            auto copy = ic::SvgDocument::parse(bytes, 1);
            ASSERT_TRUE(copy);
            Surface expected(40, 20);
            Surface drawn(40, 20);
            // An opaque coloured ground shows errors in blending: half-transparent layers mix with
            // it, and a variant that replaced the target's pixels would lose it.
            for (Surface* target : {&expected, &drawn}) {
                cairo_set_source_rgb(target->cr, 0.2, 0.4, 0.6);
                cairo_paint(target->cr);
            }
            ASSERT_TRUE(copy->render(expected.cr));
            ASSERT_TRUE(std::get<ic::CachedImage::Svg>(layer->kind).document->render(drawn.cr));
            // The pixels must match exactly, with no tolerance for rounding.
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 40; ++x)
                    ASSERT_EQ(drawn.pixel(x, y), expected.pixel(x, y)) << x << "," << y;
        }
    }
}

// A thousand layers share one parsed document: no variant copies the document.
TEST_F(SvgImageTest, ManyLayersShareOneDocument) {
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="10">)";
    // Layer i is a red bar one pixel wide at x = i, so a pixel's column tells which layer drew it.
    // The plain label attribute, without a namespace, names a layer too.
    for (int i = 0; i < 1000; ++i) {
        svg += R"(<g label="L)" + std::to_string(i) + R"("><rect x=")" + std::to_string(i) +
               R"(" width="1" height="10" fill="red"/></g>)";
    }
    svg += "</svg>";
    const std::string path = dir.file("many.svg");
    write_file(path, svg);
    std::shared_ptr<const std::string> shared_bytes;
    for (int i = 0; i < 1000; ++i) {
        auto layer = ic::load_svg_layer(path, "L" + std::to_string(i));
        ASSERT_TRUE(layer);
        const auto& data = std::get<ic::CachedImage::Svg>(layer->kind).data;
        if (!shared_bytes)
            shared_bytes = data;
        // Compares pointers, not text: an equal copy of the document would fail. Holding the first
        // pointer keeps its address from being reused.
        ASSERT_EQ(data, shared_bytes);
    }
    Surface target(1000, 10);
    ASSERT_TRUE(
        std::get<ic::CachedImage::Svg>(ic::load_svg_layer(path, "L500")->kind).document->render(target.cr));
    // Column 500 is drawn and its neighbours are not, so the variants differ although they share
    // their data.
    EXPECT_EQ(target.pixel(500, 5), red);
    EXPECT_EQ(target.pixel(499, 5), clear);
    EXPECT_EQ(target.pixel(501, 5), clear);
}
