/*
 * Turns the JSON text of an animation into a validated AnimationDef and builds the scene tree of
 * single frames from it. The readers fill raw records, turning node definitions into runtime nodes
 * on the way; SingleScene::from_raw then checks the graph of children lists and sets the parent
 * links, and read_animation adds up the start frames. A frame request goes through resolve, which
 * picks the scene and its local frame, and then through evaluate_scene on a deep stack. Faults
 * travel as support::Result values, and both public entry points, from_json and build_scene, turn
 * std::bad_alloc into such an error.
 */
#include "engine/animdef.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "engine/eval.hpp"
#include "engine/eval_node.hpp"
#include "engine/layout.hpp"
#include "support/log.hpp"
#include "support/stack_thread.hpp"

namespace engine::animdef {

namespace json = support::json;

// ---- Readers ----

namespace {

// A note is written as the tuple [frame, cue, text].
support::Result<std::vector<Note>> read_notes(json::Reader& r) {
    std::vector<Note> notes;
    PW_CHECK(json::read_sequence(r, [&]() -> support::Status {
        Note note{};
        PW_CHECK(json::read_tuple(r, 3, [&](std::size_t i) -> support::Status {
            if (i == 0)
                note.frame = PW_TRY(json::read_u32(r));
            else if (i == 1)
                note.cue = PW_TRY(json::read_u32(r));
            else
                note.text = std::string(PW_TRY(r.read_string("a string")));
            return {};
        }));
        notes.push_back(std::move(note));
        return {};
    }));
    return notes;
}

// Each definition becomes its runtime node as soon as it is read; its `info` goes to the scene's list.
support::Status read_scene_nodes(json::Reader& r, RawScene& s) {
    // Counts every definition, kept or not, so an id is the definition's position in the list.
    // Until the first node error it equals s.nodes.size(), which is the id that
    // NodeTable::push_back gives the next node.
    std::uint32_t k = 0;
    return json::read_sequence(r, [&]() -> support::Status {
        nodes::NodeDef def = PW_TRY(nodes::read_node_def(r));
        const NodeId id{k++};
        // Objects get their node's id; null and absent values add nothing.
        if (def.info) {
            if (def.info->kind() == support::json::Kind::Object)
                def.info->set("id", support::json::Value{std::uint64_t{id.value}});
            // Has to happen before from_def consumes `def`. It also runs for definitions that come
            // after a node error.
            s.info.push_back(std::move(*def.info));
        }
        // Once a node has failed the table must stop growing, because its slots are the ids: if
        // node 2 failed and node 3 were still appended, node 3 would land in slot 2.
        if (s.node_error)
            return {};
        auto node = nodes::Node::from_def(std::move(def), id);
        if (node)
            s.nodes.push_back(std::move(*node));
        else
            s.node_error = std::move(node.error());
        return {};
    });
}

support::Result<std::vector<RawScene>> read_scenes(json::Reader& r) {
    std::vector<RawScene> scenes;
    PW_CHECK(json::read_sequence(r, [&]() -> support::Status {
        scenes.push_back(PW_TRY(read_raw_scene(r)));
        return {};
    }));
    return scenes;
}

// Nothing depends on the version, but it must still be a u32.
support::Status check_version(json::Reader& r, RawDocument&) {
    PW_CHECK(json::read_u32(r));
    return {};
}

constexpr auto required = json::Presence::Required;

} // namespace

support::Result<RawScene> read_raw_scene(json::Reader& r) {
    // Built on the first call and shared by later ones. The order of the keys does not matter:
    // `children` may name nodes that have not been read yet, since ids are looked up only in
    // SingleScene::from_raw.
    static const json::Fields<RawScene> fields(
        "struct RawScene", json::UnknownKeys::Skip, json::field<&RawScene::name>("name", required),
        json::field<&RawScene::width>("width", required), json::field<&RawScene::height>("height", required),
        json::field<&RawScene::background>("background", required),
        json::field<&RawScene::camera_x>("camera_x"), json::field<&RawScene::camera_y>("camera_y"),
        json::field<&RawScene::camera_zoom>("camera_zoom"),
        json::field<&RawScene::frames>("frames", required), json::field<&RawScene::cues>("cues"),
        json::field<&RawScene::flow>("flow"), json::field<&RawScene::notes, read_notes>("notes"),
        json::field<&RawScene::children>("children"), json::field<read_scene_nodes>("nodes"));
    return fields.read(r);
}

support::Result<RawDocument> read_raw_document(json::Reader& r) {
    static const json::Fields<RawDocument> fields(
        "struct RawDocument", json::UnknownKeys::Skip, json::field<check_version>("version"),
        json::field<&RawDocument::scenes, read_scenes>("scenes", required));
    return fields.read(r);
}

// ---- Validation ----

namespace {

// Without a parent the id came from the scene's own children list, which belongs to no node, so
// the message names the scene instead.
support::Error missing_child(NodeId child, std::optional<NodeId> parent) {
    if (parent)
        return support::Error(
            fmt::format("node {} not found (listed in the children of {})", child, *parent));
    return support::Error(fmt::format("node {} not found (listed in the scene's children)", child));
}

} // namespace

// A depth-first walk like the recursive definition (same order, same first cycle, same path), but with
// an explicit stack, so a long chain cannot overflow the call stack, and with the set of nodes already
// walked to the end without a cycle: meeting one again cannot find a cycle (whatever it reaches, it
// reached the first time), so its subtree is not walked again and shared subtrees stay linear.
support::Status check_no_cycles(const NodeTable& nodes, const std::vector<NodeId>& children,
                                std::unordered_set<NodeId>& visited, std::vector<NodeId>& path) {
    // A children list being walked and the index of its next entry. The pointer refers to a list
    // owned by the caller or by the table, and neither changes during the walk.
    struct Pending {
        const std::vector<NodeId>* list;
        std::size_t next;
    };
    std::vector<Pending> stack{{&children, 0}};
    std::unordered_set<NodeId> finished;
    // The caller may pass a path that already has entries. Only those above this depth come from
    // this walk, so at this depth a missing child is blamed on the scene's list and not on
    // path.back().
    const std::size_t base_depth = path.size();
    auto finish = [&](NodeId id) {
        path.pop_back();
        visited.erase(id);
        finished.insert(id);
    };
    while (!stack.empty()) {
        Pending& top = stack.back();
        if (top.next == top.list->size()) {
            stack.pop_back();
            // The bottom stack entry is the starting list, which has no node. Each entry above it
            // belongs to one node on the path, so when such a list ends, its node is path.back().
            if (!stack.empty())
                finish(path.back());
            continue;
        }
        // The index moves on before anything is pushed, so the walk later resumes at the following
        // entry. `top` must not be used after the push below, which may reallocate the stack.
        NodeId id = (*top.list)[top.next++];
        // `visited` holds only nodes on the current path, so a hit closes a loop. With scene
        // children [0], 0 listing 1 and 1 listing 0, the path is [0, 1] when 0 comes up again; the
        // repeated id is not added to the message.
        if (visited.contains(id))
            return support::fail("cycle detected; path: {}", basictypes::debug_list(path));
        if (finished.contains(id))
            continue;
        const auto* node = nodes.find(id);
        if (!node)
            return std::unexpected(missing_child(
                id, path.size() > base_depth ? std::optional<NodeId>(path.back()) : std::nullopt));
        visited.insert(id);
        path.push_back(id);
        // A kind without a children list is finished at once. One with an empty list is pushed and
        // finished on the next round.
        if (const auto* list = node->kind.children())
            stack.push_back({list, 0});
        else
            finish(id);
    }
    return {};
}

support::Result<SingleScene> SingleScene::from_raw(RawScene&& raw) {
    // Comes first because the table stops at the failed node: the checks below would report
    // children with later ids as missing, although the document defines them.
    if (raw.node_error)
        return std::unexpected(std::move(*raw.node_error));
    NodeTable& table = raw.nodes;

    std::unordered_set<NodeId> visited;
    std::vector<NodeId> path;
    // Covers only what the scene's children reach. Lists outside that tree are checked for missing
    // ids by the loop below, but a cycle among them is accepted, so code that follows such lists
    // needs its own guard.
    PW_CHECK(check_no_cycles(table, raw.children, visited, path));

    // Parent links from every list, reached or not, in node order and list order: the last list that names
    // a node wins. A node keeps where it first stands in that list, so that layouts find it at once.
    for (std::uint32_t k = 0; k < table.size(); ++k) {
        const NodeId parent{k};
        const auto* list = table.at(parent).kind.children();
        if (!list)
            continue;
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto* node = table.find((*list)[i]);
            if (!node)
                return std::unexpected(missing_child((*list)[i], parent));
            // If node 2 lists [5, 7, 5], the first 5 sets parent 2 and position 0, and the second
            // finds the parent already set and leaves position 0. If node 4 lists 5 as well, it
            // replaces both values. The scene's own children list is not part of this loop and
            // sets no parent.
            if (node->parent != parent) {
                node->parent = parent;
                node->position = static_cast<std::uint32_t>(i);
            }
        }
    }

