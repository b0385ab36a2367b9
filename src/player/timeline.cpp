// The global frame numbering of a package's documents, with the scenes placed on it and the frames at
// which playback pauses.

#include "player/timeline.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace player::open {

namespace {

constexpr std::uint64_t max_frames = std::numeric_limits<std::uint32_t>::max();

} // namespace

bool FrameIndex::append(std::size_t document, std::uint32_t count) {
    if (std::uint64_t{total_} + count > max_frames)
        return false;
    if (count == 0)
        return true;
    runs_.push_back({total_, document});
    total_ += count;
    return true;
}

FrameRef FrameIndex::operator[](std::uint32_t global) const {
    // The last run starting at or before the frame.
    const auto after =
        std::upper_bound(runs_.begin(), runs_.end(), global,
                         [](std::uint32_t frame, const Run& run) { return frame < run.start; });
    const Run& run = *std::prev(after);
    return {run.document, global - run.start};
}

support::Result<Timeline> build_timeline(const std::vector<engine::animdef::AnimationDef>& animations) {
    Timeline timeline;
    for (std::size_t d = 0; d < animations.size(); ++d) {
        const auto& animation = animations[d];
        const std::uint64_t base = timeline.frame_index.size();
        if (!timeline.frame_index.append(d,
                                         animation.frame_count({engine::animdef::FrameSelector::Global{}})))
            return support::fail("package has more than {} frames", max_frames);
        std::uint64_t offset = 0;
        for (const auto& scene : animation.scenes) {
            const std::uint64_t start = base + offset;
            // Cues are not range-checked: one at or past the scene's end lands in a later frame. One past
            // every 32-bit frame number can never be reached and is left out.
            for (const std::uint32_t cue : scene.cues)
                if (start + cue <= max_frames)
                    timeline.cue_frames.insert(static_cast<std::uint32_t>(start + cue));
            timeline.segments.push_back({.cue_frames = scene.cues,
                                         .notes = scene.notes,
                                         .start = static_cast<std::uint32_t>(std::min(start, max_frames)),
                                         .frame_count = scene.frames});
            offset += scene.frames;
            if (scene.frames > 0 && !scene.flow && start + scene.frames - 1 <= max_frames)
                timeline.stop_frames.insert(static_cast<std::uint32_t>(start + scene.frames - 1));
        }
    }
    return timeline;
}

} // namespace player::open
