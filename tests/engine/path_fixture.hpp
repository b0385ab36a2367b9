/*
 * Turns a table of JSON node strings into one parsed animation and evaluates number expressions
 * against its single scene, giving back text that a test compares with an expected string. The
 * table is joined into a whole document and parsed when an expression is first evaluated, and
 * later calls share that definition. Ids are positions in the table, so an entry inserted in the
 * middle shifts the ids written in `children` lists, in map expressions and in the tests; new
 * nodes belong at the end. An expression that fails to parse or evaluate yields a message as text,
 * while a table that fails to parse ends the process.
 */
#pragma once
// The path and mapping nodes that the tests of path measurement and point mapping evaluate number
// operations against.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "engine/eval_expr.hpp"
#include "support/json_reader.hpp"

namespace path_fixture {

// Path and mapping nodes, by id (ids are positions); every coordinate explicit.
inline const char* const measured_nodes[] = {
    R"({"kind": "path", "children": [1, 2]})",           // 0
    R"({"kind": "move", "x": 0, "y": 0})",               // 1
    R"({"kind": "line", "x": 3, "y": 4, "end": 1})",     // 2: ended, still counts
    R"({"kind": "path", "children": [4, 5, 6]})",        // 3
    R"({"kind": "move", "x": 0, "y": 0})",               // 4
    R"({"kind": "line", "x": 10, "y": 0})",              // 5
    R"({"kind": "line", "x": 10, "y": 10})",             // 6
    R"({"kind": "path", "children": [8, 9]})",           // 7: no move
    R"({"kind": "line", "x": 10, "y": 0})",              // 8
    R"({"kind": "close"})",                              // 9
    R"({"kind": "path", "children": [11, 12, 13, 14]})", // 10: two closes
    R"({"kind": "move", "x": 0, "y": 0})",               // 11
    R"({"kind": "line", "x": 10, "y": 0})",              // 12
    R"({"kind": "close"})",                              // 13
    R"({"kind": "close"})",                              // 14
    R"({"kind": "path", "children": [16, 17]})",         // 15: close after move
    R"({"kind": "move", "x": 5, "y": 5})",               // 16
    R"({"kind": "close"})",                              // 17
    R"({"kind": "path", "children": [19, 20]})",         // 18: straight cubic
    R"({"kind": "move", "x": 0, "y": 0})",               // 19
    R"({"kind": "cubic", "x": 100, "y": 0, "c1_x": 0, "c1_y": 0, "c2_x": 0, "c2_y": 0})", // 20
    R"({"kind": "path", "children": [22, 23]})",                                          // 21: arch
    R"({"kind": "move", "x": 0, "y": 0})",                                                // 22
    R"({"kind": "cubic", "x": 100, "y": 0, "c1_y": 100, "c2_y": 100})",     // 23: c2 relative to end
    R"({"kind": "path", "children": [25, 26]})",                            // 24: rect among commands
    R"({"kind": "move", "x": 0, "y": 0})",                                  // 25
    R"({"kind": "rect"})",                                                  // 26
    R"({"kind": "rect"})",                                                  // 27
    R"({"kind": "path", "children": [51]})",                                // 28: a command that fails
    R"({"kind": "path"})",                                                  // 29: empty
    R"({"kind": "path", "children": [31]})",                                // 30: t from a track
    R"({"kind": "line", "x": {"k": [[0, 0], [10, 8, "linear"]]}, "y": 6})", // 31
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 100, "y": 50, "w": 10, "h": 10, "children": [33]})", // 32
    R"({"kind": "rect", "x": 1, "y": 2})",                             // 33
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 10, "y": 10, "w": 100, "h": 100,
        "scale_x": 2, "scale_y": 2, "pivot_x": 0, "pivot_y": 0})",     // 34
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 0, "y": 0, "w": 20, "h": 20, "rotation": 90,
        "pivot_x": 0, "pivot_y": 0})",                                 // 35
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 10, "y": 0, "w": 1, "h": 1, "pivot_x": 0,
        "pivot_y": 0})",                                               // 36
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 0, "y": 20, "w": 1, "h": 1, "scale_x": 2,
        "scale_y": 2, "pivot_x": 0, "pivot_y": 0})",                   // 37
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 1000, "y": 1000, "w": 1, "h": 1, "rotation": 30,
        "children": [39, 40]})",                                       // 38
    R"({"kind": "rect", "x": 1, "y": 1})",                             // 39
    R"({"kind": "rect", "x": 5, "y": 5})",                             // 40
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 100, "y": 0, "w": 1, "h": 1, "scale_x": 2,
        "scale_y": 2, "pivot_x": 0, "pivot_y": 0, "children": [42]})", // 41
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 10, "y": 0, "w": 1, "h": 1, "pivot_x": 0,
        "pivot_y": 0, "children": [43]})",                             // 42
    R"({"kind": "rect", "x": 10, "y": 0, "w": 10, "h": 10})",          // 43
    R"({"kind": "image", "x": 5, "y": 5, "w": 10, "h": 10, "pivot_x": 0, "pivot_y": 0, "children": [45]})", // 44
    R"({"kind": "layer", "layer_name": "a", "x": 1, "y": 1, "w": 2, "h": 2, "pivot_x": 0, "pivot_y": 0})", // 45
    R"({"kind": "group", "layout": {"kind": "center"}, "x": 0, "y": 0, "w": 1, "h": 1, "scale_x": 0,
        "pivot_x": 0, "pivot_y": 0})",                                      // 46
    R"({"kind": "group", "layout": {"kind": "center"}, "children": [48]})", // 47: parent loop,
    R"({"kind": "group", "layout": {"kind": "center"}, "children": [47]})", // 48: out of the tree
    R"({"kind": "group", "layout": {"kind": "center"}, "x": ["map_x", 50, -1, 0, 0], "y": 0, "w": 10,
        "h": 10, "pivot_x": 0, "pivot_y": 0, "children": [50]})",           // 49: x maps through itself
    R"({"kind": "rect"})",                                                  // 50
    R"({"kind": "line", "x": 1, "y": ["auto_h", 99]})",                     // 51
};