    return SingleScene{
        .name = std::move(raw.name),
        .width = std::move(raw.width),
        .height = std::move(raw.height),
        .background = std::move(raw.background),
        .camera_x = std::move(raw.camera_x),
        .camera_y = std::move(raw.camera_y),
        .camera_zoom = std::move(raw.camera_zoom),
        .frames = raw.frames,
        .cues = std::move(raw.cues),
        .flow = raw.flow,
        .notes = std::move(raw.notes),
        .children = std::move(raw.children),
        .nodes = std::move(table),
        .info = std::move(raw.info),
    };
}

namespace {

support::Result<AnimationDef> read_animation(std::string_view text) {
    json::Reader reader(text);
    // The whole text is parsed before any scene is validated, so a parse error in the last scene
    // is reported ahead of a missing child in the first.
    RawDocument doc = PW_TRY(read_raw_document(reader));
    PW_CHECK(reader.finish());

    // resolve and frame_count compute scenes.size() - 1, which would wrap for an empty list.
    if (doc.scenes.empty())
        return support::fail("animation must contain at least one scene");

    AnimationDef def;
    def.scenes.reserve(doc.scenes.size());
    for (std::size_t i = 0; i < doc.scenes.size(); ++i) {
        auto scene = SingleScene::from_raw(std::move(doc.scenes[i]));
        if (!scene)
            return support::fail("scene {}: {}", i, scene.error().message());
        def.scenes.push_back(std::move(*scene));
    }

    // Start frames and frame numbers are 32-bit: a total that does not fit would wrap them.
    std::uint64_t start = 0;
    def.scene_starts.reserve(def.scenes.size());
    for (const auto& scene : def.scenes) {
        // The cast loses nothing, as the check after each addition has already refused a sum above
        // 32 bits. Scenes of 30, 0 and 45 frames get the starts 0, 30 and 30, with a total of 75.
        def.scene_starts.push_back(static_cast<std::uint32_t>(start));
        start += scene.frames;
        if (start > std::numeric_limits<std::uint32_t>::max())
            return support::fail("animation has more than 4294967295 frames in total");
    }
    return def;
}

} // namespace

