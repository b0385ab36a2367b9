/*
 * Parses SVG text into a pugixml tree, reads names and layer labels from it, and writes it back as
 * text. The views returned for labels point into the tree, so they last only as long as the
 * document and the attribute's value do.
 */
#include "images/svg_xml.hpp"

#include <algorithm>
#include <cstddef>

namespace renderer_core::image_cache::svg_xml {

namespace {

constexpr auto xml_parse_options = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                                   pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi;

struct StringWriter final : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

} // namespace

bool parse_xml(pugi::xml_document& document, std::string_view xml) {
    return document.load_buffer(xml.data(), xml.size(), xml_parse_options, pugi::encoding_auto) &&
           document.document_element();
}

// Cuts after the last colon: "inkscape:label" gives "label", and a name without a colon comes back
// whole.
std::string_view local_name(const char* name) {
    std::string_view text = name;
    std::size_t colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

std::optional<std::string_view> layer_label(const pugi::xml_node& node) {
    if (node.type() != pugi::node_element || local_name(node.name()) != "g")
        return std::nullopt;
    for (const auto& attribute : node.attributes()) {
        if (local_name(attribute.name()) == "label")
            return std::string_view(attribute.value());
    }
    return std::nullopt;
}

std::string serialize(const pugi::xml_document& document) {
    StringWriter writer;
    // Raw format adds no indentation, since whitespace text was kept as nodes by the parse and is
    // written from there.
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(writer.text);
}

// Matches substrings, folding ASCII capitals in the text only, so the word list must stay lower
// case. "CLIP-PATH" matches through "clip"; a word inside a selector or comment matches too.
bool mentions_group_effects(std::string_view css) {
    static constexpr std::string_view words[] = {"display", "opacity", "filter",   "mask",
                                                 "clip",    "blend",   "isolation"};
    return std::ranges::any_of(words, [css](std::string_view word) {
        return std::ranges::search(css, word, [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
               }).begin() != css.end();
    });
}

} // namespace renderer_core::image_cache::svg_xml
