#pragma once
// Questions about a loaded animation besides drawing a frame: key frames, scene summaries and the bounds
// that nodes cover in scene coordinates. None of them fails.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/animdef.hpp"
#include "support/json_value.hpp"

namespace engine::animdef {

// The summary of one scene; every field is a copy.
struct SceneInfo {
    std::string name;
    std::vector<std::uint32_t> key_frames; // scene-local, ascending
    std::vector<std::uint32_t> cue_frames; // as the document lists them
    bool flow = false;
    std::vector<Note> notes;
    std::uint32_t frame_count = 0;
    std::vector<support::json::Value> info;
};

// The axis-aligned rectangle a node covers in scene coordinates.
struct NodeBounds {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

// Node id (widened) to its bounds; a node reached again replaces its earlier bounds.
using NodeBoundsMap = std::map<std::uint64_t, NodeBounds>;

// {"x":10.0,"y":20.0,"width":100.0,"height":50.0}: shortest 32-bit digits, non-finite values as null.
void write_json(std::string& out, const NodeBounds& bounds);
// {"3":{...},"7":{...}}: one member per node, keyed by the id in decimal.
void write_json(std::string& out, const NodeBoundsMap& map);

} // namespace engine::animdef
