#pragma once
// The animation document: a list of scenes, each with its size, background, camera, frame count, cues,
// notes and a flat table of nodes. Reading parses every expression but evaluates none and opens no file;
// the result is immutable and meant to be shared as std::shared_ptr<const AnimationDef>.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/basictypes.hpp"
#include "engine/nodes.hpp"
#include "engine/values.hpp"
#include "scene/scene.hpp"
#include "support/error.hpp"
#include "support/json_value.hpp"

namespace engine::animdef {

using basictypes::NodeId;

struct SceneInfo; // engine/animdef_queries.hpp

// A speaker note: the scene-local frame, the cue index and the text.
struct Note {
    std::uint32_t frame;
    std::uint32_t cue;
    std::string text;
};

// A scene's runtime nodes by id. Ids are positions in the scene's node list, so the table holds exactly ids
// 0 to n-1 and is indexed directly; a deque never moves its elements, so nodes (and the expressions in
// them) keep their addresses while the table grows and afterwards.
class NodeTable {
public:
    // The node of `id`, or null when the scene has no such node (the scene root's id included).
    const nodes::Node* find(NodeId id) const {
        return id.value < nodes_.size() ? &nodes_[id.value] : nullptr;
    }
    nodes::Node* find(NodeId id) { return id.value < nodes_.size() ? &nodes_[id.value] : nullptr; }
    bool contains(NodeId id) const { return id.value < nodes_.size(); }
    // The node of an id known to exist.
    const nodes::Node& at(NodeId id) const { return nodes_.at(id.value); }
    std::size_t size() const { return nodes_.size(); }
    bool empty() const { return nodes_.empty(); }
    // In id order.
    auto begin() const { return nodes_.begin(); }
    auto end() const { return nodes_.end(); }

    // Appends the node whose id is size().
    void push_back(nodes::Node&& node) { nodes_.push_back(std::move(node)); }

private:
    std::deque<nodes::Node> nodes_;
};

// One scene as written, before validation.
struct RawScene {
    std::string name;
    values::FloatExpr width;
    values::FloatExpr height;
    values::ColorExpr background;
    std::optional<values::FloatExpr> camera_x;
    std::optional<values::FloatExpr> camera_y;
    std::optional<values::FloatExpr> camera_zoom;
    std::uint32_t frames = 0;
    std::vector<std::uint32_t> cues;
    bool flow = false;
    std::vector<Note> notes;
    std::vector<NodeId> children;
    // The node definitions, each turned into its runtime node as soon as it is read: a definition holds
    // every attribute of every kind, mostly empty, and keeping them all until validation would multiply
    // the memory a large scene needs. The first definition that cannot become a node (a group without
    // layout, a layer without layer name) is kept as `node_error` and reported by validation, so it still
    // comes after every parse fault of the document; later definitions are parsed but not kept.
    NodeTable nodes;
    std::optional<support::Error> node_error;
    // The definitions' `info` values, see SingleScene::info.
    std::vector<support::json::Value> info;
};

// The document root as written; `version` is read and not kept.
struct RawDocument {
    std::vector<RawScene> scenes;
};

struct SingleScene {
    std::string name;
    values::FloatExpr width;
    values::FloatExpr height;
    values::ColorExpr background;
    std::optional<values::FloatExpr> camera_x;
    std::optional<values::FloatExpr> camera_y;
    std::optional<values::FloatExpr> camera_zoom;
    std::uint32_t frames;
    std::vector<std::uint32_t> cues;
    bool flow;
    std::vector<Note> notes;
    std::vector<NodeId> children; // top-level nodes, in document order, repeats kept
    NodeTable nodes;
    // The definitions' `info` values in node order, objects with their node's "id" set; nodes without
    // one contribute nothing, so a position here is not a node id.
    std::vector<support::json::Value> info;

    // Validates a scene: runtime nodes, parent links, no cycle among children lists reachable from the
    // scene's children. Errors carry no position and no scene index.
    static support::Result<SingleScene> from_raw(RawScene&& scene);

    // Frame 0 and the start and end frames of every node, ascending, each once (engine/animdef_queries.cpp).
    std::vector<std::uint32_t> key_frames() const;
};

// Which numbering a frame number uses.
struct FrameSelector {
    struct Global {};
    // Local to the scene with this index; an index past the last scene means the last scene.
    struct Scene {
        std::uint64_t index;
    };
    std::variant<Global, Scene> value;
};

struct AnimationDef {
    std::vector<SingleScene> scenes; // at least one
    // Global frame at which each scene starts: 0, then the running sum of `frames`.
    std::vector<std::uint32_t> scene_starts;

    // Reads a whole document. Parse errors end in " at line L column C"; validation errors are
    // "scene {i}: {message}" without position.
    static support::Result<AnimationDef> from_json(std::string_view text);

    // The scene a frame number falls in and the frame local to it; the local frame is not clamped to the
    // scene's length.
    std::pair<const SingleScene&, std::uint32_t> resolve(std::uint32_t frame, FrameSelector selector) const;
    std::uint32_t frame_count(FrameSelector selector) const;
    // The scene tree of one frame, or the first error; "out of memory while evaluating the frame" when
    // memory runs out; "evaluating frame N takes more than ... steps" (N as given) when its work passes
    // EvalCtx::max_steps. Any number of threads may build frames of one animation at once. The caller waits
    // while the frame is evaluated on a thread of its own, whose stack holds the deepest evaluation. Once
    // `abandon` (when given) reads true or the program is interrupted (support::InterruptScope), the build
    // fails with "frame abandoned" at its next node or within a few thousand steps, so a caller that is
    // shutting down or whose job has failed need not wait for a whole frame.
    support::Result<renderer_core::scene::Scene>
    build_scene(std::uint32_t frame, FrameSelector selector,
                const std::atomic<bool>* abandon = nullptr) const;

    // The scenes' key frames moved to global frames, ascending, each once (engine/animdef_queries.cpp).
    std::vector<std::uint32_t> key_frames() const;
    // One summary per scene, in scene order (engine/animdef_queries.hpp).
    std::vector<SceneInfo> scene_infos() const;
};

// Reads the document's records (object or array form).
support::Result<RawDocument> read_raw_document(support::json::Reader& r);
support::Result<RawScene> read_raw_scene(support::json::Reader& r);

// Fails with "cycle detected; path: [NodeId(a), ...]" when following children lists from `children`
// reaches a node already on the current path, and when a list names a node the table lacks. `visited` holds
// the ids on the current path and `path` that path; both come back as they went in.
support::Status check_no_cycles(const NodeTable& nodes, const std::vector<NodeId>& children,
                                std::unordered_set<NodeId>& visited, std::vector<NodeId>& path);

} // namespace engine::animdef
