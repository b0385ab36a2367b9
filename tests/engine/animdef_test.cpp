/*
 * Feeds JSON documents to AnimationDef::from_json and checks either the exact error text or the
 * contents of the parsed result. scene() builds one scene object and doc() wraps a comma-joined
 * run of them, so a test spells out little more than what differs. The fault tables go through
 * run() and message_of(), which turn a successful parse into the text "ok". Later tests look
 * inside the result at start frames, scene fields, parent links and info values. The last two
 * build graphs so deep or so heavily shared that a cycle check recursing per level, or walking
 * shared nodes again, would not get through them.
 */
#include "engine/animdef.hpp"

#include <gtest/gtest.h>

#include "support/json_writer.hpp"

namespace {
using namespace engine::animdef;
using engine::basictypes::NodeId;

// A scene with the required keys and `extra` members (each with a leading comma).
std::string scene(std::string extra = "", std::int64_t frames = 10) {
    // The columns in the expected messages depend on this exact text. doc() puts 26 characters
    // before the first scene, the default scene is 78 long and the closing adds 2, so
    // `doc(scene()) + " x"` has its fault at column 108. Changing a literal here or in doc()
    // shifts them. `extra` follows the frames value, so a key already present here becomes a
    // duplicate, and `frames` is signed so that -1 can be written.
    return R"({"name": "s", "width": 100, "height": 50, "background": "white", "frames": )" +
           std::to_string(frames) + extra + "}";
}

std::string doc(std::string scenes) {
    // `scenes` is inserted as it stands: the caller supplies the separators, an empty string gives
    // an empty list, and a value such as `5` reaches the scene reader in place of an object.
    return R"({"version": 1, "scenes": [)" + scenes + "]}";
}

const std::string center = R"("layout": {"kind": "center"})";

std::string message_of(std::string_view text) {
    auto def = AnimationDef::from_json(text);
    return def ? "ok" : def.error().message();
}

struct Case {
    std::string document;
    std::string expected; // "ok" or the whole message
};

void run(const std::vector<Case>& cases) {
    for (auto& c : cases) {
        // The rows share one EXPECT line, so the trace tells which document failed. It is cut at
        // 300 characters to keep long documents from flooding the output.
        SCOPED_TRACE(c.document.substr(0, 300));
        EXPECT_EQ(message_of(c.document), c.expected);
    }
}

// The root may be an object or a list holding version and scenes in that order. In the object form
// version can be left out and unknown keys are skipped, both here and inside a scene. A repeated
// key is reported at the end of its second name, before its value is read: column 23 in the row
// with two `scenes`. Whitespace may follow the document, but anything else counts as trailing
// characters.
TEST(AnimationDef, DocumentFaults) {
    run({
        {doc(scene()), "ok"},
        {doc(""), "animation must contain at least one scene"},
        {"{}", "missing field `scenes` at line 1 column 2"},
        {"[0, [" + scene() + "]]", "ok"},
        {"[0]", "invalid length 1, expected struct RawDocument with 2 elements at line 1 column 3"},
        {"[0, [], 1]", "trailing characters at line 1 column 9"},
        {"5", "invalid type: integer `5`, expected struct RawDocument at line 1 column 1"},
        {R"({"version": -1, "scenes": []})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {R"({"version": 1.5, "scenes": []})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
        {R"({"meta": {"any": [1, null]}, "scenes": [)" + scene(R"(, "extra": [{}])") + "]}", "ok"},
        {R"({"scenes": [], "scenes": []})", "duplicate field `scenes` at line 1 column 23"},
        {doc(scene()) + " \n\t\r ", "ok"},
        {doc(scene()) + " x", "trailing characters at line 1 column 108"},
        {doc(scene()) + "\n{}", "trailing characters at line 2 column 1"},
        {"{\"scenes\": [\"\xff\"]}", "invalid unicode code point at line 1 column 15"},
    });
}

// A missing field is reported at the closing brace, and the first one missing in field order is
// named: with both name and frames absent, the message is about name. The list form has 13
// positions. Lists of 4 and of 5 elements both report length 7, because the camera values at
// positions 4 to 6 may be absent and frames, at position 7, is the first required value not found.
TEST(AnimationDef, SceneFaults) {
    // Null stands for an absent value in the camera fields alone among those tried here; cues,
    // flow, notes' siblings nodes and children, and width refuse it. The gap row puts `kind` after
    // the faulty field, so the layout has to be buffered before its variant is known.
    run({
        {doc(R"({"width": 1, "height": 1, "background": "", "frames": 1})"),
         "missing field `name` at line 1 column 82"},
        {doc(R"({"name": "s", "width": 1, "height": 1, "background": ""})"),
         "missing field `frames` at line 1 column 82"},
        {doc(R"({"width": 1, "height": 1, "background": ""})"), "missing field `name` at line 1 column 69"},
        {doc(R"(["s", 1, 1, ""])"),
         "invalid length 7, expected struct RawScene with 13 elements at line 1 column 41"},
        {doc(R"(["s", 1, 1, "", null])"),
         "invalid length 7, expected struct RawScene with 13 elements at line 1 column 47"},
        {doc(R"(["s", 1, 1, "", null, null, 2, 10, [1, 2], true, [[0, 1, "hi"]], [0], [{"kind": "rect"}]])"),
         "ok"},
        {doc(R"(["s", 1, 1, "", null, null, 2, 10, [], false, [], [], [], 0])"),
         "trailing characters at line 1 column 85"},
        {doc("5"), "invalid type: integer `5`, expected struct RawScene at line 1 column 27"},
        {doc(scene(R"(, "camera_zoom": null, "camera_x": null, "camera_y": null)")), "ok"},
        {doc(scene(R"(, "cues": null)")), "invalid type: null, expected a sequence at line 1 column 117"},
        {doc(scene(R"(, "flow": null)")), "invalid type: null, expected a boolean at line 1 column 117"},
        {doc(scene(R"(, "nodes": null)")), "invalid type: null, expected a sequence at line 1 column 118"},
        {doc(scene(R"(, "children": null)")), "invalid type: null, expected a sequence at line 1 column 121"},
        {doc(scene(R"(, "notes": [[1, 0]])")),
         "invalid length 2, expected a tuple of size 3 at line 1 column 121"},
        {doc(scene(R"(, "notes": [[1, 0, "a", 1]])")), "trailing characters at line 1 column 128"},
        {doc(scene(R"(, "cues": [-1])")), "invalid value: integer `-1`, expected u32 at line 1 column 116"},
        {doc(scene(R"(, "background": 1)")), "duplicate field `background` at line 1 column 117"},
        {doc(scene("", -1)), "invalid value: integer `-1`, expected u32 at line 1 column 103"},
        {doc(R"({"name": "s", "width": null, "height": 1, "background": "", "frames": 1})"),
         R"(invalid type: null, expected a constant, an ["op", ...] expression, or a {"k": [...]} keyframes )"
         "object at line 1 column 53"},
        {doc(R"({"name": "s", "width": 1, "height": 1, "background": "nope", "frames": 1})"),
         "invalid color 'nope' at line 1 column 85"},
        // Layout fields are read from buffered members: their errors point at the end of the layout.
        {doc(scene(R"(, "nodes": [{"layout": {"gap": "x", "kind": "row", "align": 0, "reserve": true}}])")),
         R"(invalid type: string "x", expected f64 at line 1 column 182)"},
        {doc(scene(R"(, "nodes": [{"layout": ["grid", 2, 0, 0]}])")),
         "invalid length 3, expected struct variant Layout::Grid with 4 elements at line 1 column 143"},
    });
}

// Faults come out in a fixed order: parsing of the whole text, trailing characters included, then
// node checks in a scene, then that scene's cycle check, then the next scene. A reported cycle
// path starts at the scene's child and follows the lists in order without repeating the node that
// closes it. With children [1, 0] and links 1 to 2, 2 to 4 and 4 to 1, it reads 1, 2, 4.
TEST(AnimationDef, CheckOrder) {
    // A group needs a layout, so this parses but fails validation, which lets the rows show which
    // of two faults is reported. A node without `kind` is a group too, hence the same message for
    // `{}`.
    const std::string bad_group = R"(, "nodes": [{"kind": "group"}])";
    // Unknown ids are reported even in the list of a node that the scene doesn't reach, unlike
    // cycles. The id -1 reads as 4294967295 and is refused as a child. The frame rows meet the
    // limit exactly: 0 + 2147483647 + 2147483648 is 4294967295 and passes, while one more frame
    // fails.
    run({
        // Every parse fault, anywhere, before any validation fault.
        {doc(scene(bad_group) + ", " + scene(R"(, "nodes": [{"x": "1"}])")),
         R"(invalid type: string "1", expected f64 at line 1 column 234)"},
        {doc(scene(bad_group) + ", " + scene()) + "]", "trailing characters at line 1 column 217"},
        {doc(scene(bad_group, 0)), "scene 0: group node 0 missing `layout`"},
        {doc(scene() + ", " + scene(R"(, "nodes": [{}])")), "scene 1: group node 0 missing `layout`"},
        {doc(scene() + ", " +
             scene(
                 R"(, "nodes": [{"kind": "rect"}, {"kind": "rect"}, {"kind": "layer"}, {"kind": "group"}])")),
         "scene 1: layer node 2 missing `layer_name`"},
        // Node faults come before the cycle check, scenes in order.
        {doc(scene(R"(, "children": [0], "nodes": [{"kind": "path", "children": [0]}, {"kind": "group"}])")),
         "scene 0: group node 1 missing `layout`"},
        {doc(scene(R"(, "children": [0], "nodes": [{"kind": "path", "children": [0]}])") + ", " +
             scene(R"(, "nodes": [{}])")),
         "scene 0: cycle detected; path: [NodeId(0)]"},
        {doc(scene(R"(, "children": [0], "nodes": [{"kind": "path", "children": [1]}, {"kind": "path",
              "children": [0]}])")),
         "scene 0: cycle detected; path: [NodeId(0), NodeId(1)]"},
        {doc(scene(R"(, "children": [1, 0], "nodes": [{"kind": "path", "children": [2]}, {"kind": "text",
              "children": [2, 3]}, {"kind": "image", "children": [4]}, {"kind": "layer", "layer_name": "a",
              "children": [4]}, {"kind": "tline", "children": [1]}])")),
         "scene 0: cycle detected; path: [NodeId(1), NodeId(2), NodeId(4)]"},
        // Unreached cycles are not looked at; lists of childless kinds give no links.
        {doc(scene(R"(, "children": [2], "nodes": [{"kind": "path", "children": [1]}, {"kind": "path",
              "children": [0]}, {"kind": "rect", "children": [2]}])")),
         "ok"},
        // A listed id that names no node.
        {doc(scene(R"(, "children": [3])")),
         "scene 0: node NodeId(3) not found (listed in the scene's children)"},
        {doc(scene(R"(, "children": [0], "nodes": [{"kind": "path", "children": [-1]}])")),
         "scene 0: node NodeId(4294967295) not found (listed in the children of NodeId(0))"},
        {doc(scene(R"(, "nodes": [{"kind": "path", "children": [0, 7]}])")),
         "scene 0: node NodeId(7) not found (listed in the children of NodeId(0))"},
        // Start frames are 32-bit.
        {doc(scene("", 0) + ", " + scene("", 2147483647) + ", " + scene("", 2147483648)), "ok"},
        {doc(scene("", 4294967295) + ", " + scene("", 1)),
         "animation has more than 4294967295 frames in total"},
    });
}

