/*
 * Has frames built and drawn in helper processes, with both ends of the conversation kept here. On
 * the player's side FrameHelpers packs an order into a message, passes it through the pool and
 * copies the returned pixels into the caller's buffer. On the helper's side FrameHelper reads the
 * documents at setup, then turns each request into a scene and answers with a status byte,
 * followed by pixels or an error text. Both ends must write and read the same fields in the same
 * order. Frames whose helper call failed are remembered and not asked for again.
 */
#include "player/frame_helper.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "images/shared_caches.hpp"
#include "player/notes.hpp"
#include "player/package.hpp"
#include "renderer_raster/render.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/stall.hpp"

namespace player::open {

namespace {

// The memory limit rests on two figures that arrive in messages, `documents_bytes_` at setup and
// `budget_` with the requests, so arm() is called again after either is taken in.
class FrameHelper {
public:
    // Limits apply from the start, before any message is read, with both figures still 0.
    FrameHelper() { arm(); }

    support::Status setup(std::string_view message) {
        support::MessageReader in(message);
        const std::filesystem::path root(in.bytes());
        documents_bytes_ = in.u64();
        if (!in.ok())
            return support::fail("the helper's setup is cut short");
        // Armed before the documents are read, because that reading is what needs the memory the
        // new figure accounts for.
        arm();
        const support::Deadline deadline("reading the documents");
        animations_ = PW_TRY(read_extracted_documents(root));
        return {};
    }

    // The picture after a 0 byte; a frame that fails to build or draw is an answer too (a 1 byte and its
    // error), so that only a helper that fails itself is the pool's error.
    std::string handle(std::string_view message) {
        auto made = picture(message);
        if (!made)
            return '\1' + made.error().message();
        return std::move(*made);
    }

private:
    support::Result<std::string> picture(std::string_view message) {
        support::MessageReader in(message);
        const std::uint64_t budget = in.u64();
        const std::uint32_t document = in.u32();
        const std::uint32_t frame = in.u32();
        const std::uint32_t width = in.u32();
        const std::uint32_t height = in.u32();
        const std::uint32_t strip = in.u32();
        std::vector<std::string_view> notes;
        // The count comes from the message, so the loop also ends as soon as the reader runs out.
        // The notes are views and not copies: `message` has to stay alive until the picture is
        // drawn.
        for (std::uint64_t count = in.u64(); count > 0 && in.ok(); --count)
            notes.push_back(in.bytes());
        if (!in.ok() || document >= animations_.size())
            return support::fail("the helper's request is not one");
        // Starts at 0, so the first request with a real budget sets the limits; later ones do so
        // only when the figure changes.
        if (budget != budget_) {
            budget_ = budget;
            support::set_memory_budget_limit(budget);
            arm();
        }
        const std::uint64_t pixels = std::uint64_t{width} * height;
        // A request without pixels only asks whether the frame builds. Success is the status byte
        // alone.
        if (pixels == 0) {
            const support::Deadline deadline("frame", frame);
            PW_CHECK(animations_[document].build_scene(frame, {engine::animdef::FrameSelector::Global{}}));
            return std::string(1, '\0');
        }
        // Refused before the pixels are allocated. A picture of 1920x1080 takes 8294400 bytes,
        // four for each pixel.
        if (pixels * sizeof(std::uint32_t) > budget)
            return support::fail("a picture of {}x{} pixels is more than the memory budget", width, height);
        try {
            const renderer_core::shared_caches::RenderJobScope caches;
            support::Deadline deadline("frame", frame);
            deadline.allow(support::picture_allowance(pixels));
            const auto scene =
                PW_TRY(animations_[document].build_scene(frame, {engine::animdef::FrameSelector::Global{}}));
            support::stall_if_asked(frame);
            std::vector<std::uint32_t> words(pixels);
            // The strip needs both a height and at least one note; otherwise the scene is drawn
            // without it.
            if (strip != 0 && !notes.empty()) {
                const auto strip_scene = notes::build_notes_scene(notes, width, strip);
                PW_CHECK(renderer_raster::render_scene_with_strip_to_buffer(scene, strip_scene, strip, width,
                                                                            height, words));
            } else {
                PW_CHECK(renderer_raster::render_scene_to_buffer(scene, width, height, words));
            }
            // The fill already makes the first byte the 0 that means success, so the pixels start
            // at offset 1: a picture of 2x1 gives 9 bytes.
            std::string out(1 + pixels * sizeof(std::uint32_t), '\0');
            std::memcpy(out.data() + 1, words.data(), pixels * sizeof(std::uint32_t));
            return out;
        } catch (const std::bad_alloc&) {
            // Returned as an answer and not as a failed helper, so FrameHelpers::call does not bar
            // the frame and it may be asked for again.
            return support::fail("out of memory");
        } catch (const std::exception& error) {
            return support::fail("internal error: {}", error.what());
        }
    }

