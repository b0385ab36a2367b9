// PDF documents checked with poppler's tools: page count and sizes, embedded images, fonts, and pages
// rendered back to pixels.

#include "renderer_pdf/render.hpp"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "images/image_cache.hpp"
#include "text/resources.hpp"
#include "text/text_layout.hpp"

#include "common/captured_log.hpp"
#include "common/image_fixtures.hpp"
#include "common/image_test.hpp"
#include "common/scene_builders.hpp"

namespace {

using namespace test_common;
namespace scene = renderer_core::scene;
using renderer_core::color::Color;

scene::Node rect(scene::NodeBox b, scene::Paint paint) {
    return test_common::rect(std::move(b), fill(std::move(paint)));
}

const Color black{0, 0, 0, 1};
const Color red{1, 0, 0, 1};
const Color green{0, 1, 0, 1};
const Color blue{0, 0, 1, 1};

using Rgb = std::array<int, 3>;

class PdfTest : public test_common::ImageTest {
protected:
    // The document's bytes written to a file of the temporary directory.
    std::string write_pdf(const std::vector<scene::Scene>& scenes) {
        auto bytes = renderer_pdf::render_to_pdf(scenes);
        EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message());
        const std::string path = dir.file("out.pdf");
        if (bytes)
            write_file(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        return path;
    }
};

std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>/dev/null").c_str(), "r"), pclose);
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    return out;
}

// "W x H" of every page, as pdfinfo reports them.
std::vector<std::string> page_sizes(const std::string& pdf) {
    std::vector<std::string> sizes;
    std::istringstream lines(run("pdfinfo -f 1 -l 1000 '" + pdf + "'"));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Page ") && line.find(" size: ") != std::string::npos) {
            const auto start = line.find(" size: ") + 7;
            std::string size = line.substr(start, line.find(" pts") - start);
            size.erase(0, size.find_first_not_of(' '));
            sizes.push_back(size);
        }
    }
    return sizes;
}

int page_count(const std::string& pdf) {
    std::istringstream lines(run("pdfinfo '" + pdf + "'"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Pages:"))
            return std::stoi(line.substr(6));
    return -1;
}

struct ImageUse {
    int page;
    std::string object;
};

// One entry per image drawn, with the number of the object holding it.
std::vector<ImageUse> image_uses(const std::string& pdf) {
    std::vector<ImageUse> uses;
    std::istringstream lines(run("pdfimages -list '" + pdf + "'"));
    std::string line;
    std::getline(lines, line), std::getline(lines, line); // header and rule
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        if (f.size() >= 12 && f[2] == "image")
            uses.push_back({std::stoi(f[0]), f[10] + " " + f[11]});
    }
    return uses;
}

// A page rendered at 72 dpi (one pixel per point), read back with Cairo.
class Page {
public:
    Page(const std::string& pdf, int number, const std::string& prefix) {
        run(fmt::format("pdftoppm -r 72 -png -f {0} -l {0} -singlefile '{1}' '{2}'", number, pdf, prefix));
        surface_ = cairo_image_surface_create_from_png((prefix + ".png").c_str());
    }
    ~Page() { cairo_surface_destroy(surface_); }
    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }
    Rgb at(int x, int y) const {
        const auto* row =
            cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        const std::uint32_t word = reinterpret_cast<const std::uint32_t*>(row)[x];
        return {static_cast<int>(word >> 16 & 0xff), static_cast<int>(word >> 8 & 0xff),
                static_cast<int>(word & 0xff)};
    }

private:
    cairo_surface_t* surface_;
};

void expect_near(Rgb actual, Rgb expected, int tolerance = 2) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "channel " << i;
}

std::string solid_png(int width, int height, std::array<std::uint8_t, 3> colour) {
    Pixels data;
    for (int i = 0; i < width * height; ++i)
        data.insert(data.end(), colour.begin(), colour.end());
    return make_png({width, height, 8, PNG_COLOR_TYPE_RGB, data});
}

// Black DejaVu Sans of the size, opaque and not stroked.
scene::TextSpan dejavu_span(std::string text, double size) {
    scene::TextSpan span;
    span.text = scene::make_shared_string(std::move(text));
    span.text_style.fill_color.value = black;
    span.text_style.stroke_color.value = clear;
    span.text_style.alpha.value = 1;
    span.text_style.font_family.value = scene::make_shared_string("DejaVu Sans");
    span.text_style.font_size.value = size;
    span.text_style.font_weight.value = 400;
    return span;
}

