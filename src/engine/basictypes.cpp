/*
 * Reads node ids and frame numbers from JSON and formats id lists for messages, passing the
 * reader's own failures on unchanged.
 */
#include "engine/basictypes.hpp"

namespace engine::basictypes {

support::Result<NodeId> read_node_id(support::json::Reader& reader) {
    const std::int64_t value = PW_TRY(support::json::read_i64(reader, "i64"));
    // Tested before the range check, which would refuse -1 like other negatives; -2 and 4294967296
    // both fail there.
    if (value == -1)
        return NodeId::scene_root();
    if (value < 0 || value > 0xFFFFFFFF)
        return std::unexpected(reader.error(
            fmt::format("invalid node id {}: expected a non-negative index or -1 (scene/root)", value)));
    return NodeId{static_cast<std::uint32_t>(value)};
}

support::Result<FrameId> read_frame_id(support::json::Reader& reader) {
    return FrameId{PW_TRY(support::json::read_u32(reader, "u32"))};
}

std::string debug_list(std::span<const NodeId> ids) {
    return fmt::format("[{}]", fmt::join(ids, ", "));
}

} // namespace engine::basictypes
