// Text and image nodes drawn by the raster back end.

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cairo.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "highlight/highlight.hpp"
#include "images/image_cache.hpp"
#include "images/svg_document.hpp"
#include "renderer_core/cairo_paint.hpp"
#include "renderer_core/text_paint.hpp"
#include "renderer_raster/canvas.hpp"
#include "renderer_raster/glyph_mask.hpp"
#include "renderer_raster/render.hpp"
#include "text/resources.hpp"
#include "text/text_layout.hpp"

#include "common/captured_log.hpp"
#include "common/image_fixtures.hpp"
#include "common/image_test.hpp"
#include "common/scene_builders.hpp"
#include "raster_fixture.hpp"

namespace {

using namespace test_common;
namespace scene = renderer_core::scene;
using renderer_core::color::Color;
using renderer_raster::Pixmap;
using renderer_raster::PremultipliedRgba;
using namespace raster_fixture;

const Color black{0, 0, 0, 1};
const Color red{1, 0, 0, 1};

class RasterTextImage : public test_common::ImageTest {};

// DejaVu Sans at 40 units, black and inherited unless `fill` is given, which sets it.
scene::TextSpan text_span(std::string text, std::optional<Color> fill = std::nullopt, double underline = 0) {
    scene::TextSpan s;
    s.text = scene::make_shared_string(std::move(text));
    s.text_style.fill_color = fill ? scene::Inheritable<scene::Paint>::set(*fill)
                                   : scene::Inheritable<scene::Paint>::inherited(black);
    s.text_style.stroke_color.value = clear;
    s.text_style.alpha.value = 1;
    s.text_style.font_family.value = scene::make_shared_string("DejaVu Sans");
    s.text_style.font_size.value = 40;
    s.text_style.font_weight.value = 400;
    s.text_style.underline.value = underline;
    return s;
}

// A text node of one line whose box is the laid-out size, so that the text is drawn at scale 1.
struct PlacedText {
    scene::TextNode node;
    renderer_core::text_layout::TextLayout layout;
};

PlacedText placed_text(std::vector<scene::TextChild> spans) {
    scene::TextLine line;
    line.children = std::move(spans);
    PlacedText placed;
    placed.node.children = {std::move(line)};
    placed.layout =
        renderer_core::text_layout::layout_text(placed.node.children, std::nullopt, scene::TextAlign::Left);
    placed.node.node_box = box(0, 0, placed.layout.width, placed.layout.height);
    return placed;
}

bool region_has(const Pixmap& pixmap, int x0, int x1, int y0, int y1, PremultipliedRgba colour) {
    for (int y = std::max(0, y0); y < std::min<int>(y1, pixmap.height()); ++y)
        for (int x = std::max(0, x0); x < std::min<int>(x1, pixmap.width()); ++x)
            if (pixmap.pixel(x, y) == colour)
                return true;
    return false;
}

// A pixel at least half covered by black over white.
bool region_has_dark(const Pixmap& pixmap, int x0, int x1, int y0, int y1) {
    for (int y = std::max(0, y0); y < std::min<int>(y1, pixmap.height()); ++y)
        for (int x = std::max(0, x0); x < std::min<int>(x1, pixmap.width()); ++x)
            if (pixmap.pixel(x, y).r < 128)
                return true;
    return false;
}

bool region_is(const Pixmap& pixmap, int x0, int x1, int y0, int y1, PremultipliedRgba colour) {
    for (int y = std::max(0, y0); y < std::min<int>(y1, pixmap.height()); ++y)
        for (int x = std::max(0, x0); x < std::min<int>(x1, pixmap.width()); ++x)
            if (pixmap.pixel(x, y) != colour)
                return false;
    return true;
}

std::string solid_png(int width, int height, std::vector<std::array<std::uint8_t, 3>> columns) {
    Pixels data;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            data.insert(data.end(), columns[x % columns.size()].begin(), columns[x % columns.size()].end());
    return make_png({width, height, 8, PNG_COLOR_TYPE_RGB, data});
}

scene::ImageLayer layer_override(std::string name, double x, double y, double alpha) {
    scene::ImageLayer layer;
    layer.layer_name = scene::make_shared_string(std::move(name));
    layer.node_box.x = x, layer.node_box.y = y;
    layer.alpha = alpha;
    return layer;
}

// An image node with the layers named in `hidden` not drawn and `layers` overriding others.
scene::Node layered_image(std::string path, scene::NodeBox b, const std::vector<std::string>& hidden,
                          std::vector<scene::ImageLayer> layers) {
    scene::Node node = image_node(std::move(path), std::move(b));
    auto& image = std::get<scene::ImageNode>(node.kind);
    for (const auto& name : hidden)
        image.hidden_layers.push_back(scene::make_shared_string(name));
    image.layers = std::move(layers);
    return node;
}

using renderer_core::transform::AffineTransform;

// Every glyph of the text's lines filled as a path, each with its span's colour and alpha: what the text
// drawing must match.
void fill_glyph_paths(cairo_t* context, const PlacedText& text, const AffineTransform& transform) {
    float y = 0;
    for (std::size_t i = 0; i < text.layout.lines.size(); ++i) {
        std::vector<const scene::TextSpan*> spans;
        renderer_core::text_layout::collect_spans(text.node.children[i], spans);
        for (const auto& glyph : text.layout.lines[i]->glyphs) {
            const scene::TextSpan& span = *spans[glyph.span_index];
            const auto path = renderer_core::cairo_paint::make_mapped_path(
                *glyph.outline, AffineTransform::translate(glyph.x, glyph.baseline)
                                    .concat(renderer_core::text_paint::span_map(span, 1, 1, y)));
            if (!path || !renderer_core::cairo_paint::set_transform(context, transform))
                continue;
            renderer_core::cairo_paint::set_path(context, *path);
            const Color fill = std::get<Color>(span.text_style.fill_color.value);
            renderer_raster::set_source_color(context, fill.r, fill.g, fill.b,
                                              fill.a * static_cast<float>(span.text_style.alpha.value));
            cairo_fill(context);
        }
        y += text.layout.lines[i]->height;
    }
}

struct Difference {
    int largest = 0;
    double mean = 0;
};

Difference compare(const Pixmap& a, const Pixmap& b) {
    Difference d;
    std::uint64_t sum = 0;
    for (std::uint32_t y = 0; y < a.height(); ++y) {
        for (std::uint32_t x = 0; x < a.width(); ++x) {
            const PremultipliedRgba p = a.pixel(x, y), q = b.pixel(x, y);
            for (const int diff : {p.r - q.r, p.g - q.g, p.b - q.b, p.a - q.a}) {
                d.largest = std::max(d.largest, std::abs(diff));
                sum += static_cast<std::uint64_t>(std::abs(diff));
            }
        }
    }
    d.mean = static_cast<double>(sum) / (4.0 * static_cast<double>(a.pixel_count()));
    return d;
}

} // namespace

