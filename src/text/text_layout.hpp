#pragma once
// Text layout: turns a text node's lines into cached, laid-out lines with glyph outlines.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scene/scene.hpp"
#include "text/glyph_cache.hpp"

namespace renderer_core::text_layout {

struct TextLayout {
    // One per text child, in order.
    std::vector<std::shared_ptr<const glyph_cache::CachedLine>> lines;
    float width = 0;
    float height = 0;
};

struct TextSize {
    float width = 0;
    float height = 0;
};

// Span i's bytes [start, end) in the joined text, its trailing separator included.
struct SpanRange {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t span_index = 0;
};

struct SpanText {
    std::string text;
    std::vector<SpanRange> ranges;
};

// Lays text out with its own font map and shaping state; used by one thread at a time.
class TextLayoutEngine {
public:
    TextLayoutEngine();
    ~TextLayoutEngine();
    TextLayoutEngine(const TextLayoutEngine&) = delete;
    TextLayoutEngine& operator=(const TextLayoutEngine&) = delete;

    // `wrap_width` is the text node's wrap, `default_align` its text_align.
    TextLayout layout_text(std::span<const scene::TextChild> children, std::optional<float> wrap_width,
                           scene::TextAlign default_align);

    // Points the engine's font map at the newest font set and makes it the calling thread's default font
    // map (the one SVG text is laid out with).
    void follow_fonts();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The calling thread's engine. Engines are made once and kept until the process ends, and lent to one
// thread at a time: a thread borrows one on first use and gives it back when it ends. The font libraries'
// own threads (background font matching) may use an engine's font map after a layout returned, so no map
// is thrown away with its thread; there are as many engines as threads that ever laid text out at once.
TextLayoutEngine& layout_engine();

// Makes the calling thread's engine follow the newest font set and its font map the thread's default, so
// that SVG text drawn on this thread uses the same fonts as the text nodes.
void use_thread_fonts();

// layout_text on the calling thread's engine.
TextLayout layout_text(std::span<const scene::TextChild> children, std::optional<float> wrap_width,
                       scene::TextAlign default_align);

// Size of layout_text's result; the lines stay in the cache.
TextSize measure_text(std::span<const scene::TextChild> children, std::optional<float> wrap_width,
                      scene::TextAlign default_align);

// Appends the child's spans, depth first.
void collect_spans(const scene::TextChild& child, std::vector<const scene::TextSpan*>& out);

// As collect_spans, each span flagged when it or an enclosing group has the id `id`, else `inside`.
void collect_spans_tagged(const scene::TextChild& child, std::uint64_t id, bool inside,
                          std::vector<std::pair<bool, const scene::TextSpan*>>& out);

// The spans' texts joined with U+200C between neighbours, so that shaping never joins or kerns across a
// span boundary, with each span's byte range.
SpanText build_span_text(std::span<const scene::TextSpan* const> spans);

// The cache key of a line laid out with the font set `font_generation`.
glyph_cache::LineKey make_line_key(std::span<const scene::TextSpan* const> spans,
                                   std::optional<float> wrap_width, scene::TextAlign align, float align_width,
                                   std::uint64_t font_generation);

} // namespace renderer_core::text_layout
