#pragma once
// The presenter's notes strip: which notes belong to the current step of a scene, and the small scene
// tree that shows them (light text on a dark band, one note per line).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/animdef.hpp"
#include "renderer_core/scene.hpp"

namespace player::notes {

// The texts of the notes whose cue index is the step of `frame` (the number of cue frames below it,
// repeats counted), in list order.
std::vector<std::string_view> notes_for_segment(const std::vector<std::uint32_t>& cue_frames,
                                                const std::vector<engine::animdef::Note>& notes,
                                                std::uint32_t frame);

// The strip scene for a strip of width × strip_height pixels; `texts` is not empty.
renderer_core::scene::Scene build_notes_scene(const std::vector<std::string_view>& texts, std::uint32_t width,
                                              std::uint32_t strip_height);

} // namespace player::notes