// The static local is initialised once, on the first call, and lives until the program ends, so
// the returned reference and references into its scenes stay valid for callers. It is const
// because tests share it.
inline const engine::animdef::AnimationDef& measured_animation() {
    static const engine::animdef::AnimationDef def = [] {
        std::string nodes;
        // The separator depends on `nodes` being empty, which holds just for the first entry, so
        // the result is `{...},{...}` with no leading comma. The order of the table becomes the
        // order of the JSON list and thereby the ids.
        for (const char* node : measured_nodes)
            nodes += std::string(nodes.empty() ? "" : ",") + node;
        // The scene has 100 frames, so the default frame 5 of `evaluate` lies inside it. The
        // closing `]}]}` ends the node list, the scene, the scene list and the document, in that
        // order.
        std::string text = R"({"scenes": [{"name": "s", "width": 200, "height": 100, "background": "",
                               "frames": 100, "nodes": [)" +
                           nodes + "]}]}";
        // This `def` is the parse result and hides the static of the same name. Parsing has to
        // accept the child id 99 that does not exist and the loop between nodes 47 and 48; a test
        // of node 28 expects the missing child to be reported by evaluation.
        auto def = engine::animdef::AnimationDef::from_json(text);
        // ADD_FAILURE records the message but does not leave the function. There is no definition
        // to return at this point, so the process has to stop.
        if (!def) {
            ADD_FAILURE() << def.error().message();
            std::abort();
        }
        // Moves the definition out of the local result; the lambda's return type is deduced from
        // this line as the plain definition, without the error wrapper.
        return std::move(*def);
    }();
    return def;
}

// The value of a number expression at `frame`, as the shortest text ("error: ..." for a failure).
inline std::string evaluate(std::string_view text, std::uint32_t frame = 5) {
    support::json::Reader reader(text);
    auto expr = engine::values::read_expr<double>(reader);
    // The prefix differs from the "error: " of a failed evaluation, so a mistyped expression in a
    // test cannot match an expected evaluation error.
    if (!expr)
        return "parse error: " + expr.error().message();
    // A new context for each call ties the expression to one frame. Path 30, for example, ends at
    // (8, 6) at frame 10 and has length 10 there, but is shorter at frame 5.
    engine::eval::EvalCtx ctx(measured_animation().scenes[0], frame);
    auto value = engine::values::eval(*expr, ctx);
    if (!value)
        return "error: " + value.error().message();
    // With "{}" fmt writes the shortest digits that read back as the same double and adds no ".0":
    // 5.0 gives "5", and negative zero gives "-0", which the tests for empty paths rely on.
    return fmt::format("{}", *value);
}

} // namespace path_fixture
