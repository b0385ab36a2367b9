#pragma once
// Questions about a loaded animation besides drawing a frame: key frames, scene summaries and the bounds
// that nodes cover in scene coordinates. None of them fails.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/animdef.hpp"
#include "scene/transform.hpp"
#include "support/json_value.hpp"

namespace engine::eval {
class EvalCtx;
}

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

// Adds the bounds of node `id` and of everything below it, placed by `parent` (32-bit, as the renderer
// places them), at the context's frame, whether or not the nodes are visible then. Never fails: an
// attribute that cannot be evaluated takes its default (0 for a position or size, 1 for a scale, 0 for a
// rotation, the box centre for a pivot), and ids missing from `nodes` are skipped. A children list that
// leads back to a node being walked is not followed again. The walk runs on a thread of its own with the
// stack that frame evaluation has, and uses `ctx` only while the call lasts.
void collect_world_bounds(const NodeTable& nodes, NodeId id, const eval::EvalCtx& ctx,
                          const renderer_core::transform::AffineTransform& parent, NodeBoundsMap& out);

// {"x":10.0,"y":20.0,"width":100.0,"height":50.0}: shortest 32-bit digits, non-finite values as null.
void write_json(std::string& out, const NodeBounds& bounds);
// {"3":{...},"7":{...}}: one member per node, keyed by the id in decimal.
void write_json(std::string& out, const NodeBoundsMap& map);

} // namespace engine::animdef