TEST(AnimationDef, NestingLimit) {
    // The root and the keyframe track's object and arrays take 6 levels; the value nests the rest.
    auto nested = [](int levels) {
        std::string value = "1";
        // Each pass adds one list level: two passes give `["+", 0, ["+", 0, 1]]`.
        for (int i = 0; i < levels; ++i)
            value = R"(["+", 0, )" + value + "]";
        return doc(scene(R"(, "camera_x": )" + value));
    };
    // The root object, the scenes list and the scene object use 3 levels before the value starts.
    // 124 nested lists therefore reach level 127, which parses, and 125 reach level 128, which is
    // refused.
    EXPECT_EQ(message_of(nested(127 - 3)), "ok");
    // The compared 24 characters are the words of the message; whatever follows them is left
    // unchecked.
    EXPECT_EQ(message_of(nested(128 - 3)).substr(0, 24), "recursion limit exceeded");
}

// A scene starts at the sum of the frames before it, so 10, 20, 5 gives 0, 10, 30. An empty scene
// shares its start with the scene after it: 0, 4, 0, 1 gives 0, 0, 4, 4.
TEST(AnimationDef, SceneStarts) {
    struct StartCase {
        std::vector<std::int64_t> frames;
        std::vector<std::uint32_t> starts;
    };
    const StartCase cases[] = {{{10, 20, 5}, {0, 10, 30}}, {{7}, {0}}, {{0, 4, 0, 1}, {0, 0, 4, 4}}};
    for (auto& c : cases) {
        std::string scenes;
        for (auto f : c.frames)
            scenes += (scenes.empty() ? "" : ", ") + scene("", f);
        auto def = AnimationDef::from_json(doc(scenes));
        // ASSERT, because the lines below dereference `def`, which holds no value after a failed
        // parse.
        ASSERT_TRUE(def) << def.error().message();
        EXPECT_EQ(def->scene_starts, c.starts);
        ASSERT_EQ(def->scenes.size(), c.frames.size());
    }
}