TEST_F(RasterTextImage, GlyphMasksMatchPathFills) {
    // Two lines: a half-transparent span, a coloured one, and a repeated word so that masks are reused.
    scene::TextLine first, second;
    first.children = {text_span("Hamburgefonstiv &@% Hamburg", black)};
    scene::TextSpan translucent = text_span("quick jumps quick", Color{0.1f, 0.3f, 0.9f, 1});
    translucent.text_style.alpha.value = 0.6;
    second.children = {std::move(translucent), text_span(" WAVE", red)};
    PlacedText text;
    text.node.children = {first, second};
    text.layout =
        renderer_core::text_layout::layout_text(text.node.children, std::nullopt, scene::TextAlign::Left);

    const auto rotation = [](float degrees, float scale) {
        const float r = degrees * 0.017453292f;
        return AffineTransform{
            scale * std::cos(r), scale * std::sin(r), -scale * std::sin(r), scale * std::cos(r), 0, 0};
    };
    struct Case {
        const char* name;
        AffineTransform transform;
        bool masked; // drawn through masks, within anti-aliasing of the path fills
    };
    const Case cases[] = {
        {"between pixels", AffineTransform::translate(10.37f, 20.81f), true},
        {"partly outside the picture", AffineTransform::translate(-150.6f, -30.2f), true},
        {"scaled and rotated", rotation(30, 1.7f).concat(AffineTransform::translate(80.5f, 5.25f)), true},
        {"mirrored", AffineTransform{-1, 0, 0, 1, 700.3f, 40.7f}, true},
        {"skewed", AffineTransform{1, 0, 0.5f, 1, 20.2f, 30.1f}, false},
        {"too large for masks", AffineTransform{14, 0, 0, 14, -40.3f, -300.2f}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto drawn = Pixmap::allocate(720, 200), expected = Pixmap::allocate(720, 200);
        ASSERT_TRUE(drawn && expected);
        drawn->fill(0xFFFFFFFF);
        expected->fill(0xFFFFFFFF);
        const std::size_t masks_before = renderer_raster::glyph_mask_count();
        {
            auto canvas = renderer_raster::open_canvas(*drawn);
            ASSERT_TRUE(canvas);
            renderer_raster::RasterRenderer::render_text_lines(text.node.children, text.layout.lines,
                                                               canvas->context.get(), c.transform,
                                                               std::nullopt, 1, 1, 1, 1);
        }
        {
            auto canvas = renderer_raster::open_canvas(*expected);
            ASSERT_TRUE(canvas);
            fill_glyph_paths(canvas->context.get(), text, c.transform);
        }
        const Difference difference = compare(*drawn, *expected);
        if (c.masked) {
            // Drawn again under a clip that Cairo cannot give as rectangles (a circle around everything),
            // the masks go through Cairo's own compositing: the same bytes.
            auto clipped = Pixmap::allocate(720, 200);
            ASSERT_TRUE(clipped);
            clipped->fill(0xFFFFFFFF);
            auto canvas = renderer_raster::open_canvas(*clipped);
            ASSERT_TRUE(canvas);
            cairo_arc(canvas->context.get(), 360, 100, 5000, 0, 2 * M_PI);
            cairo_clip(canvas->context.get());
            renderer_raster::RasterRenderer::render_text_lines(text.node.children, text.layout.lines,
                                                               canvas->context.get(), c.transform,
                                                               std::nullopt, 1, 1, 1, 1);
            canvas.reset();
            EXPECT_EQ(compare(*drawn, *clipped).largest, 0);
        }
        if (c.masked) {
            EXPECT_GT(renderer_raster::glyph_mask_count(), masks_before);
            // A mask stands within 1/16 pixel of the glyph in x and in y, so a pixel that edges cross both
            // ways gains or loses at most about 1/8 of its coverage (32 of 255, plus rounding); most
            // pixels do not change at all.
            EXPECT_LE(difference.largest, 40);
            EXPECT_LT(difference.mean, 0.5);
            EXPECT_GT(std::ranges::count_if(drawn->words(), [](std::uint32_t w) { return w != 0xFFFFFFFF; }),
                      1000);
        } else {
            EXPECT_EQ(renderer_raster::glyph_mask_count(), masks_before);
            EXPECT_EQ(difference.largest, 0);
        }
    }
}

TEST_F(RasterTextImage, GlyphMaskPixelsDoNotDependOnWhichFrameMadeTheMask) {
    // Two frames show a word at the same place: one as laid out, one moved far right by the span's offset
    // and back by the text transform. Far right, a glyph's points relative to its origin round to 1/128 of a
    // unit, so the two frames' occurrences of a glyph differ by a fraction of a pixel.
    const auto frame_text = [](float offset) {
        scene::TextSpan span = text_span("Hamburgefonstiv quick WAVE", black);
        if (offset != 0)
            span.override_offset = scene::RunOffset{offset, 0};
        return placed_text({std::move(span)});
    };
    struct Frame {
        PlacedText text;
        AffineTransform transform;
    };
    const Frame frames[] = {
        {frame_text(0), AffineTransform::translate(10.25f, 20.5f)},
        {frame_text(70000), AffineTransform::translate(10.25f - 70000, 20.5f)},
    };
    const auto draw = [](const Frame& frame) {
        auto pixmap = Pixmap::allocate(640, 80);
        EXPECT_TRUE(pixmap);
        pixmap->fill(0xFFFFFFFF);
        auto canvas = renderer_raster::open_canvas(*pixmap);
        EXPECT_TRUE(canvas);
        renderer_raster::RasterRenderer::render_text_lines(frame.text.node.children, frame.text.layout.lines,
                                                           canvas->context.get(), frame.transform,
                                                           std::nullopt, 1, 1, 1, 1);
        canvas.reset();
        return std::move(*pixmap);
    };

    // Each frame drawn first into an empty cache, and drawn after the other frame made the masks.
    std::optional<Pixmap> drawn[2][2]; // [frame][drawn first, drawn second]
    for (const int first : {0, 1}) {
        renderer_raster::clear_glyph_masks();
        drawn[first][0] = draw(frames[first]);
        const std::size_t masks = renderer_raster::glyph_mask_count();
        EXPECT_GT(masks, 10u);
        drawn[1 - first][1] = draw(frames[1 - first]);
        // The second frame reuses the first one's masks; only a glyph whose origin, rounded far right, falls
        // into another eighth of a pixel needs one of its own.
        EXPECT_LE(renderer_raster::glyph_mask_count(), masks + 2);
    }
    for (const int frame : {0, 1}) {
        SCOPED_TRACE(frame == 0 ? "as laid out" : "moved");
        EXPECT_EQ(compare(*drawn[frame][0], *drawn[frame][1]).largest, 0);
    }
    // Both frames show the word at the same place, within anti-aliasing.
    const Difference frames_apart = compare(*drawn[0][0], *drawn[1][0]);
    EXPECT_LE(frames_apart.largest, 40);
    EXPECT_LT(frames_apart.mean, 0.5);
    renderer_raster::clear_glyph_masks();
}

TEST_F(RasterTextImage, RevealCountsGlyphsAndKeepsTheUnderline) {
    PlacedText text = placed_text({text_span("HHHHHHH", std::nullopt, 1)});
    const auto& glyphs = text.layout.lines[0]->glyphs;
    ASSERT_EQ(glyphs.size(), 7u);
    text.node.uncommon = scene::TextNodeUncommon{};
    text.node.uncommon->reveal = 0.5;
    const float baseline = glyphs[0].baseline;
    const Pixmap pixmap = render(make_scene(text.layout.width, text.layout.height, white, {{1, text.node}}));

    const PremultipliedRgba black_px{0, 0, 0, 255};
    const int stem_top = static_cast<int>(baseline) - 25, stem_bottom = static_cast<int>(baseline) - 5;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        SCOPED_TRACE(i);
        const int x0 = static_cast<int>(glyphs[i].x) + 1;
        const int x1 = i + 1 < glyphs.size() ? static_cast<int>(glyphs[i + 1].x) - 1 : pixmap.width();
        EXPECT_EQ(region_has(pixmap, x0, x1, stem_top, stem_bottom, black_px), i < 3);
        // The underline runs under every glyph, revealed or not.
        EXPECT_TRUE(region_has_dark(pixmap, x0, x1, static_cast<int>(baseline) + 1, pixmap.height()));
    }
}

