#pragma once
// PDF output of scene trees: one page per scene, of the scene's own size in points, drawn as vector
// content (shapes, glyph outlines, SVG images) with raster images embedded once per document.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "scene/path_verb.hpp"
#include "scene/scene.hpp"
#include "scene/scene_geometry.hpp"
#include "scene/transform.hpp"
#include "support/error.hpp"

namespace renderer_pdf {

// The PDF file's bytes, pages in list order. Fails with "invalid scene dimensions" when a scene's width
// or height is not a positive finite f32 (before anything is drawn), or with "PDF serialization error: {}"
// when the PDF writer fails, which includes an empty list (a PDF has at least one page). Needs the
// rendering resources to be initialised.
support::Result<std::vector<std::uint8_t>> render_to_pdf(std::span<const renderer_core::scene::Scene> scenes);

// One PDF document written page by page: each page is drawn and its bytes handed to the sink before the
// next one is given, so a document of any length needs the memory of one page (and of what the document
// shares between pages: raster images and glyph forms). Used from one thread at a time.
class PdfWriter {
public:
    // Receives the document's bytes in order; an error stops the document, and becomes the error of the
    // call that was writing.
    using Sink = std::function<support::Status(std::span<const std::uint8_t>)>;

    explicit PdfWriter(Sink sink);
    ~PdfWriter();
    PdfWriter(const PdfWriter&) = delete;
    PdfWriter& operator=(const PdfWriter&) = delete;

    // Draws the scene as the next page. Fails with "invalid scene dimensions" (the page is left out), with
    // the sink's error, with "PDF serialization error: {}", or with the memory budget's error when the
    // calling thread's memory scope failed (what the page needs, with the image copies the document
    // keeps, cannot be had within the budget).
    support::Status add_page(const renderer_core::scene::Scene& scene);

    // Ends the document; the same errors, and "PDF serialization error: {}" when no page was added.
    support::Status finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Every point of the verb mapped as (a·x + c·y + e, b·x + d·y + f); a close is copied.
renderer_core::glyph_cache::PathVerb shift_verb(const renderer_core::glyph_cache::PathVerb& verb,
                                                const renderer_core::transform::AffineTransform& transform);

// T ∘ Translate(layer x, y): an image layer override's displacement, in the image node's box units.
using renderer_core::scene_geometry::image_layer_translate;

} // namespace renderer_pdf
