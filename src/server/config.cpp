#include "server/config.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <toml++/toml.h>

#include "support/files.hpp"
#include "support/utf8.hpp"

namespace server::config {

namespace {

std::string_view line_of(std::string_view text, std::uint32_t line) {
    for (std::uint32_t current = 1; current < line; ++current) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos)
            return {};
        text.remove_prefix(end + 1);
    }
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    return text;
}

// The layout of every located error: position, the quoted line with a caret under the column, the reason.
support::Error located_error(std::string_view text, const toml::source_position& at,
                             std::string_view reason) {
    const std::string number = std::to_string(at.line);
    const std::string gutter(number.size(), ' ');
    const std::uint32_t column = at.column == 0 ? 1 : at.column;
    return support::Error(fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}",
                                      at.line, column, gutter, number, line_of(text, at.line), gutter,
                                      std::string(column - 1, ' '), reason));
}

std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "string";
    case toml::node_type::integer:
        return "integer";
    case toml::node_type::floating_point:
        return "float";
    case toml::node_type::boolean:
        return "boolean";
    case toml::node_type::date:
        return "local date";
    case toml::node_type::time:
        return "local time";
    case toml::node_type::date_time:
        return "datetime";
    case toml::node_type::array:
        return "array";
    case toml::node_type::table:
        return "table";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

class Converter {
public:
    explicit Converter(std::string_view text) : text_(text) {}

    support::Result<ProjectConfig> convert(const toml::table& root) const {
        // The reader keeps keys sorted; visit them in document order so the first error in the file wins.
        std::vector<std::pair<std::string_view, const toml::node*>> entries;
        for (const auto& [key, node] : root)
            entries.emplace_back(key.str(), &node);
        std::ranges::sort(entries, [](const auto& a, const auto& b) {
            const auto& pa = a.second->source().begin;
            const auto& pb = b.second->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        ProjectConfig config;
        for (const auto& [name, value] : entries) {
            const toml::node& node = *value;
            if (name == "fps") {
                config.fps = PW_TRY(fps(node));
            } else if (name == "prologue") {
                config.prologue = PW_TRY(string(node, "a string"));
            } else if (name == "font_directories") {
                config.font_directories = PW_TRY(string_array(node));
            } else if (name == "font-aliases") {
                config.font_aliases = PW_TRY(string_table(node));
            }
        }
        return config;
    }

private:
    std::unexpected<support::Error> wrong_type(const toml::node& node, std::string_view expected) const {
        return std::unexpected(
            located_error(text_, node.source().begin,
                          fmt::format("invalid type: {}, expected {}", type_name(node), expected)));
    }

    support::Result<std::uint32_t> fps(const toml::node& node) const {
        const auto* integer = node.as_integer();
        if (integer == nullptr)
            return wrong_type(node, "u32");
        const std::int64_t value = integer->get();
        if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(located_error(
                text_, node.source().begin, fmt::format("invalid value: integer `{}`, expected u32", value)));
        }
        return static_cast<std::uint32_t>(value);
    }

    support::Result<std::string> string(const toml::node& node, std::string_view expected) const {
        const auto* string = node.as_string();
        if (string == nullptr)
            return wrong_type(node, expected);
        return string->get();
    }

    support::Result<std::vector<std::string>> string_array(const toml::node& node) const {
        const auto* array = node.as_array();
        if (array == nullptr)
            return wrong_type(node, "a sequence");
        std::vector<std::string> out;
        out.reserve(array->size());
        for (const toml::node& element : *array)
            out.push_back(PW_TRY(string(element, "a string")));
        return out;
    }

    support::Result<std::map<std::string, std::string>> string_table(const toml::node& node) const {
        const auto* table = node.as_table();
        if (table == nullptr)
            return wrong_type(node, "a map");
        std::map<std::string, std::string> out;
        for (const auto& [key, value] : *table)
            out[std::string(key.str())] = PW_TRY(string(value, "a string"));
        return out;
    }

    std::string_view text_;
};

} // namespace

support::Result<ProjectConfig> ProjectConfig::parse(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return std::unexpected(located_error(text, error.source().begin, error.description()));
    }
    return Converter(text).convert(root);
}

support::Result<ProjectConfig> ProjectConfig::load(const std::filesystem::path& path) {
    const std::string text = PW_TRY(support::read_text_file(path));
    return parse(text);
}

} // namespace server::config
