/*
 * Reads keyframe tracks from JSON and writes them out as debug text. read_keyframes accepts an
 * object whose single key "k" holds a list of tuples; read_tuple turns each one into a frame with
 * either a Hold or a KeyFrame, and the track stores it under that frame. The append_debug
 * overloads go the other way, from a track to text, but their output is not the JSON form that the
 * reader takes.
 */
#include "engine/avalue.hpp"

#include <iterator>

#include <fmt/format.h>

#include "engine/values.hpp"

namespace engine::avalue {

namespace json = support::json;

namespace {

constexpr std::string_view expected_tuple =
    "a [frame], [frame, value], or [frame, value, ease] keyframe tuple";

support::Result<Transition> read_ease(json::Reader& r) {
    std::string_view name = PW_TRY(r.read_string("a string"));
    if (name == "linear")
        return Transition::Linear;
    if (name == "in")
        return Transition::In;
    if (name == "out")
        return Transition::Out;
    if (name == "in_out")
        return Transition::InOut;
    if (name == "out_back")
        return Transition::OutBack;
    // A step is written by leaving the ease out, so "step" is refused like any other name.
    return std::unexpected(r.error(fmt::format(
        R"(unsupported ease `{}` (expected one of "linear", "in", "out", "in_out", "out_back"))", name)));
}

// The length of the tuple decides the result: [12] is a Hold at frame 12, [12, 5] a KeyFrame with
// value 5 and Transition::Step, and [12, 5, "in"] the same value with Transition::In.
template <class T> support::Result<KeyframeTuple<T>> read_tuple(json::Reader& r) {
    PW_CHECK(r.begin_array(expected_tuple));
    if (!PW_TRY(r.next_element())) {
        // The array is closed before the error is made, so a malformed array is reported as that
        // and not as an empty one.
        PW_CHECK(r.end_array());
        return std::unexpected(r.error(fmt::format("invalid length 0, expected {}", expected_tuple)));
    }
    FrameId frame = PW_TRY(basictypes::read_frame_id(r));
    if (!PW_TRY(r.next_element())) {
        PW_CHECK(r.end_array());
        return KeyframeTuple<T>{frame, Hold{}};
    }
    values::Expr<T> value = PW_TRY(values::read_expr<T>(r));
    Transition tr = Transition::Step;
    if (PW_TRY(r.next_element())) {
        tr = PW_TRY(read_ease(r));
        if (PW_TRY(r.next_element())) {
            // The fourth element is read past first, so a syntax fault inside it is reported ahead
            // of the length.
            PW_CHECK(r.skip());
            return std::unexpected(r.error("keyframe tuple has too many elements"));
        }
    }
    PW_CHECK(r.end_array());
    return KeyframeTuple<T>{frame, KeyFrame<T>{std::move(value), tr}};
}

} // namespace

template <class T> support::Result<AnimatedValue<T>> read_keyframes(json::Reader& r) {
    PW_CHECK(r.begin_object(R"(a {"k": [...]} keyframes object)"));
    auto key = PW_TRY(r.next_key());
    if (!key) {
        PW_CHECK(r.end_object());
        return std::unexpected(r.error(R"(expected a single "k" key)"));
    }
    if (*key != "k") {
        static constexpr std::string_view expected[] = {"k"};
        return std::unexpected(r.error(json::unknown_field_message(*key, expected)));
    }
    AnimatedValue<T> track;
    PW_CHECK(json::read_sequence(r, [&]() -> support::Status {
        auto tuple = PW_TRY(read_tuple<T>(r));
        // Tuples may come in any order, and a repeated frame keeps its last tuple: [[0, 1], [10,
        // 2], [0, 3]] leaves 3 at frame 0 and 2 at frame 10. An empty list gives a track without
        // keys, which is no error here.
        track.values.insert_or_assign(tuple.frame, std::move(tuple.value));
        return {};
    }));
    // Refuses any second key, a repeated "k" included, without reading its value.
    if (PW_TRY(r.next_key()))
        return std::unexpected(r.error("unexpected extra key in keyframes object"));
    PW_CHECK(r.end_object());
    return track;
}

// The template body is visible only in this source file, so a value type used elsewhere needs a
// line here, and one in the append_debug list below, or linking fails.
template support::Result<AnimatedValue<double>> read_keyframes(json::Reader&);
template support::Result<AnimatedValue<values::SharedText>> read_keyframes(json::Reader&);
template support::Result<AnimatedValue<values::Color>> read_keyframes(json::Reader&);
template support::Result<AnimatedValue<values::Paint>> read_keyframes(json::Reader&);
template support::Result<AnimatedValue<bool>> read_keyframes(json::Reader&);

void append_debug(std::string& out, Transition tr) {
    // There is no default case, so compilers can warn when a new Transition is left out; until it
    // is added, its name prints as nothing.
    switch (tr) {
    case Transition::Step:
        out += "Step";
        break;
    case Transition::Linear:
        out += "Linear";
        break;
    case Transition::In:
        out += "In";
        break;
    case Transition::Out:
        out += "Out";
        break;
    case Transition::InOut:
        out += "InOut";
        break;
    case Transition::OutBack:
        out += "OutBack";
        break;
    }
}

// A track without keys prints as "AnimatedValue { values: {} }". The separator goes before every
// entry but the first, so none trails at the end.
template <class T> void append_debug(std::string& out, const AnimatedValue<T>& track) {
    out += "AnimatedValue { values: {";
    bool first = true;
    for (const auto& [frame, value] : track.values) {
        if (!first)
            out += ", ";
        first = false;
        fmt::format_to(std::back_inserter(out), "{}: ", frame);
        if (auto* key = std::get_if<KeyFrame<T>>(&value)) {
            out += "KeyFrame(KeyFrame { value: ";
            values::append_debug(out, key->value);
            out += ", tr: ";
            append_debug(out, key->tr);
            out += " })";
        } else {
            out += "Hold";
        }
    }
    out += "} }";
}

template void append_debug(std::string&, const AnimatedValue<double>&);
template void append_debug(std::string&, const AnimatedValue<values::SharedText>&);
template void append_debug(std::string&, const AnimatedValue<values::Color>&);
template void append_debug(std::string&, const AnimatedValue<values::Paint>&);
template void append_debug(std::string&, const AnimatedValue<bool>&);

} // namespace engine::avalue
