#pragma once
// Node ids and frame numbers: the two small value types that run through the animation document and
// every message about nodes.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/json_reader.hpp"

namespace engine::basictypes {

// The 0-based position of a node in its scene's `nodes` array; the largest value names the scene itself
// (written -1 in documents).
struct NodeId {
    std::uint32_t value = 0;

    static constexpr NodeId scene_root() { return NodeId{0xFFFFFFFF}; }
    constexpr bool is_scene_root() const { return value == 0xFFFFFFFF; }
    friend constexpr auto operator<=>(NodeId, NodeId) = default;
};

// A frame number; scene-local in node definitions and keyframe tracks.
struct FrameId {
    std::uint32_t value = 0;
    friend constexpr auto operator<=>(FrameId, FrameId) = default;
};

// An integer: -1 for the scene root, else 0 to 4294967295. Non-integers fail with the reader's invalid
// type message expecting "i64", integers beyond i64 with its invalid value message, other integers with
// "invalid node id {}: expected a non-negative index or -1 (scene/root)".
support::Result<NodeId> read_node_id(support::json::Reader& reader);
// An unsigned 32-bit integer; anything else fails with the reader's messages expecting "u32".
support::Result<FrameId> read_frame_id(support::json::Reader& reader);

// "[NodeId(0), NodeId(1)]": how messages show a list of ids.
std::string debug_list(std::span<const NodeId> ids);

} // namespace engine::basictypes

template <> struct std::hash<engine::basictypes::NodeId> {
    std::size_t operator()(engine::basictypes::NodeId id) const noexcept {
        return std::hash<std::uint32_t>{}(id.value);
    }
};

// Debug texts: NodeId(7), FrameId(30).
template <> struct fmt::formatter<engine::basictypes::NodeId> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    template <class Context> auto format(engine::basictypes::NodeId id, Context& ctx) const {
        return fmt::format_to(ctx.out(), "NodeId({})", id.value);
    }
};

template <> struct fmt::formatter<engine::basictypes::FrameId> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    template <class Context> auto format(engine::basictypes::FrameId id, Context& ctx) const {
        return fmt::format_to(ctx.out(), "FrameId({})", id.value);
    }
};
