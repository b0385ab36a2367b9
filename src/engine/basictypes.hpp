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
#include <fmt/format.h>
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