// A channel of the colour painted with the opacity over white, as a byte.
int channel(float value, double alpha) {
    return static_cast<int>(std::lround((value * alpha + (1 - alpha)) * 255));
}

// Form XObjects in the file.
std::size_t form_count(const std::vector<std::uint8_t>& bytes) {
    const std::string_view pdf(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t forms = 0;
    for (auto at = pdf.find("/Subtype /Form"); at != std::string_view::npos;
         at = pdf.find("/Subtype /Form", at + 1))
        ++forms;
    return forms;
}

} // namespace

TEST_F(PdfTest, OnePagePerSceneOfItsOwnSize) {
    const std::string pdf = write_pdf(
        {make_scene(1920, 1080, white), make_scene(1920, 1080, white), make_scene(300.5, 200, white)});
    EXPECT_EQ(page_count(pdf), 3);
    EXPECT_EQ(page_sizes(pdf), (std::vector<std::string>{"1920 x 1080", "1920 x 1080", "300.5 x 200"}));
    // The smallest positive sizes are pages too.
    EXPECT_TRUE(
        renderer_pdf::render_to_pdf(std::vector<scene::Scene>{make_scene(1e-40, 1, white)}).has_value());
}

TEST_F(PdfTest, EmptyListIsRefused) {
    const auto result = renderer_pdf::render_to_pdf({});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "PDF serialization error: a document needs at least one page");
}

TEST_F(PdfTest, InvalidSceneDimensionsFailTheWholeCall) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double width, height;
    };
    for (const Case& c : {Case{0, 100}, Case{100, 0}, Case{nan, 100}, Case{-5, 100}, Case{100, inf},
                          Case{1e300, 100}, Case{100, 1e-50}}) {
        SCOPED_TRACE(fmt::format("{} x {}", c.width, c.height));
        const auto result = renderer_pdf::render_to_pdf(
            std::vector<scene::Scene>{make_scene(100, 100, white), make_scene(c.width, c.height, white)});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "invalid scene dimensions");
    }
}

TEST_F(PdfTest, ShapesBackgroundsAndClips) {
    scene::GroupNode clipped;
    clipped.node_box = box(0, 100, 100, 100);
    clipped.camera = {1, 50, 50};
    clipped.clip_w = 0.5;
    clipped.children = {rect(box(0, 0, 100, 100), green)};
    scene::GroupNode unclipped = clipped;
    unclipped.node_box.x = 100;
    unclipped.clip_w = -0.1;
    scene::EllipseNode ellipse{box(100, 0, 100, 50), fill(blue)};

    const std::string pdf = write_pdf({
        make_scene(200, 200, white,
                   {rect(box(10, 10, 50, 30), red), {2, ellipse}, {3, clipped}, {4, unclipped}}),
        make_scene(20, 20, Color{0, 0, 0, 0.5}),
        make_scene(20, 20, Color{1.5, 0, 0, 1}),
    });
    const Page shapes(pdf, 1, dir.file("shapes"));
    ASSERT_TRUE(shapes.ok());
    ASSERT_EQ(shapes.width(), 200);
    struct Probe {
        const char* name;
        int x, y;
        Rgb expected;
    };
    const Probe probes[] = {
        {"inside the rect", 35, 25, {255, 0, 0}},
        {"outside the rect", 5, 5, {255, 255, 255}},
        {"ellipse centre", 150, 25, {0, 0, 255}},
        {"beside the ellipse", 197, 3, {255, 255, 255}},
        {"clipped group, left half", 25, 150, {0, 255, 0}},
        {"clipped group, right half", 75, 150, {255, 255, 255}},
        {"invalid clip draws unclipped", 175, 150, {0, 255, 0}},
    };
    for (const auto& p : probes) {
        SCOPED_TRACE(p.name);
        expect_near(shapes.at(p.x, p.y), p.expected);
    }
    // Half-transparent black over white paper, and a channel of 1.5 written as 255.
    expect_near(Page(pdf, 2, dir.file("half")).at(10, 10), {128, 128, 128});
    expect_near(Page(pdf, 3, dir.file("over")).at(10, 10), {255, 0, 0});
}

