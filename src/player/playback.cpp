// The play state of the player: steps, cue jumps, the keys that move the position, the playback clock,
// and the pictures of the clean and presenter views.

#include "player/playback.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "player/frame_helper.hpp"
#include "player/notes.hpp"
#include "renderer_raster/render.hpp"
#include "support/interrupt.hpp"

namespace player::open {

// Moves the position one frame in the current direction and sets paused when there is a reason to
// stop. The cue and stop tests look at the frame just reached, not the one being left, so playback
// that stopped on a cue can leave it with the next call.
void PlayerApp::advance_frame() {
    const std::uint32_t count = total();
    if (reverse) {
        if (current == 0) {
            paused = true;
            return;
        }
        --current;
        if (current == 0 || cue_frames.contains(current) || stop_frames.contains(current))
            paused = true;
        return;
    }
    // The sum is widened to 64 bits so that it can't wrap. With a total of 10, frame 8 steps to 9,
    // and the next call finds no frame after 9 and only pauses.
    if (std::uint64_t{current} + 1 < count) {
        ++current;
        if (cue_frames.contains(current) || stop_frames.contains(current))
            paused = true;
    } else {
        paused = true;
    }
}

// Scans the whole collection for the smallest cue above the position, so the result doesn't depend
// on its order: from frame 10 with cues 10, 40 and 25 it lands on 25. With no later cue it goes to
// the last frame.
void PlayerApp::jump_to_next_cue() {
    std::optional<std::uint32_t> next;
    for (const std::uint32_t cue : cue_frames)
        if (cue > current && (!next || cue < *next))
            next = cue;
    current = next ? *next : total() - 1;
    paused = true;
    reverse = false;
}

void PlayerApp::jump_to_prev_cue() {
    std::optional<std::uint32_t> previous;
    for (const std::uint32_t cue : cue_frames)
        if (cue < current && (!previous || cue > *previous))
            previous = cue;
    current = previous ? *previous : 0;
    paused = true;
    reverse = true;
}

// From a pause this steps at once instead of waiting for the clock. Running backward, it only
// turns the direction; already running forward, it jumps to the next cue.
void PlayerApp::press_forward() {
    if (paused) {
        // Both flags are set before the step because advance_frame reads the direction and may
        // pause again, when the new frame is a cue for instance.
        paused = false;
        reverse = false;
        advance_frame();
    } else if (reverse) {
        reverse = false;
    } else {
        jump_to_next_cue();
    }
}

void PlayerApp::press_backward() {
    if (paused) {
        paused = false;
        reverse = true;
        advance_frame();
    } else if (!reverse) {
        reverse = true;
    } else {
        jump_to_prev_cue();
    }
}

void PlayerApp::go_home() {
    current = 0;
    paused = true;
}

void PlayerApp::go_end() {
    current = total() - 1;
    paused = true;
}

PlayerApp::Tick PlayerApp::clock_tick(std::chrono::steady_clock::time_point now) {
    if (paused)
        return {};
    const auto period = std::chrono::nanoseconds(1'000'000'000) / std::max<std::uint32_t>(fps, 1);
    // A last_step later than now counts as no time elapsed.
    const auto elapsed = std::max(now - last_step, std::chrono::steady_clock::duration::zero());
    if (elapsed < period)
        return {.stepped = false, .wake_at = last_step + period};
    // Counting restarts from now, so a late tick is not made up for: at 30 fps, a call 100 ms
    // after the last step still moves a single frame.
    last_step = now;
    advance_frame();
    return {.stepped = true, .wake_at = now + period};
}

bool PlayerApp::draw_clean_view(std::uint32_t width, std::uint32_t height,
                                std::span<std::uint32_t> buffer) const {
    const std::size_t pixels = std::size_t{width} * height;
    {
        // Readers share the lock, and it is released at the end of this block, before the slower
        // drawing below.
        std::shared_lock lock(cache->lock);
        const FrameCache& held = cache->cache;
        if (held.width == width && held.height == height) {
            const auto entry = held.frames.find(current);
            // The copy needs exactly one stored value per pixel and a buffer with room for them;
            // otherwise the frame is drawn anew.
            if (entry != held.frames.end() && entry->second.size() == pixels && buffer.size() >= pixels) {
                std::memcpy(buffer.data(), entry->second.data(), pixels * sizeof(std::uint32_t));
                return true;
            }
        }
    }
    const FrameRef ref = (*frame_index)[current];
    if (cache->helpers)
        return cache->helpers->draw({.frame = ref, .width = width, .height = height}, buffer,
                                    &support::InterruptScope::flag());
    const auto scene =
        (*animations)[ref.document].build_scene(ref.frame, {engine::animdef::FrameSelector::Global{}});
    if (!scene)
        return false;
    return renderer_raster::render_scene_to_buffer(*scene, width, height, buffer).has_value();
}

// Takes 22% of the window, at least 80 pixels but never more than half: 1080 gives 237, 300 gives
// 80, 100 gives 50. A height of 1 gives 0, which draw_presenter_view treats as no strip.
std::uint32_t strip_height(std::uint32_t window_height) {
    const float h = static_cast<float>(window_height);
    return static_cast<std::uint32_t>(std::min(std::max(0.22f * h, 80.0f), h / 2.0f));
}

std::vector<std::string_view> PlayerApp::current_notes() const {
    const std::size_t found = current_segment();
    if (found == segments.size())
        return {};
    const auto& segment = segments[found];
    return notes::notes_for_segment(segment.cue_frames, segment.notes, current - segment.start);
}

std::size_t PlayerApp::current_segment() const {
    // The segment count stands for "no segment holds this frame"; callers compare against it
    // before indexing.
    std::size_t found = segments.size();
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const auto& segment = segments[s];
        // The range is half open: start 100 with 50 frames covers 100 to 149.
        if (segment.start <= current &&
            std::uint64_t{current} < std::uint64_t{segment.start} + segment.frame_count) {
            found = s;
            break;
        }
    }
    return found;
}

// Keeps the last strip built and rebuilds it only when part of its key changes, so frames within
// one step reuse the scene. The returned pointer refers to that kept strip and holds only until
// the next rebuild.
const renderer_core::scene::Scene* PlayerApp::notes_strip_for(std::uint32_t width,
                                                              std::uint32_t strip) const {
    const std::size_t found = current_segment();
    if (found == segments.size())
        return nullptr;
    const auto& segment = segments[found];
    const std::uint32_t frame = current - segment.start;
    const std::uint64_t step = notes::step_of(segment.cue_frames, frame);
    if (!notes_strip || notes_strip->segment != found || notes_strip->notes != segment.notes.size() ||
        notes_strip->step != step || notes_strip->width != width || notes_strip->height != strip) {
        notes_strip = NotesStrip{.segment = found,
                                 .notes = segment.notes.size(),
                                 .step = step,
                                 .width = width,
                                 .height = strip,
                                 .scene = {}};
        const auto texts = notes::notes_for_segment(segment.cue_frames, segment.notes, frame);
        // Without texts the scene stays empty but the key is kept, so the null answer is
        // remembered too.
        if (!texts.empty())
            notes_strip->scene = notes::build_notes_scene(texts, width, strip);
    }
    return notes_strip->scene ? &*notes_strip->scene : nullptr;
}

bool PlayerApp::draw_presenter_view(std::uint32_t width, std::uint32_t height,
                                    std::span<std::uint32_t> buffer) const {
    const FrameRef ref = (*frame_index)[current];
    if (cache->helpers) {
        PictureOrder order{
            .frame = ref, .width = width, .height = height, .strip = 0, .notes = current_notes()};
        // The strip height stays 0 unless there are notes to show.
        if (!order.notes.empty())
            order.strip = strip_height(height);
        return cache->helpers->draw(order, buffer, &support::InterruptScope::flag());
    }
    const auto scene =
        (*animations)[ref.document].build_scene(ref.frame, {engine::animdef::FrameSelector::Global{}});
    if (!scene)
        return false;
    const std::uint32_t strip = strip_height(height);
    const renderer_core::scene::Scene* strip_scene = strip == 0 ? nullptr : notes_strip_for(width, strip);
    // With no strip to show, the scene gets the full window height.
    if (!strip_scene)
        return renderer_raster::render_scene_to_buffer(*scene, width, height, buffer).has_value();
    return renderer_raster::render_scene_with_strip_to_buffer(*scene, *strip_scene, strip, width, height,
                                                              buffer)
        .has_value();
}

} // namespace player::open
