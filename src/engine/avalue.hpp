#pragma once
// Keyframe tracks: an ordered map from frame to a keyframe (value and ease of the stretch ending there) or a
// hold. The eases are data; evaluation interprets them.

#include <map>
#include <string>
#include <variant>

#include "engine/basictypes.hpp"
#include "support/error.hpp"
#include "support/json_reader.hpp"

namespace engine::values {
template <class T> struct Expr;
}

namespace engine::avalue {

using basictypes::FrameId;

enum class Transition { Step, Linear, In, Out, InOut, OutBack };

template <class T> struct KeyFrame {
    values::Expr<T> value;
    Transition tr;
};

struct Hold {};

template <class T> using FrameValue = std::variant<KeyFrame<T>, Hold>;

template <class T> struct AnimatedValue {
    std::map<FrameId, FrameValue<T>> values; // ascending by frame, one entry per frame
};

// One element of a keyframes list while it is read.
template <class T> struct KeyframeTuple {
    FrameId frame;
    FrameValue<T> value;
};

// Reads a {"k": [[frame], [frame, value], [frame, value, ease], ...]} object; the later of two tuples of
// one frame wins. Values are read with values::read_expr<T>.
template <class T> support::Result<AnimatedValue<T>> read_keyframes(support::json::Reader& r);

// Debug texts: Step ... OutBack, and AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { ... }), ...} }.
void append_debug(std::string& out, Transition tr);
template <class T> void append_debug(std::string& out, const AnimatedValue<T>& track);

} // namespace engine::avalue

// Keyframe values are expressions: users of a track need their definition too.
#include "engine/values.hpp"