TEST_F(PdfTest, DeepNestingDrawsTheInnermostNode) {
    scene::Node node = rect(box(0, 0, 20, 20), red);
    for (int i = 0; i < 10000; ++i) {
        scene::GroupNode g;
        g.node_box = box(0, 0, 20, 20);
        g.camera = {1, 10, 10};
        g.children.push_back(std::move(node));
        node = {1, std::move(g)};
    }
    std::vector<scene::Node> children;
    children.push_back(std::move(node));
    // Moved, not copied: copying a tree recurses as deep as it is.
    std::vector<scene::Scene> scenes;
    scenes.push_back(make_scene(20, 20, white, std::move(children)));
    const std::string pdf = write_pdf(scenes);
    const Page page(pdf, 1, dir.file("deep"));
    ASSERT_TRUE(page.ok());
    expect_near(page.at(10, 10), {255, 0, 0});
}

TEST_F(PdfTest, GradientsFollowTheirStops) {
    // Angle 90 runs from the left edge to the right edge; a stop at 1.5 is placed at 0.
    scene::LinearGradient gradient{{{0, red}, {1, blue}}, 90};
    scene::LinearGradient misplaced{{{0, red}, {1.5, blue}}, 90};
    const std::string pdf = write_pdf({make_scene(
        100, 20, white, {rect(box(0, 0, 100, 10), gradient), rect(box(0, 10, 100, 10), misplaced)})});
    const Page page(pdf, 1, dir.file("gradient"));
    ASSERT_TRUE(page.ok());
    expect_near(page.at(1, 5), {255, 0, 0}, 8);
    expect_near(page.at(98, 5), {0, 0, 255}, 8);
    expect_near(page.at(50, 15), {0, 0, 255}, 2);
}

TEST_F(PdfTest, RasterImagesAreEmbeddedOncePerKey) {
    const std::string png = dir.file("red.png");
    write_file(png, solid_png(4, 4, {255, 0, 0}));
    const std::string stack = R"(<image w="4" h="2"><stack>
  <layer name="top" src="top.png" x="2"/>
  <layer name="bottom" src="bottom.png"/>
</stack></image>)";
    const std::string ora = dir.file("layers.ora");
    write_file(ora, make_zip({{"mimetype", "image/openraster"},
                              {"stack.xml", stack},
                              {"bottom.png", solid_png(2, 2, {0, 255, 0})},
                              {"top.png", solid_png(2, 2, {0, 0, 255})}}));
    std::vector<scene::Scene> scenes;
    for (int i = 0; i < 3; ++i)
        scenes.push_back(make_scene(
            100, 100, white, {image_node(png, box(0, 0, 40, 40)), image_node(ora, box(0, 50, 100, 50))}));
    scenes[2].children.push_back(image_node(png, box(60, 0, 40, 40), false, 0.5));
    const std::string pdf = write_pdf(scenes);

    const std::vector<ImageUse> uses = image_uses(pdf);
    std::set<std::string> objects;
    for (const auto& use : uses)
        objects.insert(use.object);
    EXPECT_EQ(uses.size(), 10u);   // three images on each page, one more on the last
    EXPECT_EQ(objects.size(), 3u); // the PNG and two OpenRaster layers

    const Page last(pdf, 3, dir.file("images"));
    ASSERT_TRUE(last.ok());
    expect_near(last.at(20, 20), {255, 0, 0});
    expect_near(last.at(80, 20), {255, 128, 128});
    expect_near(last.at(25, 75), {0, 255, 0}); // bottom layer, left half
    expect_near(last.at(75, 75), {0, 0, 255}); // top layer at x offset 2 of 4
}

TEST_F(PdfTest, SvgImagesStayVectors) {
    const std::string svg = dir.file("square.svg");
    write_file(svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">
  <rect width="10" height="5" fill="#0000ff"/><rect y="5" width="10" height="5" fill="#00ff00"/></svg>)");
    const std::string pdf = write_pdf({make_scene(100, 100, white, {image_node(svg, box(0, 0, 100, 100))})});
    EXPECT_TRUE(image_uses(pdf).empty());
    const Page page(pdf, 1, dir.file("svg"));
    ASSERT_TRUE(page.ok());
    expect_near(page.at(50, 25), {0, 0, 255});
    expect_near(page.at(50, 75), {0, 255, 0});
}

