/*
 * Builds single-layer pictures of an SVG in two ways. The plan route lists the root's child
 * elements by id, so that one parsed document serves all labels and a variant is just a choice of
 * ids. Where that route returns nothing, hide_other_layers instead rewrites the text for one
 * label, hiding the other labelled groups through their style.
 */
#include "images/svg_layers.hpp"

#include <unordered_map>

#include <pugixml.hpp>

#include "images/svg_xml.hpp"
#include "support/utf8.hpp"

namespace renderer_core::image_cache {

std::shared_ptr<const SvgDocument> SvgLayerPlan::variant(std::string_view label) const {
    std::vector<std::string> ids;
    for (const Element& element : elements) {
        // Elements without a label belong to every variant; with labels "a", "b" and one
        // unlabelled element, variant("a") keeps the "a" group and the unlabelled element.
        if (!element.label || *element.label == label)
            ids.push_back(element.id);
    }
    return document->showing_only(std::move(ids));
}

std::optional<SvgLayerPlan> plan_svg_layers(std::string_view xml,
                                            const std::shared_ptr<const SvgDocument>& whole) {
    pugi::xml_document document;
    if (!svg_xml::parse_xml(document, xml))
        return std::nullopt;
    pugi::xml_node root = document.document_element();
    // An effect on the root applies to the finished picture, which drawing its children one by one
    // would not reproduce, so a mention in an attribute name or in the root's style ends the plan.
    for (const auto& attribute : root.attributes()) {
        const std::string_view name = svg_xml::local_name(attribute.name());
        if (name == "style" ? svg_xml::mentions_group_effects(attribute.value())
                            : svg_xml::mentions_group_effects(name))
            return std::nullopt;
    }
    // Every id in the document, counted: a top-level element is drawn by its id, which must name it alone.
    std::unordered_map<std::string_view, std::size_t> ids;
    bool style_sheet_matters = false;
    svg_xml::for_each_element(document, [&](const pugi::xml_node& element) {
        if (pugi::xml_attribute id = element.attribute("id"))
            ++ids[id.value()];
        if (svg_xml::local_name(element.name()) == "style") {
            for (const auto& text : element.children())
                style_sheet_matters = style_sheet_matters || svg_xml::mentions_group_effects(text.value());
        }
    });
    if (style_sheet_matters)
        return std::nullopt;

    SvgLayerPlan plan;
    bool unnamed = false;
    for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element)
            continue;
        // The label and id are copied into strings because the plan outlives the local element
        // tree they are read from.
        std::optional<std::string> label;
        if (auto found = svg_xml::layer_label(child))
            label.emplace(*found);
        const std::string_view id = child.attribute("id").value();
        if (id.empty()) {
            unnamed = true;
        } else if (id.find('#') != std::string_view::npos || ids[id] > 1) {
            return std::nullopt;
        }
        plan.elements.push_back({std::string(id), std::move(label)});
    }
    if (!unnamed) {
        plan.document = whole;
        return plan;
    }

    // A copy whose unnamed top-level elements get ids no element uses.
    std::size_t next = 0;
    // Counts element children only, as the first walk did, so that each child meets its own entry
    // in plan.elements.
    std::size_t element_index = 0;
    for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element)
            continue;
        SvgLayerPlan::Element& element = plan.elements[element_index++];
        if (!element.id.empty())
            continue;
        // The counter keeps rising across elements, so generated ids differ from each other as
        // well as from those in the map. If the document already uses "pelliwarp-part-0", the
        // first unnamed element gets "pelliwarp-part-1" and the next starts at 2.
        do {
            element.id = "pelliwarp-part-" + std::to_string(next++);
        } while (ids.contains(element.id));
        // An empty id attribute is filled in place; appending another would give the element two.
        pugi::xml_attribute id = child.attribute("id");
        if (!id)
            id = child.append_attribute("id");
        id.set_value(element.id.c_str());
    }
    plan.document = SvgDocument::parse(std::make_shared<const std::string>(svg_xml::serialize(document)),
                                       whole->handle_bytes(), whole->effect_layers());
    if (!plan.document)
        return std::nullopt;
    return plan;
}

std::optional<std::string> hide_other_layers(std::string_view xml, std::string_view label) {
    pugi::xml_document document;
    if (!svg_xml::parse_xml(document, xml))
        return std::nullopt;
    for (auto child : document.document_element().children()) {
        auto child_label = svg_xml::layer_label(child);
        if (!child_label || *child_label == label)
            continue;
        pugi::xml_attribute style = child.attribute("style");
        if (!style)
            style = child.append_attribute("style");
        style.set_value(css_display_none(style.value()).c_str());
    }
    return svg_xml::serialize(document);
}

// For "fill:red; display:inline" the loop keeps "fill:red;", drops the second piece, and the
// result is "fill:red;display:none". An empty style gives "display:none" alone.
std::string css_display_none(std::string_view style) {
    std::string out;
    while (true) {
        std::size_t end = style.find(';');
        std::string_view piece = support::utf8::trim_space(style.substr(0, end));
        if (!piece.empty() && !piece.starts_with("display")) {
            out += piece;
            out += ';';
        }
        if (end == std::string_view::npos)
            break;
        style.remove_prefix(end + 1);
    }
    out += "display:none";
    return out;
}

} // namespace renderer_core::image_cache
