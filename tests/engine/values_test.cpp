/*
 * Checks how JSON expressions are read into typed values and how CSS colour strings are parsed.
 * Most tests are tables of JSON and expected text: `run` passes each entry through `read_text`,
 * which yields the debug text of the expression or the error message, so both the shape of the
 * tree and the exact wording of errors are fixed. The template argument picks the value type, and
 * with it the constants and ops that are accepted. Two tests build or move values directly, and
 * the colour tests call the parser without JSON and compare channels as floats.
 */
#include "engine/values.hpp"

#include <gtest/gtest.h>

namespace {
using namespace engine::values;

// The debug text of the expression read from `json`, or the reader's message (position cut off).
template <class T> std::string read_text(std::string_view json) {
    support::json::Reader r(json);
    auto expr = read_expr<T>(r);
    if (expr) {
        // The reader is finished only after a whole expression was read, so text left behind it
        // turns a good expression into an error. That message is returned uncut, unlike the one
        // below.
        auto end = r.finish();
        if (!end)
            return "error: " + end.error().message();
        return debug_text(*expr);
    }
    std::string message = expr.error().message();
    // Searches from the end because a message can quote its input: if the quoted text held the
    // same words, they would stay and only the position would go.
    auto at = message.rfind(" at line ");
    // An ASSERT macro cannot be used in a function that returns a value. If the position is
    // missing, the test is marked as failed and `substr(0, npos)` below returns the whole message.
    EXPECT_NE(at, std::string::npos) << message;
    return "error: " + message.substr(0, at);
}

// Holds bare pointers, so the strings must outlive the call to `run`. Literals do; text built at
// run time needs a named string in the test.
struct Case {
    const char* json;
    const char* expected; // debug text, or "error: " and the message without its position
};

// T does not appear in the parameter, so callers have to name it. The span lets them pass an array
// of any length.
template <class T> void run(std::span<const Case> cases) {
    for (auto& c : cases) {
        // Puts the JSON into the failure output, since the line number of the check below is the
        // same for all entries. The check does not stop the loop, so one run reports every entry
        // that differs.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_text<T>(c.json), c.expected);
    }
}

// Debug text of opaque red, spliced into the longer expected strings of the paint tests. It is a
// char pointer, so a join has to start with a std::string.
const char* const red = "Color(Color(Color { r: 1.0, g: 0.0, b: 0.0, a: 1.0 }))";

// Node ids are read as signed integers and stored in 32 bits: -1 becomes 4294967295, the same id
// as that number written out, while -2 and 4294967296 are refused. A fraction such as 1.0 is
// refused as well, although number constants accept integers and fractions alike.
TEST(ReadExpr, Number) {
    // The op name is checked before its operands, so `pow` is reported although its operands are
    // wrong too. A surplus operand is reported for its place, not its content: `{"any": [null]}`
    // gives "too many arguments". The debug text keeps 0.0001 as a decimal but switches to an
    // exponent for 1e-5 and 1e16.
    const Case cases[] = {
        {"5", "Const(5.0)"},
        {"-2", "Const(-2.0)"},
        {"0.25", "Const(0.25)"},
        {"1.5e3", "Const(1500.0)"},
        {"0.0001", "Const(0.0001)"},
        {"0.00001", "Const(1e-5)"},
        {"1e16", "Const(1e16)"},
        {R"("5")", R"(error: invalid type: string "5", expected f64)"},
        {"true", "error: invalid type: boolean `true`, expected f64"},
        {"null",
         R"(error: invalid type: null, expected a constant, an ["op", ...] expression, or a {"k": [...]} keyframes object)"},
        {"[]", R"(error: invalid length 0, expected an ["op", ...] expression)"},
        {"[5, 1]", "error: invalid type: integer `5`, expected a string"},
        {R"(["+", 1])", "error: not enough arguments for op `+`"},
        {R"(["+", 1, 2, 3])", "error: too many arguments for op `+`"},
        {R"(["+", 1, 2, {"any": [null]}])", "error: too many arguments for op `+`"},
        {R"(["pow", {"k": 5}, "x"])", "error: unknown op `pow`"},
        {R"(["MAX", 1, 2])", "error: unknown op `MAX`"},
        {R"(["+", 1, "2"])", R"(error: invalid type: string "2", expected f64)"},
        {R"(["+", 1, null])",
         R"(error: invalid type: null, expected a constant, an ["op", ...] expression, or a {"k": [...]} keyframes object)"},
        {R"(["+", 1, ["auto_w", -1]])",
         "Call(Add(FloatParamsPair { a: Const(1.0), b: Call(AutoWidth { node: NodeId(4294967295) }) }))"},
        {R"(["-", 1, 2])", "Call(Sub(FloatParamsPair { a: Const(1.0), b: Const(2.0) }))"},
        {R"(["/", ["*", 1, 2], ["norm", 3, ["max", 4, 5]]])",
         "Call(Div(FloatParamsPair { a: Call(Mul(FloatParamsPair { a: Const(1.0), b: Const(2.0) })), b: "
         "Call(Norm(FloatParamsPair { a: Const(3.0), b: Call(Max(FloatParamsPair { a: Const(4.0), b: "
         "Const(5.0) })) })) }))"},
        {R"(["map_x", 3, 4, 10, 20])", "Call(MapX(CallParamsMap { source: NodeId(3), target: NodeId(4), x: "
                                       "Const(10.0), y: Const(20.0) }))"},
        {R"(["map_y", -1, 4294967295, 0, 0])", "Call(MapY(CallParamsMap { source: NodeId(4294967295), "
                                               "target: NodeId(4294967295), x: Const(0.0), y: "
                                               "Const(0.0) }))"},
        {R"(["path_x", 5, 0.5])", "Call(PathX(CallParamsPathPoint { node: NodeId(5), t: Const(0.5) }))"},
        {R"(["path_y", 5, 1])", "Call(PathY(CallParamsPathPoint { node: NodeId(5), t: Const(1.0) }))"},
        {R"(["auto_h", 1])", "Call(AutoHeight { node: NodeId(1) })"},
        {R"(["auto_x", 2])", "Call(AutoX { node: NodeId(2) })"},
        {R"(["auto_y", 3])", "Call(AutoY { node: NodeId(3) })"},
        {R"(["path_len", 4])", "Call(PathLength { node: NodeId(4) })"},
        {R"(["auto_w", -2])", "error: invalid node id -2: expected a non-negative index or -1 (scene/root)"},
        {R"(["auto_w", 4294967296])",
         "error: invalid node id 4294967296: expected a non-negative index or -1 (scene/root)"},
        {R"(["auto_w", 1.0])", "error: invalid type: floating point `1.0`, expected i64"},
        {R"(["auto_w", "3"])", R"(error: invalid type: string "3", expected i64)"},
        {R"(["auto_w"])", "error: not enough arguments for op `auto_w`"},
        {R"(["map_x", 1, 2, 3])", "error: not enough arguments for op `map_x`"},
        {R"(["+", 1, ["*", 2, {"k": [[0, 1], [10, 3, "linear"]]}]])",
         "Call(Add(FloatParamsPair { a: Const(1.0), b: Call(Mul(FloatParamsPair { a: Const(2.0), b: "
         "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(1.0), tr: Step }), "
         "FrameId(10): KeyFrame(KeyFrame { value: Const(3.0), tr: Linear })} }) })) }))"},
    };
    run<double>(cases);
}

// A tuple with a frame alone becomes Hold, one with a value but no ease becomes Step, and "step"
// itself is not an accepted ease name. A keyframe value is a full expression, so it can hold ops
// or further keyframes.
TEST(ReadExpr, Keyframes) {
    // Frames come out sorted whatever the order written, and a repeated frame keeps the later
    // value: `[[0, 1], [0, 2]]` leaves 2.0 at frame 0. A fourth tuple element must still be valid
    // JSON, so `[1 2]` gives a syntax error, whereas a second key is refused before its value is
    // looked at, as `][` shows.
    const Case cases[] = {
        {R"({"k": []})", "AnimValue(AnimatedValue { values: {} })"},
        {R"({"k": [[0]]})", "AnimValue(AnimatedValue { values: {FrameId(0): Hold} })"},
        {R"({"k": [[0, 0], [30]]})",
         "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(0.0), tr: Step }), "
         "FrameId(30): Hold} })"},
        {R"({"k": [[10, 1], [0, 2]]})",
         "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(2.0), tr: Step }), "
         "FrameId(10): KeyFrame(KeyFrame { value: Const(1.0), tr: Step })} })"},
        {R"({"k": [[0, 1], [0, 2]]})", "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { "
                                       "value: Const(2.0), tr: Step })} })"},
        {R"({"k": [[1, 1, "in"], [2, 1, "out"], [3, 1, "in_out"], [4, 1, "out_back"]]})",
         "AnimValue(AnimatedValue { values: {FrameId(1): KeyFrame(KeyFrame { value: Const(1.0), tr: In }), "
         "FrameId(2): KeyFrame(KeyFrame { value: Const(1.0), tr: Out }), FrameId(3): KeyFrame(KeyFrame { "
         "value: "
         "Const(1.0), tr: InOut }), FrameId(4): KeyFrame(KeyFrame { value: Const(1.0), tr: OutBack })} })"},
        {R"({"k": [[4294967295, 0]]})",
         "AnimValue(AnimatedValue { values: {FrameId(4294967295): KeyFrame(KeyFrame { value: Const(0.0), tr: "
         "Step })} })"},
        {R"({"k": [[0, {"k": [[1, ["+", 1, 2]]]}]]})",
         "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: AnimValue(AnimatedValue "
         "{ "
         "values: {FrameId(1): KeyFrame(KeyFrame { value: Call(Add(FloatParamsPair { a: Const(1.0), b: "
         "Const(2.0) })), tr: Step })} }), tr: Step })} })"},
        // Checks in order: no key, first key not k, k not an array, each tuple, extra key.
        {"{}", R"(error: expected a single "k" key)"},
        {R"({"x": [], "k": []})", "error: unknown field `x`, expected `k`"},
        {R"({"k": 5})", "error: invalid type: integer `5`, expected a sequence"},
        {R"({"k": [5]})", "error: invalid type: integer `5`, expected a [frame], [frame, value], or [frame, "
                          "value, ease] keyframe "
                          "tuple"},
        {R"({"k": [[]]})", "error: invalid length 0, expected a [frame], [frame, value], or [frame, value, "
                           "ease] keyframe tuple"},
        {R"({"k": [[-1, 0]]})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"k": [[1.5, 0]]})", "error: invalid type: floating point `1.5`, expected u32"},
        {R"({"k": [[4294967296, 0]]})", "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"k": [["0", 0]]})", R"(error: invalid type: string "0", expected u32)"},
        {R"({"k": [[0, null]]})",
         R"(error: invalid type: null, expected a constant, an ["op", ...] expression, or a {"k": [...]} keyframes object)"},
        {R"({"k": [[0, 1, "step"]]})",
         R"(error: unsupported ease `step` (expected one of "linear", "in", "out", "in_out", "out_back"))"},
        {R"({"k": [[0, 1, "Linear"]]})",
         R"(error: unsupported ease `Linear` (expected one of "linear", "in", "out", "in_out", "out_back"))"},
        {R"({"k": [[0, 1, 2]]})", "error: invalid type: integer `2`, expected a string"},
        {R"({"k": [[0, 1, "bounce", 5]]})",
         R"(error: unsupported ease `bounce` (expected one of "linear", "in", "out", "in_out", "out_back"))"},
        {R"({"k": [[0, 1, "linear", 5]]})", "error: keyframe tuple has too many elements"},
        {R"({"k": [[0, 1, "linear", [1, 2]]]})", "error: keyframe tuple has too many elements"},
        {R"({"k": [[0, 1, "linear", [1 2]]]})", "error: expected `,` or `]`"},
        {R"({"k": [], "k": []})", "error: unexpected extra key in keyframes object"},
        {R"({"k": [], "x": ][})", "error: unexpected extra key in keyframes object"},
        {R"({"k": [[0, "a"]]})", R"(error: invalid type: string "a", expected f64)"},
    };
    // Keyframes are tested in full with numbers; the other value types below have just a few
    // entries for them.
    run<double>(cases);
}

// Text takes string constants and keyframes but no ops. The type is checked before the arguments:
// `["gradient"]` has none, yet the message is about the attribute type and not about missing
// arguments.
TEST(ReadExpr, Text) {
    // Escapes are decoded on reading and written again by the debug text, so a quote, newline, tab
    // or backslash looks the same on both sides.
    const Case cases[] = {
        {R"("")", R"(Const(""))"},
        {R"("say \"hi\"\n")", R"(Const("say \"hi\"\n"))"},
        {R"("tab\there\\")", R"(Const("tab\there\\"))"},
        {"5", "error: invalid type: integer `5`, expected a string"},
        {"false", "error: invalid type: boolean `false`, expected a string"},
        {R"(["+", 1, 2])", "error: op `+` is not valid for this attribute type"},
        {R"(["gradient"])", "error: op `gradient` is not valid for this attribute type"},
        {"[]", R"(error: invalid length 0, expected an ["op", ...] expression)"},
        {R"({"k": [[0, "a"], [5, "b"]]})",
         R"(AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const("a"), tr: Step }), )"
         R"(FrameId(5): KeyFrame(KeyFrame { value: Const("b"), tr: Step })} }))"},
    };
    run<SharedText>(cases);
}

// A colour string is checked while the expression is read, so one bad keyframe fails the whole
// expression even when an earlier one is good. The message quotes the text as written, capitals
// included.
TEST(ReadExpr, Color) {
    // Hex alpha 80 is 128 of 255 and prints as 0.5019608, while 50% gives exactly 0.5; the two
    // notations are not interchangeable in expected texts.
    const Case cases[] = {
        {R"("")", "Const(Color(Color(Color { r: 0.0, g: 0.0, b: 0.0, a: 0.0 })))"},
        {R"("red")", "Const(Color(Color(Color { r: 1.0, g: 0.0, b: 0.0, a: 1.0 })))"},
        {R"("#00000080")", "Const(Color(Color(Color { r: 0.0, g: 0.0, b: 0.0, a: 0.5019608 })))"},
        {R"x("rgb(0 0 255 / 50%)")x", "Const(Color(Color(Color { r: 0.0, g: 0.0, b: 1.0, a: 0.5 })))"},
        {R"("Not A Colour")", "error: invalid color 'Not A Colour'"},
        {R"("#ff00f")", "error: invalid color '#ff00f'"},
        {"1", "error: invalid type: integer `1`, expected a string"},
        {R"(["+", 1, 2])", "error: op `+` is not valid for this attribute type"},
        {R"({"k": [[0, "red"], [10, "nope", "linear"]]})", "error: invalid color 'nope'"},
    };
    run<Color>(cases);
}

// A plain colour string becomes a Solid constant, while a gradient stays a call. Its stop
// positions and angle are plain numbers, not expressions, so `["+", 1, 2]` as the angle is an
// invalid type.
TEST(ReadExpr, Paint) {
    // These strings are built at run time and the table below keeps their `c_str()` pointers, so
    // they have to stay alive and unchanged until `run` returns.
    const std::string red_stop = std::string("(0.0, ") + red + ")";
    // The inner parentheses enclose the pair of stop list and angle, and the outer ones belong to
    // Gradient.
    const std::string gradient = "Call(Gradient(([" + red_stop + "], 90.0)))";
    // Stops keep the order in which they were written: position 1.0 comes before 0.0 and nothing
    // sorts them. The negative, fractional angle is kept as it is.
    const std::string falling = std::string("Call(Gradient(([(1.0, ") + red +
                                "), (0.0, Color(Color(Color { r: 0.0, g: 0.0, b: 0.0, a: 0.0 })))], -45.5)))";
    const std::string solid = std::string("Const(Solid(") + red + "))";
    // An empty stop list without an angle reports missing arguments, because the angle is read
    // before the list is checked for being empty; once 90 is there, the message about stops
    // appears, even with a surplus element.
    const Case cases[] = {
        {R"("red")", solid.c_str()},
        {R"(["gradient", [[0, "red"]], 90])", gradient.c_str()},
        {R"(["gradient", [[1, "red"], [0, ""]], -45.5])", falling.c_str()},
        {"true", "error: invalid type: boolean `true`, expected a string"},
        {R"("nope")", "error: invalid color 'nope'"},
        // Checks in order: unknown name, stops, angle, empty stops, one element too many.
        {R"(["linear", 1])", "error: unknown op `linear`"},
        {R"(["gradient"])", "error: not enough arguments for op `gradient`"},
        {R"(["gradient", []])", "error: not enough arguments for op `gradient`"},
        {R"(["gradient", [], 90])", "error: gradient needs at least one stop"},
        {R"(["gradient", [], 90, 1])", "error: gradient needs at least one stop"},
        {R"(["gradient", [[0, "red"]], 90, 1])", "error: too many arguments for op `gradient`"},
        {R"(["gradient", [[0, "red"]], ["+", 1, 2]])", "error: invalid type: sequence, expected f64"},
        {R"(["gradient", [[0, "red"]], "90"])", R"(error: invalid type: string "90", expected f64)"},
        {R"(["gradient", 5, 90])", "error: invalid type: integer `5`, expected a sequence"},
        {R"(["gradient", ["red"], 90])", R"(error: invalid type: string "red", expected a tuple of size 2)"},
        {R"(["gradient", [[0]], 90])", "error: invalid length 1, expected a tuple of size 2"},
        {R"(["gradient", [[0, "red", 1]], 90])", "error: trailing characters"},
        {R"(["gradient", [["0", "red"]], 90])", R"(error: invalid type: string "0", expected f64)"},
        {R"(["gradient", [[0, 1]], 90])", "error: invalid type: integer `1`, expected a string"},
        {R"(["gradient", [[0, "bad"]], 90])", "error: invalid color 'bad'"},
    };
    run<Paint>(cases);
}

// Nothing is converted to a boolean: the number 1 and the string "true" are both refused.
// Keyframes work as for the other types, and without an ease they become Step.
TEST(ReadExpr, Bool) {
    const Case cases[] = {
        {"true", "Const(true)"},
        {"false", "Const(false)"},
        {"1", "error: invalid type: integer `1`, expected a boolean"},
        {R"("true")", R"(error: invalid type: string "true", expected a boolean)"},
        {R"(["+", 1, 2])", "error: op `+` is not valid for this attribute type"},
        {R"({"k": [[0, true], [5, false]]})",
         "AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(true), tr: Step "
         "}), "
         "FrameId(5): KeyFrame(KeyFrame { value: Const(false), tr: Step })} })"},
    };
    run<bool>(cases);
}

// Gradient paints only come from evaluation, never from a constant.
TEST(DebugText, LinearGradientPaint) {
    // Built by hand as a list of position and colour pairs followed by the angle. The alpha 0.5f
    // is exact in binary, so it prints as 0.5 with no further digits.
    Paint paint{Paint::LinearGradient{{{0.0, Color{{1, 0, 0, 1}}}, {1.0, Color{{0, 0, 1, 0.5f}}}}, 90}};
    // An evaluated gradient labels its fields `stops` and `angle`, unlike the unlabelled pair in
    // the text of a gradient call that was merely read.
    EXPECT_EQ(debug_text(paint), std::string("LinearGradient { stops: [(0.0, ") + red +
                                     "), (1.0, Color(Color(Color { r: 0.0, g: 0.0, b: 1.0, a: 0.5 })))], "
                                     "angle: 90.0 }");
    // The same text appears inside `Const(...)` when a paint constant is read, so a change to the
    // Solid format affects both tests.
    EXPECT_EQ(debug_text(Paint{Paint::Solid{Color{{1, 0, 0, 1}}}}), std::string("Solid(") + red + ")");
}

// Operands are held through a pointer, and moving an expression must hand that pointer over. If a
// move rebuilt the operands instead, code that kept their address from before the move would be
// left with a stale one.
TEST(ReadExpr, OperandsKeepTheirAddressWhenMoved) {
    support::json::Reader r(R"(["+", 1, 2])");
    auto expr = read_expr<double>(r);
    // Stops the test here on a read error, because the next line dereferences the result.
    ASSERT_TRUE(expr);
    // Goes from the expression to its call, then to the Add alternative, and takes the raw address
    // of its operand pair. `std::get` throws if another alternative is held, so this also checks
    // that "+" was read as Add.
    const auto* pair = std::get<FloatCall::Add>(std::get<FloatExpr::Call>(expr->form).op.op).params.get();
    // From here on `*expr` is moved from and must not be read for its operands; the address was
    // saved above for that reason.
    FloatExpr moved = std::move(*expr);
    EXPECT_EQ(std::get<FloatCall::Add>(std::get<FloatExpr::Call>(moved.form).op.op).params.get(), pair);
}

// Names ignore case and surrounding spaces. Short hex digits are doubled, so the 8 in `#F008` is
// 0x88, or 136 of 255. Channels are clamped: `rgb(300, -5, 0)` is plain red. Hues wrap, so -120 is
// 240 degrees and gives blue, and `0.5turn` is 180 degrees and gives cyan.
TEST(CssColor, AcceptedStrings) {
    struct ColorCase {
        const char* text;
        float r, g, b, a;
    };
    // The byte 128 is about 0.50196, not a half. A percentage does not go through bytes, which is
    // why `rgb(100%, 50%, 0%)` expects exactly 0.5 where `rgb(255, 128, 0)` expects this value.
    const float h = 128.f / 255.f;
    // When the white and black shares of hwb reach 100% or more, the hue drops out and the result
    // is grey: 80% and 80% add up to 160%, and 80 / 160 gives 0.5. With 50% and 50% the sum is
    // exactly 100%, and the result is the same grey.
    const ColorCase cases[] = {
        {"red", 1, 0, 0, 1},
        {"RebeccaPurple", 0x66 / 255.f, 0x33 / 255.f, 0x99 / 255.f, 1},
        {"  white ", 1, 1, 1, 1},
        {"transparent", 0, 0, 0, 0},
        {"#f00", 1, 0, 0, 1},
        {"#F008", 1, 0, 0, 0x88 / 255.f},
        {"#ff8000", 1, h, 0, 1},
        {"#ff800080", 1, h, 0, h},
        {"rgb(255, 128, 0)", 1, h, 0, 1},
        {"rgb(255 128 0)", 1, h, 0, 1},
        {"rgba(255, 128, 0, 0.5)", 1, h, 0, 0.5},
        {"rgb(255 128 0 / 50%)", 1, h, 0, 0.5},
        {"rgb(100%, 50%, 0%)", 1, 0.5, 0, 1},
        {"rgb(300, -5, 0)", 1, 0, 0, 1},
        {"RGB(0,0,255)", 0, 0, 1, 1},
        {"hsl(120, 100%, 50%)", 0, 1, 0, 1},
        {"hsl(120deg 100% 25% / 0.5)", 0, 0.5, 0, 0.5},
        {"hsla(0.5turn, 100%, 50%, 1)", 0, 1, 1, 1},
        {"hsl(-120, 100%, 50%)", 0, 0, 1, 1},
        {"hsl(0, 0%, 100%)", 1, 1, 1, 1},
        {"hwb(0 0% 0%)", 1, 0, 0, 1},
        {"hwb(120 50% 50%)", 0.5, 0.5, 0.5, 1},
        {"hwb(240, 0%, 50%, 0.25)", 0, 0, 0.5, 0.25},
        {"hwb(0 80% 80%)", 0.5, 0.5, 0.5, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto color = parse_css_color(c.text);
        // A refused string ends the test at this point, since the channels cannot be read; the
        // trace above names the string, and the entries after it are not run.
        ASSERT_TRUE(color);
        // Compares within a few units in the last place, as conversions from hsl and hwb may round
        // differently from the divisions in the table.
        EXPECT_FLOAT_EQ(color->r, c.r);
        EXPECT_FLOAT_EQ(color->g, c.g);
        EXPECT_FLOAT_EQ(color->b, c.b);
        EXPECT_FLOAT_EQ(color->a, c.a);
    }
}

// Hex colours of 2, 5 or 7 digits are refused. Commas and spaces cannot be mixed as separators, a
// slash for alpha belongs to the space form and needs a value after it, and the bracket must
// follow the name directly and be closed.
TEST(CssColor, RefusedStrings) {
    // Units are checked by position: a red channel takes no degrees and a hue takes no percentage.
    // The words `nan` and `inf` do not count as numbers here, although common number parsers
    // accept them.
    const char* cases[] = {"",
                           "notacolor",
                           "#",
                           "#12",
                           "#12345",
                           "#1234567",
                           "#ggg",
                           "rgb()",
                           "rgb(1, 2)",
                           "rgb(1, 2, 3, 4, 5)",
                           "rgb(1 2, 3)",
                           "rgb(1, 2, 3 / 1)",
                           "rgb(1 2 3 /)",
                           "rgb(1 2 3",
                           "rgb (1, 2, 3)",
                           "rgb(1deg, 2, 3)",
                           "hsl(1%, 2%, 3%)",
                           "cmyk(1, 2, 3)",
                           "rgb(nan, 1, 1)",
                           "rgb(inf, 1, 1)",
                           "red blue",
                           "rgb(1,,2,3)"};
    for (auto* c : cases) {
        SCOPED_TRACE(c);
        // Needs no value from the parser, so a string that is wrongly accepted does not keep the
        // remaining ones from being tried.
        EXPECT_FALSE(parse_css_color(c));
    }
}

} // namespace