// SVG documents whose effects the SVG library draws in working surfaces of their own are drawn whole; one
// that it fails to draw is left out with a warning naming its file.
TEST_F(PdfTest, SvgEffectsAreDrawnAndFailuresReported) {
    std::string log;
    test_common::CapturedLog capture(log, "warn");
    for (const SvgEffectDocument& document : svg_effect_documents) {
        SCOPED_TRACE(document.effect);
        const std::string svg = dir.file(fmt::format("{}.svg", document.effect));
        write_file(svg, document.svg);
        const std::string pdf =
            write_pdf({make_scene(100, 100, white, {image_node(svg, box(0, 0, 100, 100))})});
        const Page page(pdf, 1, dir.file("effect"));
        ASSERT_TRUE(page.ok());
        const int faded = static_cast<int>(std::lround(255 * (1 - document.red_alpha)));
        for (auto [x, y] : {std::pair{50, 25}, {2, 2}, {97, 47}})
            expect_near(page.at(x, y), {255, faded, faded});
        expect_near(page.at(5, 95), {0, 0, 255});
        expect_near(page.at(50, 75), {255, 255, 255});
        expect_near(page.at(15, 95), {255, 255, 255});
    }
    EXPECT_EQ(log, "");

    const std::string svg = dir.file("undrawable.svg");
    write_file(svg, undrawable_svg);
    const std::string pdf = write_pdf(
        {make_scene(100, 100, white, {image_node(svg, box(0, 0, 100, 100)), rect(box(0, 80, 20, 20), red)})});
    const Page page(pdf, 1, dir.file("undrawable"));
    ASSERT_TRUE(page.ok());
    expect_near(page.at(50, 25), {255, 255, 255});
    expect_near(page.at(10, 90), {255, 0, 0});
    EXPECT_NE(log.find("WARN renderer_pdf: SVG re-parse for PDF failed: "), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("path=\"{}\"", svg)), std::string::npos) << log;
}

TEST_F(PdfTest, TextIsOutlinesWithoutFonts) {
    scene::TextSpan span;
    span.text = scene::make_shared_string("HH");
    span.text_style.fill_color.value = black;
    span.text_style.stroke_color.value = clear;
    span.text_style.alpha.value = 1;
    span.text_style.font_family.value = scene::make_shared_string("DejaVu Sans");
    span.text_style.font_size.value = 100;
    span.text_style.font_weight.value = 400;
    scene::TextLine line;
    line.children = {span};
    scene::TextNode text;
    text.children = {line};
    const auto layout =
        renderer_core::text_layout::layout_text(text.children, std::nullopt, scene::TextAlign::Left);
    text.node_box = box(0, 0, layout.width, layout.height);
    const auto& glyph = layout.lines[0]->glyphs[0];

    const std::string pdf = write_pdf({make_scene(layout.width, layout.height, white, {{5, text}})});
    const std::string fonts = run("pdffonts '" + pdf + "'");
    EXPECT_EQ(std::count(fonts.begin(), fonts.end(), '\n'), 2) << fonts; // the header only
    const Page page(pdf, 1, dir.file("text"));
    ASSERT_TRUE(page.ok());
    // The left stem of the first H, and the space inside it.
    const int stem = static_cast<int>(glyph.x + 0.14f * 100);
    const int middle_y = static_cast<int>(glyph.baseline - 0.2f * 100);
    bool inked = false;
    for (int x = stem - 6; x <= stem + 6; ++x)
        inked = inked || page.at(x, middle_y) == Rgb{0, 0, 0};
    EXPECT_TRUE(inked);
    expect_near(
        page.at(static_cast<int>(glyph.x + 0.38f * 100), static_cast<int>(glyph.baseline - 0.5f * 100)),
        {255, 255, 255});
}

