/*
 * Lays out lines of styled spans with Pango and turns them into glyph lists whose outlines come
 * from HarfBuzz. Each thread borrows an engine, which first follows the newest font set, then
 * flattens every child into its spans and looks the line up in the glyph cache. On a miss the
 * spans are joined into one text, bounded, shaped, and walked visual line by visual line to place
 * the glyphs. The font set has to be followed before a key is made, because the key carries its
 * number. Engines hold unlocked state and go back to a pool when their thread ends.
 */
#include "text/text_layout.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>

#include "scene/path_utils.hpp"
#include "support/c_handle.hpp"
#include "text/resources.hpp"
#include "text/shaping_text.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <hb-ot.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

namespace renderer_core::text_layout {

namespace {

using glyph_cache::CachedGlyph;
using glyph_cache::CachedLine;
using glyph_cache::GlyphOutline;
using glyph_cache::LineKey;
using glyph_cache::PathVerb;
using glyph_cache::SpanFontDecoration;
using scene::TextAlign;

// ---- scene adapters ----

const scene::TextSpan* as_span(const scene::TextChild& child) {
    return std::get_if<scene::TextSpan>(&child);
}
const scene::TextLine* as_group(const scene::TextChild& child) {
    return std::get_if<scene::TextLine>(&child);
}
std::string_view span_text(const scene::TextSpan& span) {
    return *span.text;
}

// ---- handles ----

using support::CHandle;
template <class T> using GObjectPtr = CHandle<T, g_object_unref>;
using LayoutPtr = GObjectPtr<PangoLayout>;
using AttrListPtr = CHandle<PangoAttrList, pango_attr_list_unref>;
using FontDescPtr = CHandle<PangoFontDescription, pango_font_description_free>;
using HbFontPtr = CHandle<hb_font_t, hb_font_destroy>;
using FontOptionsPtr = CHandle<cairo_font_options_t, cairo_font_options_destroy>;

// A non-joiner keeps the letters on either side of a span boundary from forming a ligature or a
// cursive join, so a glyph belongs to one span. build_span_text counts its three bytes to the span
// before it.
constexpr std::string_view span_separator = "\xE2\x80\x8C"; // U+200C ZERO WIDTH NON-JOINER
constexpr float pango_scale = PANGO_SCALE;
constexpr std::size_t max_fonts = 256;

float from_pango(int units) {
    return static_cast<float>(units) / pango_scale;
}

// Pango works in integer 1/1024 units: keep sizes where that stays finite, positive and in range.
int pango_size(float size) {
    // Written as a negation so that NaN is caught as well. The cap gives at most 1,000,000 * 1024
    // = 1,024,000,000, which fits an int; a size of 0.0004 rounds to 0 units and becomes 1.
    if (!(size > 0))
        return 1;
    return static_cast<int>(std::lround(std::min(size, 1.0e6f) * pango_scale)) ?: 1;
}

// ---- glyph outlines ----

struct GlyphPen {
    std::vector<PathVerb>* verbs;
    float origin_x;
    float origin_y;
    float scale;
    float x(float fx) const { return origin_x + fx * scale; }
    // Font outlines have y pointing up and lines have it pointing down, hence the subtraction.
    // With origin 0 and scale 0.016, a point 700 units above the baseline lands at -11.2.
    float y(float fy) const { return origin_y - fy * scale; }
};

// HarfBuzz calls the pen functions in outline order, and `data` is the GlyphPen that was handed to
// hb_font_get_glyph_shape. Each appends one verb, already scaled and flipped.
void pen_move_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    auto& pen = *static_cast<GlyphPen*>(data);
    pen.verbs->push_back(glyph_cache::MoveTo{pen.x(x), pen.y(y)});
}
void pen_line_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    auto& pen = *static_cast<GlyphPen*>(data);
    pen.verbs->push_back(glyph_cache::LineTo{pen.x(x), pen.y(y)});
}
void pen_quad_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y,
                 void*) {
    auto& pen = *static_cast<GlyphPen*>(data);
    pen.verbs->push_back(glyph_cache::QuadTo{pen.x(cx), pen.y(cy), pen.x(x), pen.y(y)});
}
void pen_cubic_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y,
                  float x, float y, void*) {
    auto& pen = *static_cast<GlyphPen*>(data);
    pen.verbs->push_back(
        glyph_cache::CubicTo{pen.x(c1x), pen.y(c1y), pen.x(c2x), pen.y(c2y), pen.x(x), pen.y(y)});
}
void pen_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) {
    static_cast<GlyphPen*>(data)->verbs->push_back(glyph_cache::Close{});
}