TEST_F(RasterTextImage, HighlightingColoursOnlyInheritedFills) {
    const auto runs = renderer_core::highlight::highlight_text("int x", "cpp", "InspiredGitHub");
    ASSERT_FALSE(runs.ranges.empty());
    const auto keyword = runs.ranges.front().color;
    const PremultipliedRgba keyword_px{keyword.r, keyword.g, keyword.b, 255};
    ASSERT_NE(keyword_px, (PremultipliedRgba{0, 0, 0, 255}));

    struct Case {
        const char* name;
        std::optional<Color> fill;
        PremultipliedRgba expected;
    };
    const Case cases[] = {
        {"inherited fill takes the highlighter's colour", std::nullopt, keyword_px},
        {"own fill stays", red, red_px},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlacedText text = placed_text({text_span("int ", c.fill), text_span("x", red)});
        text.node.sh_language = scene::make_shared_string("cpp");
        const auto& glyphs = text.layout.lines[0]->glyphs;
        const Pixmap pixmap =
            render(make_scene(text.layout.width, text.layout.height, white, {{1, text.node}}));
        const int first_end = static_cast<int>(glyphs[1].x);
        EXPECT_TRUE(region_has(pixmap, 0, first_end, 0, pixmap.height(), c.expected));
        // "x" has its own fill either way.
        const int x_start = static_cast<int>(glyphs.back().x);
        EXPECT_TRUE(region_has(pixmap, x_start, pixmap.width(), 0, pixmap.height(), red_px));
        EXPECT_FALSE(region_has(pixmap, x_start, pixmap.width(), 0, pixmap.height(), keyword_px));
    }
}