TEST_F(PdfTest, EachGlyphOutlineIsWrittenOncePerColour) {
    // Forms are counted in the file: H and e in black, opaque and at half opacity, over two lines and two
    // pages. The two red H are too few for forms of their own: each page paints them through a soft mask
    // made of the black H's form, which Cairo writes as three forms (the mask's content and two groups).
    const auto span = [](std::string text, Color fill, double alpha) {
        scene::TextSpan s;
        s.text = scene::make_shared_string(std::move(text));
        s.text_style.fill_color.value = fill;
        s.text_style.stroke_color.value = clear;
        s.text_style.alpha.value = alpha;
        s.text_style.font_family.value = scene::make_shared_string("DejaVu Sans");
        s.text_style.font_size.value = 40;
        s.text_style.font_weight.value = 400;
        return s;
    };
    scene::TextLine first, second;
    first.children = {span("HHeH ", black, 1), span("HH", red, 1)};
    second.children = {span("HeH", black, 0.5), span("eH", black, 1)};
    scene::TextNode text;
    text.children = {first, second};
    const auto layout =
        renderer_core::text_layout::layout_text(text.children, std::nullopt, scene::TextAlign::Left);
    text.node_box = box(0, 0, layout.width, layout.height);
    const scene::Scene page = make_scene(layout.width, layout.height, white, {{5, text}});

    const auto bytes = renderer_pdf::render_to_pdf(std::vector<scene::Scene>{page, page});
    ASSERT_TRUE(bytes) << bytes.error().message();
    const std::string pdf(bytes->begin(), bytes->end());
    std::size_t forms = 0;
    for (std::size_t at = pdf.find("/Subtype /Form"); at != std::string::npos;
         at = pdf.find("/Subtype /Form", at + 1))
        ++forms;
    // Black H and e opaque, black H and e translucent, and the red mask of each page.
    EXPECT_EQ(forms, 4u + 2 * 3);

    const std::string path = dir.file("forms.pdf");
    write_file(path, pdf);
    EXPECT_EQ(page_count(path), 2);
    const Page drawn(path, 2, dir.file("forms"));
    ASSERT_TRUE(drawn.ok());
    const auto& glyphs = layout.lines[0]->glyphs;
    // The red H's left stem, halfway up.
    const auto& red_h = glyphs[5];
    const int middle_y = static_cast<int>(red_h.baseline - 0.3f * 40);
    bool red_ink = false;
    for (int x = static_cast<int>(red_h.x); x <= static_cast<int>(red_h.x + 0.3f * 40); ++x)
        red_ink = red_ink || drawn.at(x, middle_y) == Rgb{255, 0, 0};
    EXPECT_TRUE(red_ink);
}

