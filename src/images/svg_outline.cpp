#include "images/svg_outline.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>
#include <pugixml.hpp>

#include "images/svg_xml.hpp"
#include "support/utf8.hpp"

namespace renderer_core::image_cache {

namespace {

// Whether an attribute (or a declaration of a style attribute) names a group effect, and the working
// surfaces it costs: see SvgOutline::effect_layers.
std::uint64_t effect_cost(std::string_view name, std::string_view value, std::uint64_t filter_cost) {
    if (value.empty() || value == "none")
        return 0;
    if (name == "filter")
        return filter_cost;
    if (name == "mask")
        return 3;
    if (name == "opacity" || name == "clip-path" || name == "mix-blend-mode" || name == "isolation")
        return 1;
    return 0;
}

std::uint64_t element_effect_layers(const pugi::xml_node& node, std::uint64_t filter_cost) {
    if (node.type() != pugi::node_element)
        return 0;
    std::uint64_t cost = 0;
    for (const auto& attribute : node.attributes()) {
        const std::string_view name = svg_xml::local_name(attribute.name());
        if (name != "style") {
            cost += effect_cost(name, attribute.value(), filter_cost);
            continue;
        }
        std::string_view style = attribute.value();
        while (!style.empty()) {
            const std::size_t end = style.find(';');
            const std::string_view declaration = style.substr(0, end);
            const std::size_t colon = declaration.find(':');
            if (colon != std::string_view::npos)
                cost += effect_cost(support::utf8::trim_space(declaration.substr(0, colon)),
                                    support::utf8::trim_space(declaration.substr(colon + 1)), filter_cost);
            style.remove_prefix(end == std::string_view::npos ? style.size() : end + 1);
        }
    }
    return cost;
}

// The largest sum of element_effect_layers along a chain of nested elements below `root`, without
// recursion.
std::uint64_t deepest_effect_chain(const pugi::xml_node& root, std::uint64_t filter_cost) {
    std::vector<std::uint64_t> chain{element_effect_layers(root, filter_cost)}; // sums down to each level
    std::uint64_t deepest = 0;
    pugi::xml_node node = root;
    for (;;) {
        deepest = std::max(deepest, chain.back());
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            chain.push_back(chain.back() + element_effect_layers(child, filter_cost));
            continue;
        }
        for (;;) {
            if (node == root)
                return deepest;
            if (pugi::xml_node next = node.next_sibling()) {
                node = next;
                chain.back() = chain[chain.size() - 2] + element_effect_layers(next, filter_cost);
                break;
            }
            node = node.parent();
            chain.pop_back();
        }
    }
}

std::uint64_t count_effect_layers(const pugi::xml_node& root) {
    std::uint64_t most_primitives = 0;
    bool uses = false;
    bool style_sheet_effects = false;
    svg_xml::for_each_element(root, [&](const pugi::xml_node& element) {
        const std::string_view name = svg_xml::local_name(element.name());
        if (name == "filter") {
            std::uint64_t primitives = 0;
            for (const auto& child : element.children())
                primitives += child.type() == pugi::node_element;
            most_primitives = std::max(most_primitives, primitives);
        } else if (name == "use") {
            uses = true;
        } else if (name == "style") {
            for (const auto& text : element.children())
                style_sheet_effects = style_sheet_effects || svg_xml::mentions_group_effects(text.value());
        }
    });
    const std::uint64_t filter_cost = 2 + most_primitives;
    std::uint64_t layers = deepest_effect_chain(root, filter_cost);
    if (style_sheet_effects)
        layers += filter_cost + 3; // a style sheet may give any element one effect more
    return uses ? 2 * layers : layers;
}

// The numbers at the start of an attribute's value (one or two, separated by blanks or a comma); a value
// that does not parse counts as 0, as the library then falls back to a default.
std::pair<double, double> numbers(const pugi::xml_node& element, const char* name) {
    const char* text = element.attribute(name).value();
    char* end = nullptr;
    const double first = std::strtod(text, &end);
    if (end == text)
        return {0, 0};
    text = end;
    while (*text == ' ' || *text == ',' || *text == '\t' || *text == '\n' || *text == '\r')
        ++text;
    const double second = std::strtod(text, &end);
    return {first, end == text ? first : second};
}

// Whether an element is drawn through a filter: a filter attribute, or one in its style.
bool applies_filter(const pugi::xml_node& element) {
    const std::string_view filter = element.attribute("filter").value();
    if (!filter.empty() && filter != "none")
        return true;
    return std::string_view(element.attribute("style").value()).find("filter") != std::string_view::npos;
}

std::uint64_t filter_primitives(const pugi::xml_node& filter) {
    std::uint64_t primitives = 0;
    for (const auto& child : filter.children())
        primitives +=
            child.type() == pugi::node_element && svg_xml::local_name(child.name()).starts_with("fe");
    return primitives;
}

// Why the filter primitive, or the filter, is beyond the limits; none when it is not.
std::optional<std::string> filter_refusal(const pugi::xml_node& element) {
    const std::string_view name = svg_xml::local_name(element.name());
    if (name == "filter") {
        const std::uint64_t primitives = filter_primitives(element);
        if (primitives > max_filter_primitives)
            return fmt::format("a filter has {} primitives, more than the limit of {}", primitives,
                               max_filter_primitives);
    } else if (name == "feTurbulence") {
        const double octaves = numbers(element, "numOctaves").first;
        if (!(octaves <= max_turbulence_octaves))
            return fmt::format("feTurbulence has {} octaves, more than the limit of {}", octaves,
                               max_turbulence_octaves);
    } else if (name == "feConvolveMatrix") {
        const auto [columns, rows] = numbers(element, "order");
        if (!(columns <= max_convolve_order && rows <= max_convolve_order))
            return fmt::format("feConvolveMatrix has order {} {}, more than the limit of {}", columns, rows,
                               max_convolve_order);
    }
    return std::nullopt;
}

// Entity declarations whose text holds markup or other entities: the library expands them into elements
// and text that the element tree here never sees.
bool declares_markup_entities(const pugi::xml_document& document) {
    for (const auto& node : document.children()) {
        if (node.type() != pugi::node_doctype)
            continue;
        std::string_view subset = node.value();
        for (std::size_t at = subset.find("<!ENTITY"); at != std::string_view::npos;
             at = subset.find("<!ENTITY", at + 1)) {
            const std::size_t end = subset.find('>', at);
            const std::string_view declaration =
                subset.substr(at + 8, end == std::string_view::npos ? std::string_view::npos : end - at - 8);
            if (declaration.find_first_of("<&%") != std::string_view::npos ||
                declaration.find("SYSTEM") != std::string_view::npos)
                return true;
        }
    }
    return false;
}

} // namespace

