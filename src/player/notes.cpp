/*
 * Counts the cues before a frame to get its step, picks that step's notes, and builds a scene from
 * as much of them as the strip can show. Trimming comes before layout, so long notes are never
 * measured whole; its line and byte budgets come from the strip's size and one measured line.
 * Trimming, measuring and the text node share one style and one wrap width, or the budgets and the
 * box would not fit the drawn text. Notes stay borrowed views until the scene's spans copy them.
 */
#include "player/notes.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "text/text_layout.hpp"

namespace player::notes {

namespace scene = renderer_core::scene;

namespace {

constexpr double margin = 16;
// No visible character of the notes' font at its size is narrower than this (in pixels), so a line of the
// wrap width holds at most wrap / this many; thinner ones (joiners, marks) show nothing of their own.
constexpr double narrowest_character = 4;
// The longest UTF-8 encoding of one character.
constexpr std::size_t max_character_bytes = 4;

scene::TextStyle note_style() {
    constexpr float light = 235.0f / 255.0f;
    scene::TextStyle style;
    // Set in place: building a Paint and moving it in trips GCC's maybe-uninitialized.
    style.fill_color.value.emplace<scene::Color>(scene::Color{light, light, light, 1});
    // The emplace above fills only the value, so the state has to be marked by hand here.
    style.fill_color.state = scene::Inheritable<scene::Paint>::State::Value;
    style.stroke_color = scene::Inheritable<scene::Color>::set(scene::Color{0, 0, 0, 0});
    style.stroke_width = scene::Inheritable<double>::set(0);
    style.alpha = scene::Inheritable<double>::set(1);
    style.font_family = scene::Inheritable<scene::SharedString>::set(scene::make_shared_string("sans-serif"));
    style.font_size = scene::Inheritable<double>::set(20);
    style.font_weight = scene::Inheritable<double>::set(400);
    style.italic = scene::Inheritable<bool>::set(false);
    style.underline = scene::Inheritable<double>::set(0);
    style.strike = scene::Inheritable<double>::set(0);
    return style;
}

double wrap_width(std::uint32_t width) {
    // Strips of 33 pixels or narrower get a wrap width of 1, never zero or negative.
    return std::max(static_cast<double>(width) - 2 * margin, 1.0);
}

std::vector<scene::TextChild> note_spans(const std::vector<std::string_view>& texts,
                                         const scene::TextStyle& style) {
    std::vector<scene::TextChild> spans;
    spans.reserve(texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
        scene::TextSpan span;
        // Ids start at 1; the strip's text node itself uses 0.
        span.id = k + 1;
        span.text = scene::make_shared_string(std::string(texts[k]));
        span.text_style = style;
        spans.emplace_back(std::move(span));
    }
    return spans;
}

// The height of one line of the notes' text.
float line_height(const scene::TextStyle& style) {
    const auto spans = note_spans({"Mg"}, style);
    const auto size = renderer_core::text_layout::measure_text(spans, std::nullopt, scene::TextAlign::Left);
    // visible_notes divides by this height, so it must not be 0.
    return std::max(size.height, 1.0f);
}

// `text` cut after `lines` line breaks and `bytes` bytes, at a character's start.
std::string_view cut(std::string_view text, std::size_t lines, std::size_t bytes) {
    std::size_t end = std::min(text.size(), bytes);
    // The break that reaches the limit is left out: "a\nb\nc" with 2 lines gives "a\nb".
    for (std::size_t at = 0, seen = 0; at < end; ++at)
        if (text[at] == '\n' && ++seen >= lines) {
            end = at;
            break;
        }
    // Continuation bytes (10xxxxxx) at the cut mean it splits a character, so it moves back to
    // that character's first byte: "é" cut at 1 byte becomes empty.
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

std::vector<std::string_view> visible_notes(const std::vector<std::string_view>& texts, std::uint32_t width,
                                            std::uint32_t strip_height) {
    // Lines that reach into the strip below the top margin, one partly shown included.
    const double below_margin = std::max(static_cast<double>(strip_height) - margin, 0.0);
    // The added line keeps the count at 1 or more even when the strip is no taller than the
    // margin. With 24-pixel lines, a strip of 120 gives ceil(104 / 24) + 1 = 6.
    const auto lines = static_cast<std::size_t>(std::ceil(below_margin / line_height(note_style()))) + 1;
    const auto line_bytes =
        static_cast<std::size_t>(std::ceil(wrap_width(width) / narrowest_character)) * max_character_bytes;
    std::size_t bytes = lines * line_bytes;
    std::size_t lines_left = lines;
    std::vector<std::string_view> shown;
    // Every note starts a line of its own.
    for (const std::string_view text : texts) {
        // The first note passes whatever the budgets, so an empty one still yields an entry.
        if (!shown.empty() && (lines_left == 0 || bytes == 0))
            break;
        const std::string_view part = cut(text, lines_left, bytes);
        shown.push_back(part);
        bytes -= std::min(bytes, part.size());
        // Counts only hard breaks, not wrapped lines; an empty note also uses up a line, which
        // bounds a long list of empty notes.
        lines_left -= std::min<std::size_t>(lines_left, 1 + std::count(part.begin(), part.end(), '\n'));
    }
    return shown;
}

std::uint64_t step_of(const std::vector<std::uint32_t>& cue_frames, std::uint32_t frame) {
    // A cue on the frame itself is not counted yet: with cues 10, 10 and 25, frame 10 is step 0,
    // frame 11 step 2 and frame 26 step 3.
    return static_cast<std::uint64_t>(
        std::count_if(cue_frames.begin(), cue_frames.end(), [&](std::uint32_t cue) { return cue < frame; }));
}

std::vector<std::string_view> notes_for_segment(const std::vector<std::uint32_t>& cue_frames,
                                                const std::vector<engine::animdef::Note>& notes,
                                                std::uint32_t frame) {
    const std::uint64_t step = step_of(cue_frames, frame);
    std::vector<std::string_view> texts;
    for (const auto& note : notes)
        if (note.cue == step)
            texts.push_back(note.text);
    return texts;
}

scene::Scene build_notes_scene(const std::vector<std::string_view>& texts, std::uint32_t width,
                               std::uint32_t strip_height) {
    const scene::TextStyle style = note_style();
    std::vector<scene::TextChild> spans = note_spans(visible_notes(texts, width, strip_height), style);
    const double wrap = wrap_width(width);
    // Measured at the node's own wrap width, and before the spans are moved into it.
    const auto size =
        renderer_core::text_layout::measure_text(spans, static_cast<float>(wrap), scene::TextAlign::Left);

    scene::TextNode text;
    text.node_box.x = margin;
    text.node_box.y = margin;
    text.node_box.width = std::max(static_cast<double>(size.width), 1.0);
    text.node_box.height = std::max(static_cast<double>(size.height), 1.0);
    text.node_box.z_level = scene::Inheritable<double>::set(0);
    text.keep_aspect = true;
    text.wrap = wrap;
    text.text_align = scene::TextAlign::Left;
    text.text_style = style;
    text.children = std::move(spans);

    scene::Scene strip;
    strip.width = width;
    strip.height = strip_height;
    strip.fill_color = scene::Color{20.0f / 255.0f, 20.0f / 255.0f, 20.0f / 255.0f, 235.0f / 255.0f};
    // Centred on the strip; dividing by 2.0 keeps the half pixel of odd sizes.
    strip.camera = {.camera_zoom = 1, .camera_x = width / 2.0, .camera_y = strip_height / 2.0};
    strip.children.push_back(scene::Node{.id = 0, .kind = std::move(text)});
    return strip;
}

} // namespace player::notes
