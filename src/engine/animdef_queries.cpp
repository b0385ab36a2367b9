#include "engine/animdef_queries.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <unordered_set>

#include "engine/eval.hpp"
#include "engine/eval_auto_position.hpp"
#include "engine/eval_auto_size.hpp"
#include "engine/eval_expr.hpp"
#include "engine/eval_node.hpp"
#include "engine/layout.hpp"
#include "support/json_writer.hpp"
#include "support/stack_thread.hpp"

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
            constexpr std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
            frames.push_back(local > last - start ? last : start + local);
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

using renderer_core::transform::AffineTransform;

double value_or(const support::Result<double>& result, double fallback) {
    return result ? *result : fallback;
}

// Where a node's explicit coordinates are: the box of the kinds that hold one, the point of the path
// commands; none for a path or a close.
const nodes::Position* position_of(const nodes::NodeKind& kind) {
    return nodes::visit_kind(
        [](const auto& k) -> const nodes::Position* {
            if constexpr (requires { k.node_box; })
                return &k.node_box.position;
            else if constexpr (requires { k.position; })
                return &k.position;
            else
                return nullptr;
        },
        kind);
}

bool has_own_transform(const nodes::NodeKind& kind) {
    return kind.holds<nodes::NodeKind::Group>() || kind.holds<nodes::NodeKind::Rect>() ||
           kind.holds<nodes::NodeKind::Ellipse>() || kind.holds<nodes::NodeKind::Text>() ||
           kind.holds<nodes::NodeKind::Image>();
}

// The node's bounds placed by `parent`, and the transform its children are placed by.
std::pair<NodeBounds, AffineTransform> node_bounds(const nodes::Node& node, const eval::EvalCtx& ctx,
                                                   const AffineTransform& parent) {
    const nodes::Position* position = position_of(node.kind);
    // Text lines and spans have no box of their own here: they always take their automatic size.
    const nodes::NodeBox* box = nodes::layout_box(node);
    bool no_x = node.kind.holds<nodes::NodeKind::Path>() || node.kind.holds<nodes::NodeKind::Close>();
    // Every attribute that fails takes its default alone.
    double x = 0;
    double y = 0;
    if (!no_x) {
        x = value_or(nodes::explicit_or(position->x, ctx, [&] { return nodes::auto_x(node, ctx); }), 0);
        y = value_or(nodes::explicit_or(position->y, ctx, [&] { return nodes::auto_y(node, ctx); }), 0);
    }
    double width = value_or(nodes::get_width(node, ctx), 0);
    double height = value_or(nodes::get_height(node, ctx), 0);

    AffineTransform m = parent;
    std::array<AffineTransform::Point, 4> corners;
    if (has_own_transform(node.kind)) {
        double scale_x = value_or(nodes::eval_or(box->scale_x, ctx, 1.0), 1);
        double scale_y = value_or(nodes::eval_or(box->scale_y, ctx, 1.0), 1);
        double rotation = value_or(nodes::eval_or(box->rotation, ctx, 0.0), 0);
        double pivot_x = value_or(nodes::eval_or_else(box->pivot_x, ctx, width), width * 0.5);
        double pivot_y = value_or(nodes::eval_or_else(box->pivot_y, ctx, height), height * 0.5);
        // Placed exactly as drawing places the node.
        m = renderer_core::transform::positional_transform(parent, x, y, scale_x, scale_y, rotation,
                                                           float(pivot_x), float(pivot_y));
        float w = float(width), h = float(height);
        corners = {m.map_point(0, 0), m.map_point(w, 0), m.map_point(0, h), m.map_point(w, h)};
    } else {
        float fx = float(x), fy = float(y), w = float(width), h = float(height);
        corners = {m.map_point(fx, fy), m.map_point(fx + w, fy), m.map_point(fx, fy + h),
                   m.map_point(fx + w, fy + h)};
    }

    // Comparisons skip a NaN coordinate as long as another corner has a number.
    float min_x = std::numeric_limits<float>::infinity(), min_y = min_x;
    float max_x = -min_x, max_y = -min_x;
    for (const auto& p : corners) {
        if (p.x < min_x)
            min_x = p.x;
        if (p.x > max_x)
            max_x = p.x;
        if (p.y < min_y)
            min_y = p.y;
        if (p.y > max_y)
            max_y = p.y;
    }
    return {NodeBounds{min_x, min_y, max_x - min_x, max_y - min_y}, m};
}

void write_bounds(support::json::Writer& w, const NodeBounds& b) {
    w.f32_object({{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}});
}

} // namespace

void collect_world_bounds(const NodeTable& nodes, NodeId id, const eval::EvalCtx& ctx,
                          const AffineTransform& parent, NodeBoundsMap& out) {
    // A node listed more than once is walked more than once, and the last walk's bounds stand. The walk
    // goes in reverse (children last to first, each node after its children), where the first bounds of
    // a node stand, so a node met again is passed over with everything below it: a subtree listed twice
    // at each of many levels costs no more than once. A `leave` entry marks where a node's children end,
    // so `on_path` holds the nodes being walked.
    struct Pending {
        NodeId id;
        AffineTransform parent;
        bool leave;
        NodeBounds bounds;
    };
    NodeBoundsMap found;
    layout::TextMeasurer* measurer = layout::installed_measurer();
    const auto walk = [&] {
        std::optional<layout::ScopedTextMeasurer> same;
        if (measurer)
            same.emplace(*measurer);
        std::vector<Pending> stack{{id, parent, false, {}}};
        std::unordered_set<NodeId> on_path;
        while (!stack.empty()) {
            Pending item = stack.back();
            stack.pop_back();
            if (item.leave) {
                on_path.erase(item.id);
                found.try_emplace(std::uint64_t{item.id.value}, item.bounds);
                continue;
            }
            const nodes::Node* node = nodes.find(item.id);
            // Children lists that lead back to a node being walked exist only among nodes that the scene's
            // own tree never reaches.
            if (!node || on_path.contains(item.id) || found.contains(std::uint64_t{item.id.value}))
                continue;
            const auto [bounds, m] = node_bounds(*node, ctx, item.parent);
            on_path.insert(item.id);
            stack.push_back({item.id, {}, true, bounds});
            if (const std::vector<NodeId>* children = node->kind.children())
                for (NodeId child : *children)
                    stack.push_back({child, m, false, {}});
        }
    };
    // Automatic sizes of deep trees evaluate as deep as frames do, so on a stack of the same size. Without
    // one, or without memory, the node has no bounds.
    try {
        if (!support::run_with_stack(support::deep_stack_bytes, walk))
            return;
    } catch (const std::bad_alloc&) {
        return;
    }
    for (auto& [node, bounds] : found)
        out.insert_or_assign(node, bounds);
}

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