TEST_F(RasterTextImage, TextFitsItsBox) {
    // Keeping the aspect, a text in a box twice as wide as its layout is centred at its own size.
    PlacedText text = placed_text({text_span("HH", red)});
    const float tw = text.layout.width, th = text.layout.height;
    struct Case {
        const char* name;
        bool keep_aspect;
        bool left_quarter_inked;
    };
    for (const Case& c : {Case{"stretched", false, true}, Case{"keep aspect", true, false}}) {
        SCOPED_TRACE(c.name);
        text.node.keep_aspect = c.keep_aspect;
        text.node.node_box = box(0, 0, 2 * tw, th);
        const Pixmap pixmap = render(make_scene(2 * tw, th, white, {{1, text.node}}));
        const int quarter = static_cast<int>(tw / 2) - 1;
        EXPECT_EQ(region_has(pixmap, 0, quarter, 0, pixmap.height(), red_px), c.left_quarter_inked);
        EXPECT_TRUE(region_has(pixmap, quarter + 2, static_cast<int>(tw), 0, pixmap.height(), red_px));
    }
}

TEST_F(RasterTextImage, KeepAspectPlacesImages) {
    const std::string path = dir.file("red.png");
    write_file(path, solid_png(100, 100, {{255, 0, 0}}));
    struct Case {
        const char* name;
        bool keep_aspect;
        PremultipliedRgba left, middle, right;
    };
    const Case cases[] = {
        {"stretched to the box", false, red_px, red_px, red_px},
        {"100 x 100 at x offset 50", true, white_px, red_px, white_px},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pixmap pixmap =
            render(make_scene(200, 100, white, {image_node(path, box(0, 0, 200, 100), c.keep_aspect)}));
        EXPECT_TRUE(region_is(pixmap, 0, 50, 0, 100, c.left));
        EXPECT_TRUE(region_is(pixmap, 51, 149, 1, 99, c.middle));
        EXPECT_TRUE(region_is(pixmap, 150, 200, 0, 100, c.right));
    }
}

