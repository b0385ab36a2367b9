#include "images/svg_handles.hpp"

namespace renderer_core::image_cache {

namespace {

using OwnedError = support::CHandle<GError, g_error_free>;

} // namespace

SvgHandle parse_handle(const std::string& bytes) {
    support::CHandle<GInputStream, g_object_unref> stream(
        g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    GError* error = nullptr;
    // No base file and no flags: external references are never loaded and the library's size limits apply.
    RsvgHandle* handle =
        rsvg_handle_new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    OwnedError owned_error(error);
    // Absolute units (mm, in, pt) convert at CSS's 96 pixels per inch, not the library's default of 90.
    if (handle)
        rsvg_handle_set_dpi(handle, 96.0);
    return SvgHandle(handle);
}

SvgHandlePool::Handle SvgHandlePool::take() {
    std::unique_lock lock(mutex);
    while (idle.empty() && handles >= max_handles)
        handle_returned.wait(lock);
    if (!idle.empty()) {
        Handle handle = std::move(idle.back());
        idle.pop_back();
        return handle;
    }
    ++handles;
    lock.unlock();
    Handle handle;
    if (auto memory = support::reserve_memory(handle_bytes)) {
        handle.memory = std::move(*memory);
        handle.handle = parse_handle(*bytes);
    }
    if (!handle) {
        lock.lock();
        --handles;
        handle_returned.notify_one();
    }
    return handle;
}

void SvgHandlePool::give_back(Handle handle) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(handle));
    handle_returned.notify_one();
}

} // namespace renderer_core::image_cache