    void arm() {
        // Only the memory figure is worked out here; the other limits stay as frame_helper_limits
        // has them.
        support::WatchLimits limits = frame_helper_limits;
        limits.memory_bytes = support::helper_memory_limit(budget_, documents_bytes_);
        support::Watchdog::arm(limits);
    }

    std::uint64_t budget_ = 0;
    std::uint64_t documents_bytes_ = 0; // what reading the documents takes, as the player estimated it
    std::vector<engine::animdef::AnimationDef> animations_;
};

} // namespace

// `count_` is at least 1 because ask() works out each helper's memory budget from it. The setup
// message holds the root and then the size, the order in which FrameHelper::setup reads them.
FrameHelpers::FrameHelpers(std::filesystem::path program, const std::filesystem::path& root,
                           std::uint64_t documents_bytes, std::size_t count)
    : pool_(support::program_helpers(std::move(program), frame_helper_kind, count, frame_helper_deadline)),
      count_(std::max<std::size_t>(count, 1)) {
    support::MessageWriter setup;
    setup.bytes(root.native()).u64(documents_bytes);
    pool_.set_setup(setup.take());
}

support::Status FrameHelpers::build(FrameRef frame, const std::atomic<bool>* abandon) {
    PW_CHECK(call(PictureOrder{.frame = frame}, abandon));
    return {};
}

bool FrameHelpers::draw(const PictureOrder& order, std::span<std::uint32_t> buffer,
                        const std::atomic<bool>* abandon) {
    const std::uint64_t pixels = std::uint64_t{order.width} * order.height;
    // A larger buffer is accepted, and only its first width × height words are written.
    if (buffer.size() < pixels)
        return false;
    auto picture = call(order, abandon);
    // The size is checked before the copy, so a wrong answer can neither overrun the buffer nor
    // leave it half written.
    if (picture && picture->size() != pixels * sizeof(std::uint32_t))
        picture = support::fail("the helper's picture is not {}x{} pixels", order.width, order.height);
    if (!picture)
        return false;
    std::memcpy(buffer.data(), picture->data(), picture->size());
    return true;
}

// Two kinds of failure come back from here. An error of the pool bars the frame for good, while an
// error the helper itself answered is passed on and may be tried again. The key is document and
// frame without the size, so a frame barred at one size is barred at all of them.
support::Result<std::string> FrameHelpers::call(const PictureOrder& order, const std::atomic<bool>* abandon) {
    const std::pair<std::size_t, std::uint32_t> frame{order.frame.document, order.frame.frame};
    {
        std::lock_guard lock(mutex_);
        if (failed_.contains(frame))
            return support::fail("frame {} failed in its helper before", order.frame.frame);
    }
    // Called without the mutex, so several threads can have frames drawn at once. An abandoned
    // call says nothing about the frame and is not recorded. If two threads fail on the same
    // frame, only the one whose insert succeeds logs it.
    auto answer = ask(order, abandon);
    if (!answer) {
        // A frame that overran its helper's limits or ended it would do so again: it is not asked for
        // again, and logged once.
        if (abandon && abandon->load())
            return answer;
        std::lock_guard lock(mutex_);
        if (failed_.insert(frame).second)
            PW_LOG_WARN("player::open", "frame not drawn", ("frame", order.frame.frame),
                        ("error", answer.error().message()));
        return answer;
    }
    if (answer->empty())
        return support::fail("the helper's answer is not one");
    if (answer->front() != '\0')
        return support::fail(answer->substr(1));
    // Leaves the bare pixels, or an empty string when the frame was only built.
    answer->erase(0, 1);
    return answer;
}

support::Result<std::string> FrameHelpers::ask(const PictureOrder& order, const std::atomic<bool>* abandon) {
    const std::uint64_t budget = support::helper_memory_budget(count_);
    return pool_.call(
        fmt::format("frame {}", order.frame.frame), 0,
        [&](bool) {
            support::MessageWriter out;
            // The order and widths mirror the reads in FrameHelper::picture, and the number of
            // notes precedes the notes so that the helper knows how many to read.
            out.u64(budget)
                .u32(static_cast<std::uint32_t>(order.frame.document))
                .u32(order.frame.frame)
                .u32(order.width)
                .u32(order.height)
                .u32(order.strip)
                .u64(order.notes.size());
            for (const std::string_view note : order.notes)
                out.bytes(note);
            return out.take();
        },
        abandon);
}

int serve_frame_helper(std::string_view parent) {
    // Made before serving begins, so its constructor has armed the limits when the first message
    // arrives.
    FrameHelper helper;
    return support::serve_helper(parent, helper);
}

} // namespace player::open
