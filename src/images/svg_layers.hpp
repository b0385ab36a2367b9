#pragma once
// The single-layer variants of an SVG document. A variant draws the top-level elements it shows one by one
// from a document parsed once for all layers; only documents where that could draw differently get a copy
// of their own per layer, made by hiding the other top-level layers in the element tree.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/svg_document.hpp"

namespace renderer_core::image_cache {

// How the single-layer variants of one SVG document are drawn.
struct SvgLayerPlan {
    struct Element {
        std::string id;
        std::optional<std::string> label; // set for a labelled top-level group
    };
    // Each variant draws these top-level elements of `document`, in order, except the labelled groups
    // whose label is another: the whole document, or (when some top-level element has no id) a copy of it
    // whose top-level elements all carry one.
    std::shared_ptr<const SvgDocument> document;
    std::vector<Element> elements;

    // The variant of one layer.
    std::shared_ptr<const SvgDocument> variant(std::string_view label) const;
};

// The plan for the document `whole` parsed from `xml` (its bytes); nothing when the variants
// must be copies of their own (hide_other_layers): the text is not XML, the root element carries an
// effect that applies to the whole picture at once (opacity, filter, mask, clip, blending), a style
// sheet in the document could change the picture or the layers' display, or a top-level id cannot name
// its element alone.
std::optional<SvgLayerPlan> plan_svg_layers(std::string_view xml,
                                            const std::shared_ptr<const SvgDocument>& whole);

// The document with the "style" of every labelled top-level group whose label is not `label` replaced by
// css_display_none of it. Nothing when the text is not XML.
std::optional<std::string> hide_other_layers(std::string_view xml, std::string_view label);

// The style with every "display" declaration dropped and "display:none" appended.
std::string css_display_none(std::string_view style);

} // namespace renderer_core::image_cache