TEST_F(RasterTextImage, HalfTransparentImagesAreResampledAtBoxResolution) {
    // Red and blue halves, 2 x 1 pixels in a 2 x 1 box, drawn at scale 4. Opaque, the enlarged image is
    // filtered bilinearly and its halves blend in the middle; at alpha 0.5 it passes through a 2 x 1
    // offscreen composited with nearest-neighbour filtering, so each half stays one colour.
    const std::string path = dir.file("halves.png");
    write_file(path, solid_png(2, 1, {{255, 0, 0}, {0, 0, 255}}));
    const Pixmap opaque = render(make_scene(2, 1, white, {image_node(path, box(0, 0, 2, 1))}), 4);
    EXPECT_EQ(opaque.pixel(0, 2), red_px);
    EXPECT_NE(opaque.pixel(3, 2), red_px);

    const Pixmap half = render(make_scene(2, 1, white, {image_node(path, box(0, 0, 2, 1), false, 0.5)}), 4);
    const PremultipliedRgba left = half.pixel(0, 0), right = half.pixel(7, 3);
    EXPECT_NEAR(left.g, 128, 1);
    EXPECT_EQ(left.r, 255);
    EXPECT_NEAR(right.r, 128, 1);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(half.pixel(x, y), x < 4 ? left : right) << x << ", " << y;
}