// Immutable after creation, so every thread may draw with it.
hb_draw_funcs_t* draw_funcs() {
    // A local static is initialised once even when several threads arrive together, and the table
    // is kept for the life of the process.
    static hb_draw_funcs_t* funcs = [] {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(f, pen_move_to, nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(f, pen_line_to, nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(f, pen_quad_to, nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(f, pen_cubic_to, nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(f, pen_close, nullptr, nullptr);
        hb_draw_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

// What a line needs of one of Pango's fonts: an unscaled, unslanted HarfBuzz font at the same variation
// location (Pango's own is scaled and may carry synthetic slant), the size, and decoration metrics.
struct FontInfo {
    // Assigned by font_info and used as the upper half of the outline key, so two fonts held at
    // the same time must not share it.
    std::uint32_t index = 0; // distinct per font of an engine's generation
    HbFontPtr font;
    float scale = 1; // size / units per em
    SpanFontDecoration decoration;
};

// A font created from a face has its scale set to the units per em, so outlines and metrics come
// back in font units and `scale` converts them. At size 16 and 1000 units per em the scale is
// 0.016, and an underline 50 units thick becomes 0.8.
FontInfo make_font_info(PangoFont* pango_font) {
    FontInfo info;
    hb_font_t* pango_hb = pango_font_get_hb_font(pango_font);
    FontDescPtr desc(pango_font_describe_with_absolute_size(pango_font));
    const float size = from_pango(pango_font_description_get_size(desc.get()));
    // `font` stays empty here; build_cached_line tests for that and leaves out the font's glyphs
    // while still advancing past them.
    if (!pango_hb)
        return info;

    hb_face_t* face = hb_font_get_face(pango_hb);
    // The new font takes its own reference to the face, which is merely borrowed from Pango's
    // font, so it stays usable independently of that font.
    info.font.reset(hb_font_create(face));
    const unsigned upem = hb_face_get_upem(face);
    unsigned coords_length = 0;
    const int* coords = hb_font_get_var_coords_normalized(pango_hb, &coords_length);
    // Without the variation coordinates a variable font would be drawn at its default instance,
    // and the outlines would not match the advances Pango shaped with.
    if (coords_length > 0)
        hb_font_set_var_coords_normalized(info.font.get(), coords, coords_length);
    info.scale = size / static_cast<float>(upem > 0 ? upem : 1);

    hb_position_t underline_offset = 0, underline_size = 0, strikeout_offset = 0, strikeout_size = 0;
    hb_font_t* f = info.font.get();
    const bool underline =
        hb_ot_metrics_get_position(f, HB_OT_METRICS_TAG_UNDERLINE_OFFSET, &underline_offset) &&
        hb_ot_metrics_get_position(f, HB_OT_METRICS_TAG_UNDERLINE_SIZE, &underline_size);
    const bool strikeout =
        hb_ot_metrics_get_position(f, HB_OT_METRICS_TAG_STRIKEOUT_OFFSET, &strikeout_offset) &&
        hb_ot_metrics_get_position(f, HB_OT_METRICS_TAG_STRIKEOUT_SIZE, &strikeout_size);
    // Marked present when all four metrics were found. A font with underline metrics but no
    // strike-out metrics counts as having none, and decoration_rects then falls back to its own
    // thickness and offset of 1 where the span sets no values.
    info.decoration = {
        .present = underline && strikeout ? 1u : 0u,
        .underline_position = static_cast<float>(underline_offset) * info.scale,
        .underline_thickness = static_cast<float>(underline_size) * info.scale,
        .strikeout_position = static_cast<float>(strikeout_offset) * info.scale,
        .strikeout_size = static_cast<float>(strikeout_size) * info.scale,
    };
    return info;
}

// ---- text helpers ----

bool is_trailing_blank(gunichar c) {
    // The separator counts as blank because it can stand between the spaces of two spans; stopping
    // at it would leave the earlier spaces in the line's width.
    return g_unichar_isspace(c) || c == 0x200C;
}
bool is_justify_space(gunichar c) {
    return c == 0x20 || c == 0xA0;
}

// Byte index where a visual line's trailing whitespace (and separators among it) starts.
int trailing_start(const char* text, const PangoLayoutLine* line) {
    const char* begin = text + line->start_index;
    const char* end = begin + line->length;
    // Steps back one character at a time. For "ab", a space and the separator, 6 bytes in all, the
    // result is 2; a line of blanks alone gives its own start, and so a width of 0.
    while (end > begin) {
        const char* prev = g_utf8_prev_char(end);
        if (!is_trailing_blank(g_utf8_get_char(prev)))
            break;
        end = prev;
    }
    return static_cast<int>(end - text);
}

// One line as it appears after wrapping. `line` points into the layout, so the layout must stay
// alive and unchanged while this is in use. Positions are measured from the layout's top.
struct VisualLine {
    const PangoLayoutLine* line;
    float top;
    float baseline;
    float height;
    float width; // without trailing whitespace
    int trailing_start;
    bool wrapped; // ends where the text was wrapped, not at a line break or the text's end
};

std::vector<VisualLine> visual_lines(PangoLayout* layout) {
    const char* text = pango_layout_get_text(layout);
    std::vector<VisualLine> lines;
    const CHandle<PangoLayoutIter, pango_layout_iter_free> owned_iter(pango_layout_get_iter(layout));
    PangoLayoutIter* iter = owned_iter.get();
    // A layout has at least one line, even for empty text, so the body may run before the first
    // advance of the iterator.
    do {
        const PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        int y0 = 0, y1 = 0;
        pango_layout_iter_get_line_yrange(iter, &y0, &y1);
        VisualLine v{line,
                     from_pango(y0),
                     from_pango(pango_layout_iter_get_baseline(iter)),
                     from_pango(y1 - y0),
                     0,
                     trailing_start(text, line),
                     false};
        // 64-bit: a long line of large glyphs passes the 32-bit range of Pango units.
        std::int64_t total = 0, trailing = 0;
        for (GSList* r = line->runs; r; r = r->next) {
            const auto* run = static_cast<const PangoGlyphItem*>(r->data);
            const PangoGlyphString* glyphs = run->glyphs;
            for (int i = 0; i < glyphs->num_glyphs; ++i) {
                const int width = glyphs->glyphs[i].geometry.width;
                total += width;
                // A cluster's offset counts from its item, so the item's offset is added to
                // compare it with a byte index of the whole text. The comparison goes by byte and
                // not by position, because in mixed-direction text the trailing blanks need not be
                // the last glyphs.
                if (run->item->offset + glyphs->log_clusters[i] >= v.trailing_start)
                    trailing += width;
            }
        }
        v.width = static_cast<float>(static_cast<double>(total - trailing) / pango_scale);
        lines.push_back(v);
    } while (pango_layout_iter_next_line(iter));
    // A line was wrapped if the next one does not begin a paragraph. For "aa bb", a line break and
    // "cc", wrapped after "aa", the flags are true, false, false; the last line keeps false.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        lines[i].wrapped = !lines[i + 1].line->is_paragraph_start;
    return lines;
}

float widest(const std::vector<VisualLine>& lines) {
    float w = 0;
    for (const VisualLine& line : lines)
        w = std::max(w, line.width);
    return w;
}

float total_height(const std::vector<VisualLine>& lines) {
    float h = 0;
    for (const VisualLine& line : lines)
        h += line.height;
    return h;
}

// Needs ranges in ascending order of start, as build_span_text makes them. With starts 0 and 5,
// offset 3 belongs to the first span and offset 5 to the second.
std::size_t span_at(const std::vector<SpanRange>& ranges, std::size_t offset) {
    auto it = std::ranges::upper_bound(ranges, offset, {}, &SpanRange::start);
    if (it == ranges.begin())
        return 0;
    return std::prev(it)->span_index;
}

// Gives callers a line they can dereference without a test for null. It is not put in the cache.
std::shared_ptr<const CachedLine> fresh_empty_line() {
    return std::make_shared<const CachedLine>();
}

} // namespace

// ---- engine ----

struct TextLayoutEngine::Impl {
    // Nothing in here is locked, so an engine must be used by one thread at a time; layout_engine
    // arranges that through the pool.
    GObjectPtr<PangoFontMap> font_map;
    GObjectPtr<PangoContext> context;
    FontDescPtr default_font;
    // Number of the font set the map points at. Published sets count from 1, so 0 makes the first
    // follow_font_set take one over.
    std::uint64_t generation = 0;
    // Fonts of the current generation met so far, each with a reference so that the key stays valid.
    // Bounded: text whose size animates meets a new font in every frame.
    std::unordered_map<PangoFont*, FontInfo> fonts;
    // Outlines relative to the glyph origin by (font index, glyph), shared by the lines built with them;
    // cleared with the fonts, whose indices they use.
    std::unordered_map<std::uint64_t, std::shared_ptr<const GlyphOutline>> outlines;

    Impl();
    // The keys of `fonts` are raw pointers, so destroying the map would not release the references
    // held for them.
    ~Impl() { clear_fonts(); }
    void clear_fonts();
    void follow_font_set();
    FontInfo& font_info(PangoFont* font);
    LayoutPtr build_layout(const SpanText& text, const ShapingText& shaped,
                           std::span<const scene::TextSpan* const> spans, std::optional<float> wrap_width);
    float measure_line(std::span<const scene::TextSpan* const> spans, std::optional<float> wrap_width);
    const std::shared_ptr<const GlyphOutline>& outline(const FontInfo& font, PangoGlyph glyph);
    std::shared_ptr<const CachedLine> build_cached_line(std::span<const scene::TextSpan* const> spans,
                                                        std::optional<float> wrap_width, LineKey key);
    std::shared_ptr<const CachedLine> line_for(std::span<const scene::TextSpan* const> spans,
                                               std::optional<float> wrap_width, TextAlign align,
                                               float align_width);
};

TextLayoutEngine::Impl::Impl() {
    // The FreeType kind of map is built on Pango's fontconfig map, which the cast in
    // follow_font_set relies on.
    font_map.reset(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
    // Gives the map its configuration before anything can load a font through it. Resources::init
    // must have run by now, since follow_font_set asks for the instance.
    follow_font_set();
    context.reset(pango_font_map_create_context(font_map.get()));
    PangoContext* ctx = context.get();
    // Keeps fractional advances; with rounding, glyph positions would snap to whole units.
    pango_context_set_round_glyph_positions(ctx, FALSE);
    // Together with auto-dir being switched off in build_layout this makes every paragraph
    // left-to-right at its base, even one that begins with Arabic or Hebrew. Right-to-left runs
    // inside it are still reordered.
    pango_context_set_base_dir(ctx, PANGO_DIRECTION_LTR);
    FontOptionsPtr options(cairo_font_options_create());
    // The outlines are read unhinted from an unscaled font, so shaping is kept free of outline
    // hinting too.
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    // Hinted metrics quantise each font's ascent and descent to whole units (rounded outwards), so every
    // visual line is a whole number of units high and starts a whole number of units below the text's
    // top. Advances are not touched: they come from HarfBuzz, unrounded.
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(ctx, options.get());

    // A base for each layout; build_layout puts every span's own family, size, weight and slant
    // over it.
    default_font.reset(pango_font_description_new());
    pango_font_description_set_family(default_font.get(), "sans-serif");
    pango_font_description_set_absolute_size(default_font.get(), 16 * PANGO_SCALE);
    pango_font_description_set_weight(default_font.get(), PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(default_font.get(), PANGO_STYLE_NORMAL);
}

// Indices start again from 0 after this, so an outline left behind would be found under another
// font's key. Cached lines are unaffected: they share ownership of the outlines they use.
// References obtained from font_info and outline are invalid afterwards.
void TextLayoutEngine::Impl::clear_fonts() {
    for (auto& [font, info] : fonts)
        g_object_unref(font);
    fonts.clear();
    outlines.clear();
}

// Points the font map at the newest published font set, so fonts and aliases added after this engine was
// made are used from its next layout on.
void TextLayoutEngine::Impl::follow_font_set() {
    const resources::Resources& res = resources::Resources::get();
    // The usual case costs one atomic load; the lock behind current_fonts is taken when the number
    // has changed.
    if (res.font_generation() == generation)
        return;
    // The handle keeps the configuration alive until the font map has taken its own reference
    // below.
    const std::shared_ptr<const resources::FontGeneration> fonts = res.current_fonts();
    clear_fonts();
    // The map takes its own fontconfig reference; the generation itself need not be kept.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(font_map.get()), fonts->config());
    // Taken from the handle and not from the number compared above: another set may have been
    // published in between. Storing the number of the set really in use lets the next call notice
    // any newer one.
    generation = fonts->number();
}

// The reference returned stays valid while other fonts are added, as an unordered_map does not
// move its elements, but not across clear_fonts.
FontInfo& TextLayoutEngine::Impl::font_info(PangoFont* font) {
    auto found = fonts.find(font);
    if (found != fonts.end())
        return found->second;
    g_object_ref(font);
    FontInfo info = make_font_info(font);
    // The count before insertion gives 0, 1, 2 and so on. The numbers stay distinct because fonts
    // are removed all together and not one by one.
    info.index = static_cast<std::uint32_t>(fonts.size());
    return fonts.emplace(font, std::move(info)).first->second;
}

const std::shared_ptr<const GlyphOutline>& TextLayoutEngine::Impl::outline(const FontInfo& font,
                                                                           PangoGlyph glyph) {
    // Font index in the upper 32 bits, glyph number in the lower: glyph 5 of font 2 has the key
    // 0x200000005.
    const std::uint64_t key = std::uint64_t{font.index} << 32 | glyph;
    auto [found, added] = outlines.try_emplace(key);
    // Drawn once at origin (0, 0), so one outline serves every position. A glyph without ink, such
    // as a space, gets an outline without verbs, which is kept like the others. The font must have
    // its HarfBuzz font, which build_cached_line checks first.
    if (added) {
        auto shape = std::make_shared<GlyphOutline>();
        GlyphPen pen{shape.get(), 0, 0, font.scale};
        hb_font_get_glyph_shape(font.font.get(), glyph, draw_funcs(), &pen);
        found->second = std::move(shape);
    }
    return found->second;
}

// `shaped` must be the bounded form of `text`: the span ranges count bytes of the original and are
// translated through it. The spans must be those the text was built from, in the same order.
LayoutPtr TextLayoutEngine::Impl::build_layout(const SpanText& text, const ShapingText& shaped,
                                               std::span<const scene::TextSpan* const> spans,
                                               std::optional<float> wrap_width) {
    LayoutPtr layout(pango_layout_new(context.get()));
    PangoLayout* l = layout.get();
    pango_layout_set_auto_dir(l, FALSE);
    pango_layout_set_font_description(l, default_font.get());
    // Pango copies the text, so `shaped` need not outlive the layout. The length fits an int, as
    // shaping_text keeps it within 1 MiB.
    pango_layout_set_text(l, shaped.text.data(), static_cast<int>(shaped.text.size()));
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    // No width and a NaN width both mean no wrapping; NaN would pass through the clamp below and
    // has no int value.
    const bool wraps = wrap_width && !std::isnan(*wrap_width);
    if (wraps) {
        // Computed in double, which holds INT_MAX exactly; a float would round it up to 2^31, out
        // of int's range. A width of 300 becomes 307200 units, a negative one 0, and infinity
        // INT_MAX.
        const double units = std::clamp(static_cast<double>(*wrap_width) * PANGO_SCALE, 0.0, double(INT_MAX));
        pango_layout_set_width(l, static_cast<int>(units));
    }

    AttrListPtr attrs(pango_attr_list_new());
    // Otherwise Pango may add a hyphen glyph where it breaks inside a word, which stands for no
    // character of the text.
    pango_attr_list_insert(attrs.get(), pango_attr_insert_hyphens_new(FALSE));
    if (wraps) {
        // Every attribute boundary starts a new piece of shaping; a letter spacing of 0 changes nothing
        // else.
        const std::vector<std::size_t> splits = unbroken_run_splits(shaped.text);
        // Splits at 256 and 512 in 600 bytes give the pieces 256 to 512 and 512 to 600; the text
        // before the first split needs no attribute. They must be added with insert, which leaves
        // equal neighbours separate; pango_attr_list_change would merge them and the boundaries
        // would be lost.
        for (std::size_t i = 0; i < splits.size(); ++i) {
            PangoAttribute* piece = pango_attr_letter_spacing_new(0);
            piece->start_index = static_cast<guint>(splits[i]);
            piece->end_index = static_cast<guint>(i + 1 < splits.size() ? splits[i + 1] : shaped.text.size());
            pango_attr_list_insert(attrs.get(), piece);
        }
    }
    for (const SpanRange& range : text.ranges) {
        const scene::TextSpan& span = *spans[range.span_index];
        const auto& style = span.text_style;
        // Applies an attribute to the span's bytes in the shaped text; the list takes ownership of
        // it. A span wholly beyond the cut gets equal start and end and so styles nothing.
        const auto add = [&](PangoAttribute* attr) {
            attr->start_index = static_cast<guint>(shaped.shaping_offset(range.start));
            attr->end_index = static_cast<guint>(shaped.shaping_offset(range.end));
            pango_attr_list_insert(attrs.get(), attr);
        };
        add(pango_attr_family_new(style.font_family.value->c_str()));
        add(pango_attr_size_new_absolute(pango_size(static_cast<float>(style.font_size.value))));
        // NaN is tested first because clamping leaves it NaN, which cannot be rounded to a weight.
        // Other values are held to 1 to 1000 and rounded, so 650.4 gives 650.
        const float weight = static_cast<float>(style.font_weight.value);
        add(pango_attr_weight_new(static_cast<PangoWeight>(
            std::isnan(weight) ? 400 : std::lround(std::clamp(weight, 1.0f, 1000.0f)))));
        add(pango_attr_style_new(style.italic.value ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL));
    }
    // The layout holds its own reference to the list, so `attrs` may release its one on return.
    pango_layout_set_attributes(l, attrs.get());
    return layout;
}

// Goes through the same steps as build_cached_line up to the visual lines, so both arrive at the
// same widths, but places no glyphs and stores nothing in the cache.
float TextLayoutEngine::Impl::measure_line(std::span<const scene::TextSpan* const> spans,
                                           std::optional<float> wrap_width) {
    const SpanText text = build_span_text(spans);
    if (text.text.empty())
        return 0;
    LayoutPtr layout = build_layout(text, shaping_text(text.text), spans, wrap_width);
    return widest(visual_lines(layout.get()));
}

// Shapes the spans, places their glyphs and stores the line under `key`. The key must have been
// made from the same spans and wrap width, and the alignment is read from it. There must be at
// least one span, which line_for sees to.
std::shared_ptr<const CachedLine>
TextLayoutEngine::Impl::build_cached_line(std::span<const scene::TextSpan* const> spans,
                                          std::optional<float> wrap_width, LineKey key) {
    const SpanText text = build_span_text(spans);
    // Reached with a single span of empty text; two empty spans still have a separator between
    // them and are laid out.
    if (text.text.empty())
        return fresh_empty_line();
    const ShapingText shaped = shaping_text(text.text);
    LayoutPtr layout = build_layout(text, shaped, spans, wrap_width);
    const std::vector<VisualLine> lines = visual_lines(layout.get());
    // Pango's copy of the shaped text, which the byte indices of lines, items and clusters refer
    // to.
    const char* chars = pango_layout_get_text(layout.get());

    auto line = std::make_shared<CachedLine>();
    line->width = widest(lines);
    line->height = total_height(lines);
    line->span_decorations.resize(spans.size());
    std::size_t glyph_count = 0;
    for (const VisualLine& visual : lines)
        for (GSList* r = visual.line->runs; r; r = r->next)
            glyph_count +=
                static_cast<std::size_t>(static_cast<const PangoGlyphItem*>(r->data)->glyphs->num_glyphs);
    line->glyphs.reserve(glyph_count);
    const std::size_t last_span = spans.size() - 1;
    // Tested here and not while glyphs are placed: `font` and the raw outline addresses in the
    // maps below would dangle if the fonts were cleared midway. The limit is therefore not strict,
    // as one line may add several fonts after the test.
    if (fonts.size() > max_fonts)
        clear_fonts();

    // The line holds each outline its glyphs use once; a glyph that shaping moves up or down (a mark)
    // points to the outline moved by that shift, made once per outline and shift.
    std::unordered_map<const GlyphOutline*, const GlyphOutline*> held;
    std::map<std::pair<const GlyphOutline*, float>, const GlyphOutline*> held_shifted;
    // Returns a plain pointer that line->outlines keeps valid: when that vector grows, its shared
    // pointers move but the outlines stay where they are.
    const auto hold = [&](const std::shared_ptr<const GlyphOutline>& shape, float shift) {
        const auto add = [&](std::shared_ptr<const GlyphOutline> kept) {
            line->outlines.push_back(std::move(kept));
            return line->outlines.back().get();
        };
        if (shift == 0) {
            auto [at, fresh] = held.try_emplace(shape.get(), nullptr);
            if (fresh)
                at->second = add(shape);
            return at->second;
        }
        // The shift is part of the key, so a mark used many times at one height is copied once,
        // and at two heights twice.
        auto [at, fresh] = held_shifted.try_emplace({shape.get(), shift}, nullptr);
        if (fresh)
            at->second =
                add(std::make_shared<const GlyphOutline>(path_utils::offset_verbs(*shape, 0, shift)));
        return at->second;
    };

    for (const VisualLine& visual : lines) {
        // With an alignment width of 100 and a line of 60, 40 is free: centring starts the pen at
        // 20, right alignment at 40. A line that is too wide starts at 0, and so does one whose
        // alignment width is NaN, since the test below is then false.
        const float free = key.align_width - visual.width;
        float pen = 0;
        float extra_per_space = 0;
        if (free > 0) {
            switch (key.align) {
            case TextAlign::Left:
                break;
            case TextAlign::Center:
                pen = free / 2;
                break;
            case TextAlign::Right:
                pen = free;
                break;
            case TextAlign::Justify:
                // The last line of a paragraph is not stretched and stays at the left.
                if (visual.wrapped) {
                    int spaces = 0;
                    const char* p = chars + visual.line->start_index;
                    for (; p < chars + visual.trailing_start; p = g_utf8_next_char(p))
                        spaces += is_justify_space(g_utf8_get_char(p));
                    // Guards the division; a line that is one long word is left as it is. With 12
                    // free and 4 spaces, each space grows by 3.
                    if (spaces > 0)
                        extra_per_space = free / static_cast<float>(spaces);
                }
                break;
            }
        }

        for (GSList* r = visual.line->runs; r; r = r->next) {
            const auto* run = static_cast<const PangoGlyphItem*>(r->data);
            const PangoGlyphString* glyphs = run->glyphs;
            FontInfo& font = font_info(run->item->analysis.font);
            for (int i = 0; i < glyphs->num_glyphs; ++i) {
                const PangoGlyphInfo& glyph = glyphs->glyphs[i];
                const int cluster = run->item->offset + glyphs->log_clusters[i];
                // Clusters count bytes of the shaped text, span ranges those of the original, so
                // the offset is translated before the span is looked up.
                const std::size_t original_cluster =
                    shaped.original_offset(static_cast<std::size_t>(cluster));
                const std::size_t span_index = std::min(span_at(text.ranges, original_cluster), last_span);
                SpanFontDecoration& decoration = line->span_decorations[span_index];
                // The first font with complete metrics, in glyph order, decides for the span; a
                // fallback font met later does not replace it. While none was complete, each
                // further glyph tries again.
                if (decoration.present == 0)
                    decoration = font.decoration;

                float advance = from_pango(glyph.geometry.width);
                // The same two conditions as in the count above, so that what is added up matches
                // the free width. Trailing spaces are left out of both.
                if (extra_per_space != 0 && cluster < visual.trailing_start &&
                    is_justify_space(g_utf8_get_char(chars + cluster)))
                    advance += extra_per_space;

                // Unknown characters have no outline (Pango's hex boxes); empty glyphs (the separator)
                // have an empty one.
                const bool empty = glyph.glyph == PANGO_GLYPH_EMPTY;
                if (!empty && (glyph.glyph & PANGO_GLYPH_UNKNOWN_FLAG || !font.font)) {
                    // The pen still moves by the glyph's width, so what follows keeps its place
                    // and a gap remains.
                    pen += advance;
                    continue;
                }
                CachedGlyph out;
                out.span_index = span_index;
                // The offset moves this glyph alone; the pen, and with it the next glyph, is not
                // affected.
                out.x = pen + from_pango(glyph.geometry.x_offset);
                out.line_top = visual.top;
                out.baseline = visual.baseline;
                out.cluster_offset = static_cast<std::uint32_t>(original_cluster);
                if (!empty)
                    out.outline = hold(outline(font, glyph.glyph), from_pango(glyph.geometry.y_offset));
                line->glyphs.push_back(out);
                pen += advance;
            }
        }
    }

    // Made const before it is handed over, since the cache and the callers share the one object.
    std::shared_ptr<const CachedLine> shared = std::move(line);
    // The key is moved from last, because the loop above reads its alignment.
    glyph_cache::cache_store(std::move(key), shared);
    return shared;
}

// The font set's number is part of the key, so lines shaped with an older set are not found again
// after a reload and are built anew.
std::shared_ptr<const CachedLine>
TextLayoutEngine::Impl::line_for(std::span<const scene::TextSpan* const> spans,
                                 std::optional<float> wrap_width, TextAlign align, float align_width) {
    if (spans.empty())
        return fresh_empty_line();
    LineKey key = make_line_key(spans, wrap_width, align, align_width, generation);
    if (auto cached = glyph_cache::cache_get(key))
        return cached;
    return build_cached_line(spans, wrap_width, std::move(key));
}

TextLayoutEngine::TextLayoutEngine() : impl_(std::make_unique<Impl>()) {}
TextLayoutEngine::~TextLayoutEngine() = default;

// Returns one line for each child, in order, including children without text, so that an index
// into `lines` is also an index into `children`. One such line may hold several visual lines when
// it wraps.
TextLayout TextLayoutEngine::layout_text(std::span<const scene::TextChild> children,
                                         std::optional<float> wrap_width, TextAlign default_align) {
    Impl& impl = *impl_;
    // Must come before any line_for, which puts the engine's generation into the key, and before
    // any measuring.
    follow_fonts();

    std::vector<TextAlign> aligns;
    aligns.reserve(children.size());
    for (const scene::TextChild& child : children) {
        const scene::TextLine* group = as_group(child);
        // A group's own alignment goes before the default; a bare span has none and takes the
        // default.
        aligns.push_back(group && group->text_align ? *group->text_align : default_align);
    }
    const bool all_left = std::ranges::all_of(aligns, [](TextAlign a) { return a == TextAlign::Left; });

    std::vector<std::vector<const scene::TextSpan*>> child_spans(children.size());
    for (std::size_t i = 0; i < children.size(); ++i)
        collect_spans(children[i], child_spans[i]);

    TextLayout result;
    result.lines.reserve(children.size());
    // Left-aligned lines do not depend on their neighbours, so the measuring pass is skipped.
    // Passing 0 as the alignment width also keeps the key the same whatever the other lines are,
    // so a line is found again after its siblings change.
    if (all_left) {
        for (const auto& spans : child_spans) {
            result.lines.push_back(impl.line_for(spans, wrap_width, TextAlign::Left, 0));
            result.width = std::max(result.width, result.lines.back()->width);
            result.height += result.lines.back()->height;
        }
        return result;
    }

    // Lines align within the widest line, which takes one layout of each line outside the cache.
    float widest_width = 0;
    for (const auto& spans : child_spans) {
        if (spans.empty())
            continue;
        const float w = impl.measure_line(spans, wrap_width);
        if (!std::isnan(w))
            widest_width = std::max(widest_width, w);
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Justified text fills the wrap width, not the widest line: wrapped at 300 with a widest
        // line of 280, its wrapped lines are stretched to 300. Without a wrap width no line is
        // wrapped and nothing is stretched.
        const float align_width = aligns[i] == TextAlign::Justify && wrap_width ? *wrap_width : widest_width;
        result.lines.push_back(impl.line_for(child_spans[i], wrap_width, aligns[i], align_width));
        result.height += result.lines.back()->height;
    }
    result.width = widest_width;
    return result;
}

namespace {
// The font map last made the calling thread's default (asking Pango would make one when there is none).
thread_local const PangoFontMap* thread_default_map = nullptr;
} // namespace

void TextLayoutEngine::follow_fonts() {
    impl_->follow_font_set();
    // SVG text drawn on this thread sees the same fonts.
    if (thread_default_map != impl_->font_map.get()) {
        // The default map is kept per thread by Pango, so this has to run on the thread that
        // draws. The remembered pointer spares the call while the map stays the same; a new font
        // set changes the map's configuration and not the map.
        pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(impl_->font_map.get()));
        thread_default_map = impl_->font_map.get();
    }
}

namespace {

// The engines not lent to a thread now. Never destroyed, nor are the engines.
class EnginePool {
public:
    // The caller has the engine to itself until give_back. The one returned last is lent first.
    TextLayoutEngine* take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                TextLayoutEngine* engine = free_.back();
                free_.pop_back();
                return engine;
            }
        }
        // Built after the lock is released, so that other threads can take or return engines in
        // the meantime.
        return new TextLayoutEngine();
    }
    void give_back(TextLayoutEngine* engine) {
        std::lock_guard lock(mutex_);
        free_.push_back(engine);
    }

private:
    std::mutex mutex_;
    std::vector<TextLayoutEngine*> free_;
};

EnginePool& engine_pool() {
    // Threads that end while the process exits still call give_back, possibly after ordinary
    // statics are destroyed; a pool on the heap is still there for them.
    static EnginePool* const pool = new EnginePool();
    return *pool;
}

// A thread's engine, given back when the thread ends, after the thread's default font map no longer
// refers to it.
struct BorrowedEngine {
    BorrowedEngine() : engine(engine_pool().take()) {}
    ~BorrowedEngine() {
        // Comes before give_back, because from then on another thread may take the engine and use
        // its font map.
        pango_cairo_font_map_set_default(nullptr);
        thread_default_map = nullptr;
        engine_pool().give_back(engine);
    }
    BorrowedEngine(const BorrowedEngine&) = delete;
    BorrowedEngine& operator=(const BorrowedEngine&) = delete;

    TextLayoutEngine* engine;
};

} // namespace

TextLayoutEngine& layout_engine() {
    // Borrowed at the thread's first call and kept until it ends, so later calls find its fonts
    // and outlines ready. As returned engines are lent again, their number follows how many
    // threads held one at once, not how many were started.
    thread_local BorrowedEngine borrowed;
    return *borrowed.engine;
}

// For code that draws text on this thread through Pango's default font map and not through
// layout_text. The first call on a thread also borrows its engine.
void use_thread_fonts() {
    layout_engine().follow_fonts();
}

TextLayout layout_text(std::span<const scene::TextChild> children, std::optional<float> wrap_width,
                       TextAlign default_align) {
    return layout_engine().layout_text(children, wrap_width, default_align);
}

TextSize measure_text(std::span<const scene::TextChild> children, std::optional<float> wrap_width,
                      TextAlign default_align) {
    // A complete layout, whose lines go through the cache, so a following layout_text with the
    // same arguments can reuse them.
    const TextLayout layout = layout_text(children, wrap_width, default_align);
    return {layout.width, layout.height};
}

// Appends spans depth first, in reading order; a span's place in `out` is the span_index its
// glyphs carry. The pointers refer into the tree, which must outlive them.
void collect_spans(const scene::TextChild& child, std::vector<const scene::TextSpan*>& out) {
    if (const scene::TextSpan* span = as_span(child)) {
        out.push_back(span);
        return;
    }
    for (const scene::TextChild& nested : as_group(child)->children)
        collect_spans(nested, out);
}

// `inside` is handed down, so every span below a group with this id is tagged, however deep. The
// order is that of collect_spans, so entry i describes the glyphs with span_index i.
void collect_spans_tagged(const scene::TextChild& child, std::uint64_t id, bool inside,
                          std::vector<std::pair<bool, const scene::TextSpan*>>& out) {
    if (const scene::TextSpan* span = as_span(child)) {
        out.emplace_back(span->id == id || inside, span);
        return;
    }
    const scene::TextLine& group = *as_group(child);
    for (const scene::TextChild& nested : group.children)
        collect_spans_tagged(nested, id, group.id == id || inside, out);
}

// The ranges adjoin and cover the whole text. Spans "ab" and "cd" give 7 bytes with the ranges 0
// to 5 and 5 to 7. As the separator is counted to the span before it, even empty spans have
// distinct starts, which span_at relies on.
SpanText build_span_text(std::span<const scene::TextSpan* const> spans) {
    SpanText result;
    std::size_t length = 0;
    for (const scene::TextSpan* span : spans)
        length += span_text(*span).size() + span_separator.size();
    result.text.reserve(length);
    result.ranges.reserve(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const std::size_t start = result.text.size();
        result.text += span_text(*spans[i]);
        if (i + 1 < spans.size())
            result.text += span_separator;
        result.ranges.push_back({start, result.text.size(), i});
    }
    return result;
}

// Must hold everything that build_layout and the glyph placement depend on: a style that changes
// the shape but is missing here would bring back a line built for another style. Colours and
// decorations are left out, as decoration_rects reads them from the spans, so a recoloured line is
// still found.
LineKey make_line_key(std::span<const scene::TextSpan* const> spans, std::optional<float> wrap_width,
                      TextAlign align, float align_width, std::uint64_t font_generation) {
    LineKey key;
    key.spans.reserve(spans.size());
    for (const scene::TextSpan* span : spans) {
        const auto& style = span->text_style;
        key.spans.push_back({
            .text = span->text,
            .font_family = style.font_family.value,
            .font_size = static_cast<float>(style.font_size.value),
            .font_weight = static_cast<float>(style.font_weight.value),
            .italic = style.italic.value,
        });
    }
    key.wrap_width = wrap_width;
    key.align_width = align_width;
    key.align = align;
    key.font_generation = font_generation;
    return key;
}

} // namespace renderer_core::text_layout
