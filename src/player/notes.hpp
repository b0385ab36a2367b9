#pragma once
// The presenter's notes strip: which notes belong to the current step of a scene, and the small scene
// tree that shows them (light text on a dark band, one note per line).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/animdef.hpp"
#include "scene/scene.hpp"

namespace player::notes {

// The step of `frame`: the number of cue frames below it, repeats counted.
std::uint64_t step_of(const std::vector<std::uint32_t>& cue_frames, std::uint32_t frame);

// The texts of the notes whose cue index is the step of `frame` (the number of cue frames below it,
// repeats counted), in list order.
std::vector<std::string_view> notes_for_segment(const std::vector<std::uint32_t>& cue_frames,
                                                const std::vector<engine::animdef::Note>& notes,
                                                std::uint32_t frame);

// What of `texts` a strip of width × strip_height pixels can show: whole notes while they may still reach
// into it, each cut after as many lines and characters as the strip can hold (at least one note, so an
// empty note still shows the strip). Its cost depends on the strip's size, not on the notes'.
std::vector<std::string_view> visible_notes(const std::vector<std::string_view>& texts, std::uint32_t width,
                                            std::uint32_t strip_height);

// The strip scene for a strip of width × strip_height pixels; `texts` is not empty. Only what
// visible_notes keeps is laid out, and the text node measures that much.
renderer_core::scene::Scene build_notes_scene(const std::vector<std::string_view>& texts, std::uint32_t width,
                                              std::uint32_t strip_height);

} // namespace player::notes