TEST_F(RasterTextImage, SvgLayers) {
    // Three 10 x 10 layers side by side, red, green and blue, drawn 3 times enlarged.
    const std::string text =
        R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
     width="30" height="10">
  <g inkscape:label="A"><rect width="10" height="10" fill="#ff0000"/></g>
  <g inkscape:label="B"><rect x="10" width="10" height="10" fill="#00ff00"/></g>
  <g inkscape:label="C"><rect x="20" width="10" height="10" fill="#0000ff"/></g>
</svg>)";
    const std::string path = dir.file("layers.svg");
    write_file(path, text);
    // Compressed, the same document has no layers: it is drawn whole whatever the node hides or moves.
    const std::string compressed = dir.file("layers.svgz");
    write_file(compressed, make_gzip(text));
    struct Case {
        const char* name;
        const std::string& file;
        std::vector<std::string> hidden;
        std::vector<scene::ImageLayer> layers;
        std::array<PremultipliedRgba, 3> cells;
    };
    const Case cases[] = {
        {"whole", path, {}, {}, {red_px, green_px, blue_px}},
        {"hidden layer", path, {"B"}, {}, {red_px, white_px, blue_px}},
        {"override with alpha 0", path, {}, {layer_override("C", 0, 0, 0)}, {red_px, green_px, white_px}},
        {"override moves its layer in box units",
         path,
         {"B"},
         {layer_override("A", 30, 0, 1)},
         {white_px, red_px, blue_px}},
        {"compressed, hidden layer", compressed, {"B"}, {}, {red_px, green_px, blue_px}},
        {"compressed, override with alpha 0",
         compressed,
         {},
         {layer_override("C", 0, 0, 0)},
         {red_px, green_px, blue_px}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pixmap pixmap =
            render(make_scene(90, 30, white, {layered_image(c.file, box(0, 0, 90, 30), c.hidden, c.layers)}));
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(region_is(pixmap, 30 * i + 2, 30 * i + 28, 2, 28, c.cells[i])) << "cell " << i;
    }
}