support::Result<AnimationDef> AnimationDef::from_json(std::string_view text) {
    try {
        return read_animation(text);
    } catch (const std::bad_alloc&) {
        return support::fail("out of memory while reading the animation document");
    }
}

// ---- Frames ----

std::pair<const SingleScene&, std::uint32_t> AnimationDef::resolve(std::uint32_t frame,
                                                                   FrameSelector selector) const {
    std::size_t last = scenes.size() - 1;
    if (auto* local = std::get_if<FrameSelector::Scene>(&selector.value)) {
        // The minimum is taken in 64 bits, before the cast, so a huge index ends at the last scene
        // even where size_t is narrower. The frame is already local and passes through unchanged.
        std::size_t index = static_cast<std::size_t>(std::min<std::uint64_t>(local->index, last));
        return {scenes[index], frame};
    }
    // The last scene starting at or before the frame; a scene of 0 frames shares its start with the next
    // one and is passed over.
    std::size_t count = static_cast<std::size_t>(
        std::upper_bound(scene_starts.begin(), scene_starts.end(), frame) - scene_starts.begin());
    // With the starts 0, 30 and 30, frame 29 gives count 1, hence scene 0 and local frame 29.
    // Frame 30 gives count 3, hence scene 2 and local frame 0; frame 100 stays in scene 2 as local
    // frame 70.
    std::size_t index = std::min(count == 0 ? 0 : count - 1, last);
    std::uint32_t start = index < scene_starts.size() ? scene_starts[index] : 0;
    return {scenes[index], frame >= start ? frame - start : 0};
}