TEST(AnimationDef, SceneFields) {
    // The keys are out of field order on purpose of the check: members are matched by name, so
    // `frames` may come first.
    auto def = AnimationDef::from_json(doc(R"({"frames": 30, "name": "intro", "width": ["+", 1, 2],
        "height": 9, "background": "red", "camera_zoom": 2, "camera_x": null, "cues": [20, 5, 5],
        "flow": true, "notes": [[3, 1, "hello"], [0, 0, ""]], "children": [1, 0, 1],
        "nodes": [{"kind": "rect"}, {"kind": "ellipse"}]})"));
    ASSERT_TRUE(def) << def.error().message();
    const auto& s = def->scenes[0];
    EXPECT_EQ(s.name, "intro");
    // The expression is kept as a call with its two operands and isn't folded to the constant 3.
    EXPECT_EQ(engine::values::debug_text(s.width),
              "Call(Add(FloatParamsPair { a: Const(1.0), b: Const(2.0) }))");
    EXPECT_EQ(engine::values::debug_text(s.background),
              "Const(Color(Color(Color { r: 1.0, g: 0.0, b: 0.0, a: 1.0 })))");
    // camera_x is given as null and camera_y is left out; both end up empty.
    EXPECT_FALSE(s.camera_x);
    EXPECT_FALSE(s.camera_y);
    ASSERT_TRUE(s.camera_zoom);
    EXPECT_EQ(s.frames, 30u);
    // Cues keep their written order and their repeats. The scene's children below do the same.
    EXPECT_EQ(s.cues, (std::vector<std::uint32_t>{20, 5, 5}));
    EXPECT_TRUE(s.flow);
    ASSERT_EQ(s.notes.size(), 2u);
    EXPECT_EQ(s.notes[0].frame, 3u);
    EXPECT_EQ(s.notes[0].cue, 1u);
    EXPECT_EQ(s.notes[0].text, "hello");
    EXPECT_EQ(s.children, (std::vector<NodeId>{{1}, {0}, {1}}));
    ASSERT_EQ(s.nodes.size(), 2u);
    // Nodes take their ids from their position in the list, so the ellipse, second in the list, is
    // node 1.
    EXPECT_EQ(s.nodes.at({1}).id, NodeId{1});
    EXPECT_TRUE(s.nodes.at({1}).kind.holds<engine::nodes::NodeKind::Ellipse>());
}