// Masks, clip paths, filters and group opacity are drawn by the SVG library in working surfaces of their
// own; each document is drawn as the library draws it, opaque or half transparent, at any render scale.
TEST_F(RasterTextImage, SvgEffectsAreDrawn) {
    std::string log;
    test_common::CapturedLog capture(log, "warn");
    struct Placement {
        const char* name;
        float scale;
        double alpha;
    };
    const Placement placements[] = {
        {"opaque", 1, 1}, {"opaque at scale 3", 3, 1}, {"half transparent", 1, 0.5}};
    // `colour` at `alpha` over white.
    const auto over_white = [](double r, double g, double b, double alpha) {
        const auto channel = [alpha](double c) { return 255 * (c * alpha + (1 - alpha)); };
        return std::array<double, 3>{channel(r), channel(g), channel(b)};
    };
    const auto near = [](PremultipliedRgba pixel, std::array<double, 3> expected) {
        return std::abs(pixel.r - expected[0]) <= 2 && std::abs(pixel.g - expected[1]) <= 2 &&
               std::abs(pixel.b - expected[2]) <= 2 && pixel.a == 255;
    };
    for (const SvgEffectDocument& document : svg_effect_documents) {
        const std::string path = dir.file(fmt::format("{}.svg", document.effect));
        write_file(path, document.svg);
        for (const Placement& placement : placements) {
            SCOPED_TRACE(fmt::format("{}, {}", document.effect, placement.name));
            const Pixmap pixmap = render(
                make_scene(100, 100, white, {image_node(path, box(0, 0, 100, 100), false, placement.alpha)}),
                placement.scale);
            const auto at = [&](int x, int y) {
                return pixmap.pixel(static_cast<std::uint32_t>(x * placement.scale),
                                    static_cast<std::uint32_t>(y * placement.scale));
            };
            const auto red_over_white = over_white(1, 0, 0, document.red_alpha * placement.alpha);
            const auto blue_over_white = over_white(0, 0, 1, placement.alpha);
            for (auto [x, y] : {std::pair{50, 25}, {2, 2}, {97, 47}})
                EXPECT_PRED2(near, at(x, y), red_over_white) << x << ", " << y;
            EXPECT_PRED2(near, at(5, 95), blue_over_white);
            EXPECT_EQ(at(50, 75), white_px);
            EXPECT_EQ(at(15, 95), white_px);
        }
    }
    EXPECT_EQ(log, "");
}

// A document the SVG library fails to draw is left out with a warning naming its file; the rest of the
// frame is drawn.
TEST_F(RasterTextImage, SvgDrawingFailuresAreReported) {
    const std::string path = dir.file("undrawable.svg");
    write_file(path, undrawable_svg);
    std::string log;
    test_common::CapturedLog capture(log, "warn");
    for (double alpha : {1.0, 0.5}) {
        SCOPED_TRACE(alpha);
        log.clear();
        const Pixmap pixmap = render(
            make_scene(100, 100, white,
                       {image_node(path, box(0, 0, 100, 100), false, alpha), rect(0, 80, 20, 20, red)}));
        EXPECT_EQ(pixmap.pixel(50, 25), white_px);
        EXPECT_EQ(pixmap.pixel(10, 90), red_px);
        EXPECT_NE(log.find(fmt::format("WARN renderer_raster: image {} not drawn: ", path)),
                  std::string::npos)
            << log;
    }
}

TEST_F(RasterTextImage, OpenRasterLayersAtTheirOffsets) {
    // A 4 x 2 canvas: a red pixel at (0, 0) and a blue one at (3, 1), drawn 10 times enlarged.
    const std::string stack = R"(<image w="4" h="2"><stack>
  <layer name="top" src="top.png" x="3" y="1"/>
  <layer name="bottom" src="bottom.png"/>
</stack></image>)";
    const std::string path = dir.file("layers.ora");
    write_file(path, make_zip({{"mimetype", "image/openraster"},
                               {"stack.xml", stack},
                               {"bottom.png", solid_png(1, 1, {{255, 0, 0}})},
                               {"top.png", solid_png(1, 1, {{0, 0, 255}})}}));
    struct Case {
        const char* name;
        std::vector<std::string> hidden;
        std::vector<scene::ImageLayer> layers;
        PremultipliedRgba at_origin, at_blue, left_of_blue;
    };
    const Case cases[] = {
        {"all layers", {}, {}, red_px, blue_px, white_px},
        {"hidden bottom", {"bottom"}, {}, white_px, blue_px, white_px},
        {"top moved left by one pixel of the box",
         {},
         {layer_override("top", -10, 0, 1)},
         red_px,
         white_px,
         blue_px},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pixmap pixmap =
            render(make_scene(40, 20, white, {layered_image(path, box(0, 0, 40, 20), c.hidden, c.layers)}));
        EXPECT_TRUE(region_is(pixmap, 1, 9, 1, 9, c.at_origin));
        EXPECT_TRUE(region_is(pixmap, 31, 39, 11, 19, c.at_blue));
        EXPECT_TRUE(region_is(pixmap, 21, 29, 11, 19, c.left_of_blue));
    }
}

