#pragma once
// A package's frames on one global numbering: which document and frame each global frame comes from, the
// scenes placed on it, and the frames at which playback pauses.

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "engine/animdef.hpp"
#include "support/error.hpp"

namespace player::open {

// Where global frame g comes from: a document and the frame in that document's own global numbering.
struct FrameRef {
    std::size_t document;
    std::uint32_t frame;
};

// The global frame numbering: all frames of the first document, then all of the second, and so on. It
// keeps one run per document, so a document of billions of frames costs no more than one of ten.
class FrameIndex {
public:
    // Appends a document's frames (none when `count` is 0). False, with nothing appended, when the total
    // would no longer fit a 32-bit frame number.
    bool append(std::size_t document, std::uint32_t count);

    std::uint32_t size() const { return total_; }
    bool empty() const { return total_ == 0; }
    // The source of global frame `global` < size().
    FrameRef operator[](std::uint32_t global) const;

private:
    struct Run {
        std::uint32_t start; // first global frame
        std::size_t document;
    };
    std::vector<Run> runs_; // ascending by start, one per document with frames
    std::uint32_t total_ = 0;
};

struct SceneSegmentInfo {
    std::vector<std::uint32_t> cue_frames; // scene-local, as written
    std::vector<engine::animdef::Note> notes;
    std::uint32_t start = 0; // first global frame
    std::uint32_t frame_count = 0;
};

struct Timeline {
    FrameIndex frame_index;
    std::vector<SceneSegmentInfo> segments;        // global order
    std::unordered_set<std::uint32_t> cue_frames;  // global frames with a cue
    std::unordered_set<std::uint32_t> stop_frames; // last frames of scenes that do not flow on
};

// Fails with "package has more than 4294967295 frames" when the documents' frames do not fit one 32-bit
// numbering.
support::Result<Timeline> build_timeline(const std::vector<engine::animdef::AnimationDef>& animations);

} // namespace player::open
