#pragma once
// The element tree of an SVG text as the image cache reads it before the SVG library sees it: parsed
// keeping everything that serialising it back must keep, walked without recursion (documents may nest
// deeply), with names compared without their namespace prefix.

#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace renderer_core::image_cache::svg_xml {

// False when the text is not XML or has no root element.
bool parse_xml(pugi::xml_document& document, std::string_view xml);

// A name without its namespace prefix.
std::string_view local_name(const char* name);

// The label of a top-level layer: a "g" element's attribute named "label" in any namespace.
std::optional<std::string_view> layer_label(const pugi::xml_node& node);

// Every element at or below `root`, in document order, without recursion.
template <class Visit> void for_each_element(const pugi::xml_node& root, Visit&& visit) {
    pugi::xml_node node = root;
    for (;;) {
        if (node.type() == pugi::node_element)
            visit(node);
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            continue;
        }
        for (;;) {
            if (node == root)
                return;
            if (pugi::xml_node next = node.next_sibling()) {
                node = next;
                break;
            }
            node = node.parent();
        }
    }
}

// The document as text again: the parsed declaration, if any, as it was; none added.
std::string serialize(const pugi::xml_document& document);

// Whether CSS text sets a property that applies to a picture as a whole (opacity, filters, masks, clips,
// blending) or decides whether an element is displayed at all.
bool mentions_group_effects(std::string_view css);

} // namespace renderer_core::image_cache::svg_xml