// SVG images are drawn from a raster kept in the image cache, made at the exact device matrix: the pixels
// do not depend on whether the raster was kept, and differ from drawing each shape straight onto the
// target only by the rounding of compositing the shapes as one layer (none on a clear background).
TEST_F(RasterTextImage, SvgImagesDrawnFromAKeptRasterKeepTheirPixels) {
    namespace ic = renderer_core::image_cache;
    const std::string path = dir.file("shapes.svg");
    // Translucent shapes overlapping, a blurred one, and a circle reaching out of the 40 x 30 viewport.
    write_file(path, R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">
  <filter id="f"><feGaussianBlur stdDeviation="1.5"/></filter>
  <rect x="3" y="4" width="20" height="15" fill="#ff000099"/>
  <circle cx="20" cy="15" r="9.3" fill="#0000ffaa" stroke="#00ff0080" stroke-width="2.5"/>
  <rect x="25" y="18" width="8" height="8" fill="#202020" filter="url(#f)"/>
  <circle cx="46" cy="10" r="5" fill="#008000"/>
</svg>)svg");
    auto image = ic::load_image(path);
    ASSERT_TRUE(image);
    const auto& document = *std::get<ic::CachedImage::Svg>(image->kind).document;

    struct Case {
        const char* name;
        double x, y, scale;
        Color background;
        int tolerance;
    };
    const Case cases[] = {
        {"whole pixels, clear background", 20, 10, 2, clear, 0},
        {"fractional offset and scale, clear background", 10.37, 5.25, 2.7, clear, 0},
        {"fractional offset and scale over white", 10.37, 5.25, 2.7, white, 1},
        {"partly outside the frame", -30.5, -12.25, 3, white, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene::Scene s =
            make_scene(200, 120, white, {image_node(path, box(c.x, c.y, 40 * c.scale, 30 * c.scale))});
        s.fill_color = c.background;
        const Pixmap first = render(s);
        render(s);                     // kept from its second use on
        const Pixmap kept = render(s); // from the kept raster
        ic::clear_image_cache();
        const Pixmap anew = render(s);

        // Every shape drawn straight onto the background.
        auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 120);
        auto* cr = cairo_create(surface);
        cairo_set_source_rgba(cr, c.background.r, c.background.g, c.background.b, c.background.a);
        cairo_paint(cr);
        cairo_translate(cr, c.x, c.y);
        cairo_scale(cr, c.scale, c.scale);
        ASSERT_TRUE(document.render(cr));
        cairo_surface_flush(surface);
        const auto* straight = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface));
        int worst = 0;
        for (std::uint32_t y = 0; y < 120; ++y) {
            for (std::uint32_t x = 0; x < 200; ++x) {
                ASSERT_EQ(kept.pixel(x, y), first.pixel(x, y)) << x << ", " << y;
                ASSERT_EQ(anew.pixel(x, y), first.pixel(x, y)) << x << ", " << y;
                const std::uint32_t word = straight[y * 200 + x];
                const PremultipliedRgba px = first.pixel(x, y);
                const int channels[][2] = {{px.r, int(word >> 16 & 0xff)},
                                           {px.g, int(word >> 8 & 0xff)},
                                           {px.b, int(word & 0xff)},
                                           {px.a, int(word >> 24)}};
                for (const auto& [drawn, expected] : channels)
                    worst = std::max(worst, std::abs(drawn - expected));
            }
        }
        EXPECT_LE(worst, c.tolerance);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    // The circle outside the viewport is drawn too.
    const Pixmap whole = render(make_scene(200, 120, white, {image_node(path, box(0, 0, 80, 60))}));
    EXPECT_EQ(whole.pixel(92, 20), (PremultipliedRgba{0, 128, 0, 255}));
}
