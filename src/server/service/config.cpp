#include "server/service/config.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <toml++/toml.h>

#include "support/files.hpp"
#include "support/utf8.hpp"

namespace server::config {

namespace {

// Deepest nesting of tables, arrays and keys accepted in a project file.
constexpr std::size_t max_nesting = 128;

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

// Where the text first nests deeper than `max_nesting`, if anywhere. The TOML reader recurses once per
// level of nesting (dotted keys, table headers, arrays and inline tables all add levels) and has no limit
// of its own for keys, so the depth is measured before the reader sees the text. A value's depth is the
// sum of its table header's key segments (one more for an array of tables), its own key's segments and
// the arrays and inline tables around it. Text that is not TOML is left for the reader to describe.
std::optional<toml::source_position> too_deep_at(std::string_view text) {
    struct Container {
        bool inline_table; // else an array
        std::size_t depth; // of the container itself
        bool in_key;       // an inline table reading a key (before its "=")
    };
    std::vector<Container> open;
    std::size_t table_depth = 0;  // of the table the last header opened
    std::size_t key_segments = 0; // of the key being read
    bool statement_start = true;  // at the start of a top-level line
    bool top_level_key = false;   // reading a top-level key (before its "=")
    bool in_header = false;       // reading a table header's key
    std::size_t header_brackets = 0;
    std::uint32_t line = 1;
    std::size_t line_start = 0;

    const auto position = [&](std::size_t at) {
        return toml::source_position{line, static_cast<toml::source_index>(at - line_start + 1)};
    };
    const auto value_depth = [&] {
        if (open.empty())
            return table_depth + key_segments;
        const Container& inner = open.back();
        return inner.inline_table ? inner.depth + key_segments : inner.depth + 1;
    };
    const auto reading_key = [&] {
        return in_header || top_level_key || (!open.empty() && open.back().in_key);
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            line_start = i + 1;
            if (open.empty()) {
                statement_start = true;
                top_level_key = in_header = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r')
            continue;
        if (c == '#') {
            const std::size_t end = text.find('\n', i);
            i = (end == std::string_view::npos ? text.size() : end) - 1;
            continue;
        }
        if (statement_start && open.empty()) {
            statement_start = false;
            key_segments = 1;
            if (c == '[') {
                in_header = true;
                header_brackets = i + 1 < text.size() && text[i + 1] == '[' ? 2 : 1;
                i += header_brackets - 1;
                continue;
            }
            top_level_key = true;
        }
        if (c == '"' || c == '\'') {
            // Strings, in keys or values, are skipped whole so that nothing inside them counts. A basic
            // string (double quotes) has backslash escapes; a one-line string ends at the line's end.
            const std::string triple(3, c);
            const bool multi_line = text.substr(i, 3) == triple;
            std::size_t j = i + (multi_line ? 3 : 1);
            while (j < text.size()) {
                if (multi_line ? text.substr(j, 3) == triple : text[j] == c) {
                    j += multi_line ? 3 : 1;
                    // Up to two more quotes right before the closing ones belong to the content.
                    for (int extra = 0; multi_line && extra < 2 && j < text.size() && text[j] == c; ++extra)
                        ++j;
                    break;
                }
                if (text[j] == '\n') {
                    if (!multi_line)
                        break;
                    ++line;
                    line_start = j + 1;
                } else if (text[j] == '\\' && c == '"' && j + 1 < text.size() && text[j + 1] != '\n') {
                    ++j;
                }
                ++j;
            }
            i = j - 1;
            continue;
        }
        if (reading_key()) {
            if (c == '.') {
                ++key_segments;
                if ((in_header ? key_segments : value_depth()) > max_nesting)
                    return position(i);
            } else if (in_header && c == ']') {
                table_depth = key_segments + (header_brackets == 2 ? 1 : 0);
                if (table_depth > max_nesting)
                    return position(i);
                in_header = false;
                i += header_brackets - 1;
            } else if (c == '=' && !in_header) {
                if (value_depth() > max_nesting)
                    return position(i);
                top_level_key = false;
                if (!open.empty())
                    open.back().in_key = false;
            }
            continue;
        }
        if (c == '[' || c == '{') {
            const std::size_t depth = value_depth();
            if (depth + 1 > max_nesting)
                return position(i);
            open.push_back({c == '{', depth, c == '{'});
            key_segments = 1;
        } else if ((c == ']' || c == '}') && !open.empty()) {
            open.pop_back();
        } else if (c == ',' && !open.empty() && open.back().inline_table) {
            open.back().in_key = true;
            key_segments = 1;
        }
    }
    return std::nullopt;
}

} // namespace

support::Result<ProjectConfig> ProjectConfig::parse(std::string_view text) {
    if (const auto at = too_deep_at(text))
        return std::unexpected(
            located_error(text, *at, fmt::format("nesting deeper than {} levels", max_nesting)));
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
