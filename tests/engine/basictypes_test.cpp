/*
 * Checks how node and frame ids are read from JSON and how they print. read_one() runs one reader
 * function over a text and returns either the formatted id or the error message, so a table row
 * needs a single expected string. A further test replays buffered content through the same node id
 * reader to check values and error positions there.
 */
#include "engine/basictypes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace json = support::json;
using engine::basictypes::FrameId;
using engine::basictypes::NodeId;

namespace {

// The id read, or the error message.
template <class Read> std::string read_one(std::string_view text, Read&& read) {
    // One value is read and what follows it isn't checked. Formatting the result puts the type
    // name in the text, so a row checks the kind of id as well as its number.
    json::Reader reader(text);
    auto result = read(reader);
    if (!result)
        return result.error().message();
    return fmt::format("{}", *result);
}

} // namespace

// Numbers are first read as i64 and then checked against the id range. -1 and 4294967295 give the
// same id; -2 and 4294967296 fit i64 but fail the range check. 9223372036854775808 is an integer
// too large for i64, and 18446744073709551616 exceeds even 64 unsigned bits, so it is reported as
// floating point. Columns count the characters consumed: in ` [3]` the bracket is only looked at,
// which leaves column 1.
TEST(BasicTypes, NodeIdReader) {
    struct Case {
        std::string_view text;
        std::string result;
    };
    const Case cases[] = {
        {"0", "NodeId(0)"},
        {"7", "NodeId(7)"},
        {"-1", "NodeId(4294967295)"},
        {"4294967295", "NodeId(4294967295)"},
        {"-2", "invalid node id -2: expected a non-negative index or -1 (scene/root) at line 1 column 2"},
        {"4294967296",
         "invalid node id 4294967296: expected a non-negative index or -1 (scene/root) at line 1 column 10"},
        {"-9223372036854775808", "invalid node id -9223372036854775808: expected a non-negative index or -1 "
                                 "(scene/root) at line 1 column 20"},
        {"9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 20"},
        {"1.0", "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
        {"\"3\"", "invalid type: string \"3\", expected i64 at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected i64 at line 1 column 4"},
        {"null", "invalid type: null, expected i64 at line 1 column 4"},
        {" [3]", "invalid type: sequence, expected i64 at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_one(c.text, engine::basictypes::read_node_id), c.result);
    }
    json::Reader root("-1");
    EXPECT_TRUE(engine::basictypes::read_node_id(root)->is_scene_root());
}

// Frame ids are plain u32 values: -1 has no special meaning here and is refused, while 4294967295
// is an ordinary frame.
TEST(BasicTypes, FrameIdReader) {
    struct Case {
        std::string_view text;
        std::string result;
    };
    const Case cases[] = {
        {"0", "FrameId(0)"},
        {"30", "FrameId(30)"},
        {"4294967295", "FrameId(4294967295)"},
        {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"\"1\"", "invalid type: string \"1\", expected u32 at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_one(c.text, engine::basictypes::read_frame_id), c.result);
    }
}

TEST(BasicTypes, ReadersOverBufferedContent) {
    // Ids read again from buffered content fail with the same messages, at the position after it.
    const std::string_view text = "[3, -1, -2]";
    json::Reader reader(text);
    const auto content = reader.read_content();
    ASSERT_TRUE(content);
    // `reader` has already consumed the whole text, and the replay takes its error position from
    // it. The fault in -2 is thus reported at column 11, the end of the list, and not at column
    // 10, where the number ends.
    json::Reader replay(*content, reader);
    std::vector<NodeId> ids;
    const auto status = json::read_sequence(replay, [&]() -> support::Status {
        // A failed read leaves the lambda before push_back and ends the sequence, so `ids` keeps
        // the two values read before the fault.
        ids.push_back(PW_TRY(engine::basictypes::read_node_id(replay)));
        return {};
    });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "invalid node id -2: expected a non-negative index or -1 (scene/root) at line 1 column 11");
    EXPECT_EQ(ids, (std::vector<NodeId>{NodeId{3}, NodeId::scene_root()}));
}

TEST(BasicTypes, DebugTexts) {
    EXPECT_EQ(fmt::format("{}", NodeId{12}), "NodeId(12)");
    // The scene root prints as its stored number and has no name of its own in debug text.
    EXPECT_EQ(fmt::format("{}", NodeId::scene_root()), "NodeId(4294967295)");
    EXPECT_EQ(fmt::format("{}", FrameId{30}), "FrameId(30)");
    const std::vector<NodeId> ids{NodeId{0}, NodeId{1}};
    EXPECT_EQ(engine::basictypes::debug_list(ids), "[NodeId(0), NodeId(1)]");
    EXPECT_EQ(engine::basictypes::debug_list({}), "[]");
}
