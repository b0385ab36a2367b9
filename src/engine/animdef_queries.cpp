#include "engine/animdef_queries.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "support/json_writer.hpp"

namespace engine::animdef {

std::vector<std::uint32_t> SingleScene::key_frames() const {
    std::unordered_set<std::uint32_t> set{0};
    for (const auto& node : nodes) {
        set.insert(node.start.value);
        if (node.end)
            set.insert(node.end->value);
    }
    std::vector<std::uint32_t> frames(set.begin(), set.end());
    std::sort(frames.begin(), frames.end());
    return frames;
}

std::vector<std::uint32_t> AnimationDef::key_frames() const {
    std::vector<std::uint32_t> frames;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        std::uint32_t start = i < scene_starts.size() ? scene_starts[i] : 0;
        for (std::uint32_t local : scenes[i].key_frames()) {
            // A frame past the last representable one saturates instead of wrapping to an early frame.
            std::uint32_t global;
            if (__builtin_add_overflow(start, local, &global))
                global = std::numeric_limits<std::uint32_t>::max();
            frames.push_back(global);
        }
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

std::vector<SceneInfo> AnimationDef::scene_infos() const {
    std::vector<SceneInfo> infos;
    infos.reserve(scenes.size());
    for (const auto& scene : scenes)
        infos.push_back(
            {scene.name, scene.key_frames(), scene.cues, scene.flow, scene.notes, scene.frames, scene.info});
    return infos;
}

namespace {

void write_bounds(support::json::Writer& w, const NodeBounds& b) {
    w.begin_object();
    w.key("x");
    w.f32(b.x);
    w.key("y");
    w.f32(b.y);
    w.key("width");
    w.f32(b.width);
    w.key("height");
    w.f32(b.height);
    w.end_object();
}

} // namespace

void write_json(std::string& out, const NodeBounds& bounds) {
    support::json::Writer w(out);
    write_bounds(w, bounds);
}

void write_json(std::string& out, const NodeBoundsMap& map) {
    support::json::Writer w(out);
    w.begin_object();
    for (const auto& [id, bounds] : map) {
        w.key(std::to_string(id));
        write_bounds(w, bounds);
    }
    w.end_object();
}

} // namespace engine::animdef
