#pragma once
// Temporary stand-in until the json branch lands.
#include <cstdint>
#include <functional>
namespace engine::basictypes {
struct NodeId {
    std::uint32_t value;
    friend bool operator==(NodeId, NodeId) = default;
    friend auto operator<=>(NodeId, NodeId) = default;
};
struct FrameId {
    std::uint32_t value;
    friend bool operator==(FrameId, FrameId) = default;
    friend auto operator<=>(FrameId, FrameId) = default;
};
} // namespace engine::basictypes
template <> struct std::hash<engine::basictypes::NodeId> {
    std::size_t operator()(engine::basictypes::NodeId id) const noexcept { return id.value; }
};
#include "support/json_reader.hpp"
#include <fmt/format.h>
namespace engine::basictypes {
inline support::Result<NodeId> read_node_id(support::json::Reader& r) {
    std::int64_t v = PW_TRY(support::json::read_i64(r, "i64"));
    if (v == -1)
        return NodeId{0xffffffffu};
    if (v < 0 || v > 0xffffffffll)
        return std::unexpected(
            r.error(fmt::format("invalid node id {}: expected a non-negative index or -1 (scene/root)", v)));
    return NodeId{static_cast<std::uint32_t>(v)};
}
inline support::Result<FrameId> read_frame_id(support::json::Reader& r) {
    return FrameId{PW_TRY(support::json::read_u32(r, "u32"))};
}
} // namespace engine::basictypes
template <> struct fmt::formatter<engine::basictypes::NodeId> : fmt::formatter<std::uint32_t> {
    auto format(engine::basictypes::NodeId id, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "NodeId({})", id.value);
    }
};
template <> struct fmt::formatter<engine::basictypes::FrameId> : fmt::formatter<std::uint32_t> {
    auto format(engine::basictypes::FrameId id, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "FrameId({})", id.value);
    }
};
