#pragma once
// The state of the running player that the window loop drives (player/window.cpp): the playback
// position and play state, the playback clock, and the pictures of the clean and presenter views.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "player/frame_cache.hpp"
#include "player/package.hpp"
#include "player/timeline.hpp"
#include "scene/scene.hpp"

struct SDL_Window;

namespace player::open {

struct PlayerWindow {
    std::shared_ptr<SDL_Window> window;
    bool notes = false; // presenter view (slide above the notes strip) instead of the clean view
    // The picture of the last draw when the window surface cannot take it directly.
    std::vector<std::uint32_t> scratch;
};

struct PlayerApp {
    // Declared first so that it is released last: the extracted images outlive everything that may still
    // read them.
    TempDirGuard temp_dir;
    // Released after the request channel's sending end and before the directory: the thread is joined
    // while the images are still there.
    CacheThread cache_thread;
    SharedFrameIndex frame_index;
    SharedAnimations animations;
    std::unordered_set<std::uint32_t> cue_frames;
    std::unordered_set<std::uint32_t> stop_frames;
    std::vector<SceneSegmentInfo> segments;
    std::map<std::uint32_t, PlayerWindow> windows; // by the window system's id
    std::shared_ptr<SharedFrameCache> cache;
    RequestSender request_tx;
    std::uint32_t fps = 0;
    std::uint32_t current = 0;
    bool twin_view = false;
    bool paused = true;
    bool reverse = false;
    std::chrono::steady_clock::time_point last_step;

    // The notes strip last built, with what it was built for: the notes are laid out once per step and
    // strip size, not at every redraw of a presenter view.
    struct NotesStrip {
        std::size_t segment;
        std::size_t notes; // the segment's count of notes
        std::uint64_t step;
        std::uint32_t width;
        std::uint32_t height;
        std::optional<renderer_core::scene::Scene> scene; // none: the step has no notes
    };
    mutable std::optional<NotesStrip> notes_strip = {};

    std::uint32_t total() const { return frame_index->size(); }

    // One playback step in the playing direction, pausing on cue and stop frames and at the ends.
    void advance_frame();
    void jump_to_next_cue();
    void jump_to_prev_cue();

    // The play-state keys: ArrowRight/PageDown, ArrowLeft/PageUp, Home, End.
    void press_forward();
    void press_backward();
    void go_home();
    void go_end();

    // The playback clock: steps when a period has passed since the last step (which sets `stepped`) and
    // tells when to wake up next; nothing while paused (wait for events).
    struct Tick {
        bool stepped = false;
        std::optional<std::chrono::steady_clock::time_point> wake_at;
    };
    Tick clock_tick(std::chrono::steady_clock::time_point now);

    // The pictures of the two views into a width × height buffer; false when nothing was drawn (the
    // frame failed to build). The clean view copies the cached frame when the cache holds it at this size.
    bool draw_clean_view(std::uint32_t width, std::uint32_t height, std::span<std::uint32_t> buffer) const;
    bool draw_presenter_view(std::uint32_t width, std::uint32_t height,
                             std::span<std::uint32_t> buffer) const;
    // The strip scene of the current frame's notes for a strip of width × strip pixels, built when the
    // segment, step or size changed; null when the frame's step has no notes.
    const renderer_core::scene::Scene* notes_strip_for(std::uint32_t width, std::uint32_t strip) const;
    // The texts of the current frame's notes (none when its step has none).
    std::vector<std::string_view> current_notes() const;

private:
    // The segment of the current frame; segments.size() when none holds it.
    std::size_t current_segment() const;
};

// The height of the notes strip of a presenter window of height h.
std::uint32_t strip_height(std::uint32_t window_height);

} // namespace player::open
