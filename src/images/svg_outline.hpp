#pragma once
// What an SVG text will cost before the SVG library parses it for drawing: its element count and the memory
// a parsed document takes, the working surfaces drawing it may hold at once, filter effects beyond reason
// (refused), and the labels of its top-level layers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_core::image_cache {

// Memory a parsed SVG document is estimated to take in the SVG library, from its text's size and its
// element count (measured: about 2 KB per element plus 3 bytes per byte of text).
std::uint64_t estimate_svg_memory(std::uint64_t text_bytes, std::uint64_t elements);

// Filter effects that the SVG library would spend minutes on, refused before it sees the document: it
// runs each primitive over every pixel of the filter region, and these parameters multiply that work.
inline constexpr std::uint64_t max_filter_primitives = 16;    // in one filter
inline constexpr std::uint64_t max_filter_applications = 256; // primitives times the elements filtered
inline constexpr double max_turbulence_octaves = 16;          // noise evaluations per pixel
inline constexpr double max_convolve_order = 16;              // kernel columns or rows

// What the cache learns from an SVG text's element tree before parsing it for drawing.
struct SvgOutline {
    // Labels of the root element's direct child groups, in document order: the value of a "label"
    // attribute whatever its namespace prefix. Empty when the text is not XML.
    std::vector<std::string> labels;
    std::uint64_t elements = 0; // every element in the document; 0 when the text is not XML
    // Why the document is refused: a filter beyond the limits above, or entities whose text the element
    // tree cannot see (markup in an entity declaration). None when it may be drawn.
    std::optional<std::string> refusal;
    // The working surfaces the SVG library may hold at once while drawing it: along the deepest chain of
    // nested elements with group effects, a surface for each opacity, clip, blend or isolation, three for a
    // mask, and for a filter two plus the most primitives any filter has; a "use" element may bring in
    // the deepest chain once more. 0 for a document without effects.
    std::uint64_t effect_layers = 0;
};
SvgOutline outline_svg(std::string_view xml);

// The labels alone (outline_svg).
std::vector<std::string> svg_layer_labels(std::string_view xml);

} // namespace renderer_core::image_cache
