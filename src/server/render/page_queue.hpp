#pragma once
// The scenes of a PDF page job between the workers that build them and the thread that writes them, in
// list order and a few pages ahead at most.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "scene/scene.hpp"
#include "server/render/frame_source.hpp"
#include "support/error.hpp"
#include "support/memory_budget.hpp"

namespace server::render {

// A page's scene, with the memory its data holds until it is written and the processor time it took.
struct BuiltPage {
    support::Result<renderer_core::scene::Scene> scene;
    support::MemoryReservation memory;
    std::chrono::nanoseconds spent{};
};

// The scenes of a page job between the workers that build them and the thread that writes them: built
// scenes wait here by list position until their turn, and no worker starts a position more than
// `window` ahead of the one being written, so the memory held stays that of a few pages.
class PageQueue {
public:
    PageQueue(const BuildScene& build, const FrameList& frames, std::size_t window)
        : build_(build), frames_(frames), window_(window) {}

    // A worker's loop: takes positions and builds their scenes until there are none left or the job stops.
    void build_pages();

    // The scene at the next list position, once built; none when a worker threw (the job then ends).
    // `waiting` is called first when the scene is not ready.
    std::optional<BuiltPage> next_page(const std::function<void()>& waiting);

    // Ends every worker's loop after its current scene.
    void stop();

    // The first exception a worker threw; null when none did.
    std::exception_ptr exception();

private:
    // The scene of a frame in a memory scope of its own, built again from the start when it gives way to
    // older work; `memory` takes the scene data's charges, which the scene keeps until it is written.
    support::Result<renderer_core::scene::Scene>
    build_in_scope(std::uint32_t frame, const std::atomic<bool>& stop, support::MemoryReservation& memory);

    // Gives up the scenes in progress from list position `first` on. Called with the mutex held.
    void give_up_from(std::size_t first);

    // Positions past a failed frame are not built: the job ends there.
    std::size_t limit() const;

    const BuildScene& build_;
    const FrameList& frames_;
    const std::size_t window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;    // the next position a worker takes
    std::size_t written_ = 0; // the position the writer waits for
    std::size_t first_failure_ = SIZE_MAX;
    bool stop_ = false;
    std::exception_ptr exception_;
    std::map<std::size_t, BuiltPage> built_;
    std::map<std::size_t, std::atomic<bool>*> in_progress_; // the positions being built, by list position
};

} // namespace server::render