std::uint64_t estimate_svg_memory(std::uint64_t text_bytes, std::uint64_t elements) {
    // Text the element-tree reader refuses may still parse as SVG: then assume the dense case.
    if (elements == 0)
        return text_bytes * 40;
    return text_bytes * 3 + elements * 2048;
}

SvgOutline outline_svg(std::string_view xml) {
    SvgOutline outline;
    pugi::xml_document document;
    if (!svg_xml::parse_xml(document, xml))
        return outline;
    for (const auto& child : document.document_element().children()) {
        if (auto label = svg_xml::layer_label(child))
            outline.labels.emplace_back(*label);
    }
    std::uint64_t filtered = 0;        // elements drawn through a filter
    std::uint64_t most_primitives = 0; // of one filter: each filtered element counts as running that many
    bool style_sheet_filters = false;  // a style sheet may filter any element
    svg_xml::for_each_element(document, [&](const pugi::xml_node& element) {
        ++outline.elements;
        if (outline.refusal)
            return;
        outline.refusal = filter_refusal(element);
        const std::string_view name = svg_xml::local_name(element.name());
        if (name == "filter") {
            most_primitives = std::max(most_primitives, filter_primitives(element));
        } else if (name == "style") {
            style_sheet_filters =
                style_sheet_filters ||
                std::string_view(element.child_value()).find("filter") != std::string_view::npos;
        }
        filtered += applies_filter(element);
    });
    if (outline.refusal)
        return outline;
    if (declares_markup_entities(document)) {
        outline.refusal = "its document type declares entities holding markup";
        return outline;
    }
    const std::uint64_t applications = (style_sheet_filters ? outline.elements : filtered) * most_primitives;
    if (applications > max_filter_applications)
        outline.refusal =
            fmt::format("its filters run {} primitives over the elements they apply to, more than "
                        "the limit of {}",
                        applications, max_filter_applications);
    outline.effect_layers = count_effect_layers(document.document_element());
    return outline;
}

std::vector<std::string> svg_layer_labels(std::string_view xml) {
    return outline_svg(xml).labels;
}

} // namespace renderer_core::image_cache
