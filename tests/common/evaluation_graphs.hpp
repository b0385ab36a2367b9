#pragma once
// Small documents whose evaluation asks for the same values over and over, or expands a few bytes into
// many scene nodes, generated at any size: the node definitions of one scene, each node's id its index.

#include <string>
#include <vector>

#include <fmt/format.h>

namespace evaluation_graphs {

struct Graph {
    std::vector<std::string> nodes;
    std::size_t roots = 1; // the scene's children: the first `roots` nodes

    std::string joined_nodes() const {
        std::string out;
        for (const std::string& node : nodes)
            out += (out.empty() ? "" : ", ") + node;
        return out;
    }
    std::string root_ids() const {
        std::string out;
        for (std::size_t i = 0; i < roots; ++i)
            out += fmt::format("{}{}", i ? ", " : "", i);
        return out;
    }
};

// `count` groups nested in each other around a rect; each group past the first stands at its parent's point
// (1, 1) mapped into the scene, so group k stands at (2^(k-1), 2^(k-1)) in its parent.
inline Graph mapped_chain(int count) {
    Graph g;
    g.nodes.push_back(R"({"kind": "group", "layout": {"kind": "center"}, "x": 0, "y": 0, "children": [1]})");
    for (int k = 1; k < count; ++k)
        g.nodes.push_back(fmt::format(R"({{"kind": "group", "layout": {{"kind": "center"}}, "children": [{}],
                                          "x": ["map_x", {}, -1, 1, 1], "y": ["map_y", {}, -1, 1, 1]}})",
                                      k + 1, k - 1, k - 1));
    g.nodes.push_back(R"({"kind": "rect", "x": 0, "y": 0, "w": 5, "h": 5})");
    return g;
}

// `count` paths, all in the scene, each a move to (0, 0) and lines to (L, 0), (L, 1), (L, 2), where L is 1
// plus the lengths of the paths before it (`before_only`) or of all the others.
inline Graph measured_paths(int count, bool before_only) {
    Graph g;
    g.roots = static_cast<std::size_t>(count);
    std::vector<std::string> commands;
    for (int i = 0; i < count; ++i) {
        std::string length = "1";
        for (int j = 0; j < count; ++j)
            if (before_only ? j < i : j != i)
                length = fmt::format(R"(["+", {}, ["path_len", {}]])", length, j);
        const int first = count + 4 * i;
        g.nodes.push_back(
            fmt::format(R"({{"kind": "path", "stroke": "#ffffff", "children": [{}, {}, {}, {}]}})", first,
                        first + 1, first + 2, first + 3));
        commands.push_back(R"({"kind": "move", "x": 0, "y": 0})");
        for (int c = 0; c < 3; ++c)
            commands.push_back(fmt::format(R"({{"kind": "line", "x": {}, "y": {}}})", length, c));
    }
    g.nodes.insert(g.nodes.end(), commands.begin(), commands.end());
    return g;
}

// `count` groups in a cycle, only the first in the scene: group i holds rect count + i, whose width is 1 plus
// twice the automatic width of group i + 1 (the last group's rect reads the first group).
inline Graph width_cycle(int count) {
    Graph g;
    for (int i = 0; i < count; ++i)
        g.nodes.push_back(fmt::format(
            R"({{"kind": "group", "layout": {{"kind": "center"}}, "children": [{}]}})", count + i));
    for (int i = 0; i < count; ++i) {
        const int next = (i + 1) % count;
        g.nodes.push_back(fmt::format(
            R"({{"kind": "rect", "h": 1, "fill": "#ff0000", "w": ["+", 1, ["+", ["auto_w", {}], ["auto_w", {}]]]}})",
            next, next));
    }
    return g;
}

// A text whose lines list the next line `fan` times, `levels` deep, around one span: fan^levels spans.
// `members` are further members of the text node (such as its box).
inline Graph fanned_lines(int levels, int fan, const std::string& members = "") {
    Graph g;
    g.nodes.push_back(fmt::format(R"({{"kind": "text", "children": [1]{}}})", members));
    for (int k = 1; k <= levels; ++k) {
        std::string children;
        for (int i = 0; i < fan; ++i)
            children += fmt::format("{}{}", i ? ", " : "", k + 1);
        g.nodes.push_back(fmt::format(R"({{"kind": "tline", "children": [{}]}})", children));
    }
    g.nodes.push_back(R"({"kind": "tspan", "text": "x"})");
    return g;
}

} // namespace evaluation_graphs