std::uint32_t AnimationDef::frame_count(FrameSelector selector) const {
    // resolve is used here only for its clamping of the scene index; the frame 0 plays no part in
    // the result.
    if (std::holds_alternative<FrameSelector::Scene>(selector.value))
        return resolve(0, selector).first.frames;
    std::size_t last = scenes.size() - 1;
    std::uint32_t start = last < scene_starts.size() ? scene_starts[last] : 0;
    // The last start plus the last length is the sum of all scenes, 30 + 45 = 75 in the example
    // above. It fits 32 bits because read_animation refuses longer documents.
    return start + scenes[last].frames;
}

namespace {

support::Result<renderer_core::scene::Scene> evaluate_scene(const SingleScene& single,
                                                            std::uint32_t local_frame,
                                                            const std::atomic<bool>* abandon,
                                                            std::uint32_t frame) {
    namespace scene = renderer_core::scene;
    // Expressions see the scene-local frame; the number the caller asked for is passed along for
    // error messages.
    eval::EvalCtx ctx(single, local_frame, abandon, frame);
    auto span = PW_SPAN_DEBUG("engine::eval", "frame", ("frame", local_frame));

    scene::Scene out;
    out.fill_color = PW_TRY(eval::eval_guarded(single.background, ctx)).color;
    const std::size_t visible = PW_TRY(eval::count_visible(ctx, single.children));
    // Asked before the reservation, so that a refusal returns before the memory is allocated.
    PW_CHECK(ctx.grow_scene(visible, sizeof(scene::Node)));
    out.children.reserve(visible);
    for (NodeId id : single.children) {
        const nodes::Node* node = PW_TRY(ctx.node(id));
        if (!ctx.visible(*node))
            continue;
        out.children.push_back(PW_TRY(nodes::eval(*node, ctx)));
    }
    // The size comes after the nodes, which evaluate it themselves whenever they need it.
    out.width = PW_TRY(eval::eval_guarded(single.width, ctx));
    out.height = PW_TRY(eval::eval_guarded(single.height, ctx));
    auto attr = [](const std::optional<values::FloatExpr>& expr) { return expr ? &*expr : nullptr; };
    // The camera is evaluated last because it takes the finished width and height. An attribute
    // the document leaves out is passed as null.
    out.camera = PW_TRY(nodes::eval_camera(attr(single.camera_zoom), attr(single.camera_x),
                                           attr(single.camera_y), ctx, out.width, out.height));
    return out;
}

} // namespace

support::Result<renderer_core::scene::Scene>
AnimationDef::build_scene(std::uint32_t frame, FrameSelector selector,
                          const std::atomic<bool>* abandon) const {
    auto [single, local_frame] = resolve(frame, selector);
    support::Result<renderer_core::scene::Scene> result = eval::out_of_memory();
    // Looked up on the calling thread and installed again inside the lambda, which runs on another
    // thread. The scoped object there must outlive evaluate_scene, so that text is measured the
    // same way throughout.
    layout::TextMeasurer* measurer = layout::installed_measurer();
    const bool ran = support::run_with_stack(support::deep_stack_bytes, [&] {
        std::optional<layout::ScopedTextMeasurer> same;
        if (measurer)
            same.emplace(*measurer);
        try {
            result = evaluate_scene(single, local_frame, abandon, frame);
        } catch (const std::bad_alloc&) {
            result = eval::out_of_memory();
        }
    });
    // The lambda did not run, so nothing was evaluated; callers see the same error as when memory
    // runs out during evaluation.
    if (!ran)
        return eval::out_of_memory();
    return result;
}

} // namespace engine::animdef
