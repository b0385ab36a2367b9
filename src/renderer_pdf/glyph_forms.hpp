#pragma once
// Glyph outlines as reusable PDF content. Cairo writes a recording surface that is painted as a source
// once per document, as a form XObject, and each paint as a reference with its transform. So each
// distinct glyph outline in each fill colour is recorded once, and a page shows a glyph with a few
// bytes instead of its whole path; the text stays outlines and no font is embedded.
//
// Included by this module's sources only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "renderer_core/cairo_paint.hpp"
#include "renderer_core/glyph_outline.hpp"

namespace renderer_pdf {

class GlyphForms {
public:
    using Rgb = std::array<std::uint8_t, 3>;

    // The outline filled opaquely in the colour, with the non-zero rule, at its own coordinates (origin at
    // the glyph origin); null when Cairo cannot record it. Cairo writes a form painted with an opacity as
    // a transparency group, which viewers draw apart and slower, so forms for translucent paints are kept
    // apart from those for opaque ones.
    cairo_surface_t* form(const renderer_core::glyph_outline::GlyphOutline& outline, Rgb color,
                          bool translucent);

    // Forms kept at most per document. A form dropped from here may be recorded again when its glyph
    // reappears, which costs a second copy in the file, never a wrong page.
    static constexpr std::size_t max_forms = 16384;

private:
    struct Key {
        std::uint64_t outline_hash;
        Rgb color;
        bool translucent;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Form {
        renderer_core::glyph_outline::GlyphOutline outline;
        renderer_core::cairo_paint::CairoSurfacePtr surface;
    };
    std::unordered_multimap<Key, Form, KeyHash> forms_;
};

} // namespace renderer_pdf