// Parents come from the nodes' own child lists. Being listed by the scene leaves the parent empty,
// as for node 0 in the first case.
TEST(AnimationDef, ParentLinks) {
    struct ParentCase {
        std::string scene_members;
        std::vector<std::optional<std::uint32_t>> parents; // by node id
    };
    const ParentCase cases[] = {
        {R"("children": [0], "nodes": [{"layout": {"kind": "center"}, "children": [1, 2]}, {"kind": "rect"},
            {"kind": "rect"}])",
         {std::nullopt, 0, 0}},
        // The last list that names a node wins.
        {R"("children": [0, 1], "nodes": [{"kind": "path", "children": [2]}, {"kind": "path", "children": [2]},
            {"kind": "move"}])",
         {std::nullopt, std::nullopt, 1}},
        // A rect's children give no links; unreached nodes still link.
        {R"("children": [0], "nodes": [{"kind": "rect", "children": [1]}, {"kind": "rect"},
            {"kind": "tline", "children": [1, 1]}])",
         {std::nullopt, 2, std::nullopt}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.scene_members);
        auto def = AnimationDef::from_json(doc(scene(", " + c.scene_members)));
        ASSERT_TRUE(def) << def.error().message();
        const auto& nodes = def->scenes[0].nodes;
        // The sizes must match before the loop, which uses the same index for the nodes and the
        // expected parents.
        ASSERT_EQ(nodes.size(), c.parents.size());
        for (std::uint32_t id = 0; id < c.parents.size(); ++id) {
            const auto& parent = nodes.at({id}).parent;
            EXPECT_EQ(parent ? std::optional(parent->value) : std::nullopt, c.parents[id]) << id;
        }
    }
}