TEST_F(PdfTest, GlyphsOfARareColourInARowShareOneMask) {
    // A colour that few glyphs use is painted through a soft mask (three forms besides the black glyph
    // forms it is made of). Its glyphs painted one after another share one mask, over several lines or a
    // line longer than one line form; anything painted between them, or another colour or opacity,
    // starts another. A colour whose masks keep coming back gets forms of its own after four. Every
    // glyph of the colour keeps its ink, on the last page.
    struct Piece {
        std::string text;
        Color fill;
        double alpha;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<Piece>> lines;
        int pages;
        std::size_t forms; // besides the black H's
    };
    const Case cases[] = {
        {"one line of 100", {{{std::string(100, 'H'), red, 1}}}, 1, 3 + 1}, // and the empty cover form
        {"three lines", {{{"HHH", red, 1}}, {{"HHH", red, 1}}, {{"HHH", red, 1}}}, 1, 3},
        {"a black glyph between", {{{"HH", red, 1}, {"H", black, 1}, {"HH", red, 1}}}, 1, 2 * 3},
        {"another colour", {{{"HH", red, 1}, {"HH", green, 1}}, {{"HH", green, 1}}}, 1, 2 * 3},
        {"another opacity", {{{"HH", red, 1}, {"HH", red, 0.5}}}, 1, 2 * 3},
        {"a colour that comes back", {{{"HH", red, 1}}}, 7, 4 * 3 + 1}, // four masks, then the red H
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene::TextNode text;
        for (const auto& pieces : c.lines) {
            scene::TextLine line;
            for (const Piece& piece : pieces) {
                scene::TextSpan span = dejavu_span(piece.text, 20);
                span.text_style.fill_color.value = piece.fill;
                span.text_style.alpha.value = piece.alpha;
                line.children.push_back(span);
            }
            text.children.push_back(line);
        }
        const auto layout =
            renderer_core::text_layout::layout_text(text.children, std::nullopt, scene::TextAlign::Left);
        // A margin, so that the glyph forms lie wholly inside the page and are kept for later pages.
        text.node_box = box(10, 10, layout.width, layout.height);
        const std::vector<scene::Scene> pages(
            c.pages, make_scene(layout.width + 20, layout.height + 20, white, {{5, text}}));
        const auto bytes = renderer_pdf::render_to_pdf(pages);
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_EQ(form_count(*bytes), 1 + c.forms);

        const std::string path = dir.file("masks.pdf");
        write_file(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        const Page drawn(path, c.pages, dir.file("masks"));
        ASSERT_TRUE(drawn.ok());
        float top = 10; // of the line, on the page
        for (std::size_t l = 0; l < c.lines.size(); top += layout.lines[l]->height, ++l) {
            for (const auto& h : layout.lines[l]->glyphs) {
                if (h.outline == &renderer_core::glyph_cache::empty_outline())
                    continue; // the separator after a span
                const Piece& piece = c.lines[l].at(h.span_index);
                const Rgb expected{channel(piece.fill.r, piece.alpha), channel(piece.fill.g, piece.alpha),
                                   channel(piece.fill.b, piece.alpha)};
                // The H's left stem, halfway up.
                const int middle_y = static_cast<int>(top + h.baseline - 0.35f * 20);
                bool inked = false;
                for (int x = static_cast<int>(10 + h.x); x <= static_cast<int>(10 + h.x + 0.3f * 20); ++x) {
                    const Rgb at = drawn.at(x, middle_y);
                    const auto close = [](int a, int b) { return std::abs(a - b) <= 2; };
                    inked = inked || std::ranges::equal(at, expected, close);
                }
                EXPECT_TRUE(inked) << "line " << l << " at " << h.x;
            }
        }
    }
}

TEST_F(PdfTest, LongLinesArePaintedFromFormsKeptForTheDocument) {
    // Lines of one letter: every glyph paints the one glyph form, and a line of 16 glyphs or more is
    // painted from a line form once it comes round again, the same one for equal lines on one page or on
    // later pages, however many glyphs a page paints.
    const auto text_of = [](int lines, int letters) {
        scene::TextNode text;
        scene::TextLine line;
        line.children = {dejavu_span(std::string(letters, 'a'), 20)};
        text.children.assign(lines, line);
        const auto layout =
            renderer_core::text_layout::layout_text(text.children, std::nullopt, scene::TextAlign::Left);
        text.node_box = box(0, 0, layout.width, layout.height);
        return text;
    };
    struct Case {
        int lines, letters, pages;
        std::size_t forms;
    };
    const Case cases[] = {
        {2, 20, 1, 2}, // the glyph, and the line painted twice
        {2, 20, 3, 2},
        {2, 15, 2, 1},   // short lines paint their glyphs themselves
        {400, 64, 2, 3}, // 25,600 glyphs a page, and the empty cover form of a page of many glyphs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} lines of {} on {} pages", c.lines, c.letters, c.pages));
        std::vector<scene::Scene> pages;
        for (int page = 0; page < c.pages; ++page) {
            scene::TextNode text = text_of(c.lines, c.letters);
            text.node_box.x = 10 + 7.25 * page; // the same text a little further on each page
            pages.push_back(make_scene(1000, 40 + 30 * c.lines, white, {{5, text}}));
        }
        const auto bytes = renderer_pdf::render_to_pdf(pages);
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_EQ(form_count(*bytes), c.forms);
    }
}

TEST(PdfGeometry, ShiftVerbAndLayerTranslate) {
    namespace gc = renderer_core::glyph_cache;
    using renderer_core::transform::AffineTransform;
    const AffineTransform t{2, 0, 1, 3, 10, 20};
    struct Case {
        gc::PathVerb verb, expected;
    };
    const Case cases[] = {
        {gc::MoveTo{1, 2}, gc::MoveTo{14, 26}},
        {gc::LineTo{0, 0}, gc::LineTo{10, 20}},
        {gc::QuadTo{1, 0, 0, 1}, gc::QuadTo{12, 20, 11, 23}},
        {gc::CubicTo{1, 0, 0, 1, 1, 1}, gc::CubicTo{12, 20, 11, 23, 13, 23}},
        {gc::Close{}, gc::Close{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb.index());
        EXPECT_EQ(renderer_pdf::shift_verb(c.verb, t), c.expected);
    }

    // An override at (10, 20) on a node scaled by 2 moves its layer by (20, 40) page units.
    scene::ImageLayer layer;
    layer.node_box.x = 10, layer.node_box.y = 20;
    const AffineTransform node{2, 0, 0, 2, 5, 5};
    EXPECT_EQ(renderer_pdf::image_layer_translate(&layer, node), (AffineTransform{2, 0, 0, 2, 25, 45}));
    EXPECT_EQ(renderer_pdf::image_layer_translate(nullptr, node), node);
}
