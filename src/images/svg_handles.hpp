#pragma once
// The parsed handles of one SVG document. The SVG library's handle may be drawn by one thread at a time, so
// a document keeps a pool of them: threads take an idle one, parse another while the memory budget and the
// pool's share of memory allow, and otherwise wait for one to come back.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <librsvg/rsvg.h>

#include "support/c_handle.hpp"
#include "support/memory_budget.hpp"

namespace renderer_core::image_cache {

using SvgHandle = support::CHandle<RsvgHandle, g_object_unref>;

// Parses SVG bytes without a base file, so that nothing outside the bytes is ever loaded; null when the
// library refuses them.
SvgHandle parse_handle(const std::string& bytes);

// The memory that all parsed handles of one document may take together: beyond it, threads wait for a
// handle instead of parsing another.
inline constexpr std::uint64_t handle_pool_bytes = std::uint64_t{256} << 20;

// A document's pool: its bytes and size, what a handle costs, and the handles parsed so far. The document
// parses the first handle itself (its memory counted with the image).
struct SvgHandlePool {
    // A parsed handle with the memory reserved for it (none for the first, counted with its image).
    struct Handle {
        SvgHandle handle;
        support::MemoryReservation memory;
        RsvgHandle* get() const { return handle.get(); }
        explicit operator bool() const { return static_cast<bool>(handle); }
    };

    std::shared_ptr<const std::string> bytes;
    double width = 0;
    double height = 0;
    std::uint64_t handle_bytes = 0;
    std::uint64_t effect_layers = 0;
    std::size_t max_handles = 1;

    std::mutex mutex;
    std::condition_variable handle_returned;
    std::vector<Handle> idle; // parsed handles no thread is drawing
    std::size_t handles = 0;  // parsed handles in existence, idle or drawing

    // A handle for this thread alone: an idle one, a new one while the memory allows, else the next one
    // returned. Null when parsing again fails or the memory budget refuses a new one.
    Handle take();
    // Returns a handle taken from the pool, waking a thread that waits for one.
    void give_back(Handle handle);
};

} // namespace renderer_core::image_cache