// Six nodes give four values: a null info and an absent one add no entry, so positions in `info`
// are not node ids. An object gets its node's id under "id", replacing one already there: "x"
// becomes 0 for node 0, and node 3 gains 3. Lists and strings stay as written, including an "id"
// in an object nested in a list.
TEST(AnimationDef, InfoValues) {
    auto def = AnimationDef::from_json(doc(scene(R"(, "nodes": [
        {"kind": "rect", "info": {"id": "x", "z": 1, "b": [true]}},
        {"kind": "rect", "info": null},
        {"kind": "rect"},
        {"kind": "rect", "info": {"a": 1}},
        {"kind": "rect", "info": [1, {"id": 5}]},
        {"kind": "rect", "info": "text"}])")));
    ASSERT_TRUE(def) << def.error().message();
    std::vector<std::string> written;
    for (const auto& value : def->scenes[0].info) {
        std::string out;
        support::json::Writer(out).value(value);
        written.push_back(out);
    }
    EXPECT_EQ(written, (std::vector<std::string>{R"({"b":[true],"id":0,"z":1})", R"({"a":1,"id":3})",
                                                 R"([1,{"id":5}])", R"("text")"}));
}

// A chain of 200,000 path nodes, each listing the next: the cycle check must not recurse per level.
TEST(AnimationDef, DeepChain) {
    // Being constexpr lets `count` be used in braces as an unsigned value; a plain int there would
    // be a narrowing error.
    constexpr int count = 200000;
    auto chain = [&](std::string last) {
        std::string nodes;
        // One entry takes at most 36 characters with a six-digit id, so 40 per node avoids
        // regrowing the string.
        nodes.reserve(count * 40);
        // The loop writes count - 1 links, and `last` supplies the final node without a trailing
        // comma. Its id is therefore 199999, the one the looped variant lists.
        for (int i = 0; i + 1 < count; ++i)
            nodes += R"({"kind":"path","children":[)" + std::to_string(i + 1) + "]},";
        return doc(scene(R"(, "children": [0], "nodes": [)" + nodes + last + "]"));
    };
    {
        // The inner block releases this large result before the second chain is parsed.
        auto def = AnimationDef::from_json(chain(R"({"kind":"close"})"));
        ASSERT_TRUE(def) << def.error().message();
        const auto& nodes = def->scenes[0].nodes;
        EXPECT_EQ(nodes.size(), std::size_t{count});
        EXPECT_EQ(nodes.at({count - 1}).parent->value, std::uint32_t{count - 2});
    }

    // The last node lists itself: the path holds the whole chain.
    auto looped = AnimationDef::from_json(chain(R"({"kind":"path","children":[199999]})"));
    ASSERT_FALSE(looped);
    const std::string& message = looped.error().message();
    // The message holds 200,000 ids, so its two ends are compared instead of the whole text.
    EXPECT_TRUE(message.starts_with("scene 0: cycle detected; path: [NodeId(0), NodeId(1), NodeId(2), "));
    EXPECT_TRUE(message.ends_with(", NodeId(199998), NodeId(199999)]"));
}

// Each node lists the next one twice: 2^64 paths, each node walked once.
TEST(AnimationDef, SharedSubtrees) {
    constexpr int count = 64;
    auto ladder = [&](std::string last) {
        std::string nodes;
        // The scene lists node 0 twice and 63 nodes list their successor twice, which doubles the
        // number of paths 64 times. These nodes have no `kind`, so they are groups and need the
        // layout.
        for (int i = 0; i + 1 < count; ++i) {
            auto next = std::to_string(i + 1);
            nodes += R"({"layout":{"kind":"center"},"children":[)" + next + "," + next + "]},";
        }
        return doc(scene(R"(, "children": [0, 0], "nodes": [)" + nodes + last + "]"));
    };
    auto def = AnimationDef::from_json(ladder(R"({"kind":"rect"})"));
    ASSERT_TRUE(def) << def.error().message();
    // Naming a child twice in one list is no fault and gives it the same parent as naming it once.
    EXPECT_EQ(def->scenes[0].nodes.at({count - 1}).parent->value, std::uint32_t{count - 2});

    // The last node points back to node 0, so the loop is found only at the bottom of the ladder,
    // and the path ends with the last node.
    auto looped = AnimationDef::from_json(ladder(R"({"kind":"path","children":[0]})"));
    ASSERT_FALSE(looped);
    EXPECT_TRUE(looped.error().message().ends_with(", NodeId(62), NodeId(63)]"));
}

} // namespace
