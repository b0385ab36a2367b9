#include "engine/avalue.hpp"

#include <iterator>

#include <fmt/format.h>

#include "engine/values.hpp"

namespace engine::avalue {

void append_debug(std::string& out, Transition tr) {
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
