#include "support/exit_cleanup.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

namespace support {

namespace {

struct CleanupList {
    // Held shared while a path is listed and made, and for good by the cleanup: a path is either made
    // before the cleanup looks, or never.
    std::shared_timed_mutex making;
    std::atomic<bool> swept{false};
    std::mutex mutex;
    std::uint64_t next_key = 0;
    std::map<std::uint64_t, std::filesystem::path> paths;
};

CleanupList& cleanup_list() {
    // Never destroyed: the cleanup may run while static destructors do.
    static CleanupList* list = new CleanupList;
    return *list;
}

} // namespace

CleanupEntry& CleanupEntry::operator=(CleanupEntry&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::exchange(other.key_, 0);
    }
    return *this;
}

CleanupEntry CleanupEntry::create(const std::filesystem::path& path, const std::function<bool()>& create) {
    CleanupList& list = cleanup_list();
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        absolute = path;
    std::shared_lock making(list.making);
    std::uint64_t key;
    {
        std::lock_guard lock(list.mutex);
        key = ++list.next_key;
        list.paths.emplace(key, std::move(absolute));
    }
    CleanupEntry entry(key);
    if (!create())
        entry.release();
    return entry;
}

void CleanupEntry::release() noexcept {
    if (key_ == 0)
        return;
    CleanupList& list = cleanup_list();
    std::lock_guard lock(list.mutex);
    list.paths.erase(key_);
    key_ = 0;
}

void run_exit_cleanup() noexcept {
    CleanupList& list = cleanup_list();
    if (list.swept.exchange(true))
        return;
    // Never unlocked. A creation that hangs (a file system that no longer answers) must not hold the
    // end of the process: past a moment the cleanup goes ahead without the lock.
    (void)list.making.try_lock_for(std::chrono::milliseconds(200));
    std::lock_guard lock(list.mutex);
    for (const auto& [key, path] : list.paths) {
        // Other threads may still be renaming files into a listed directory while it is emptied: a few
        // tries leave it gone.
        std::error_code error;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::filesystem::remove_all(path, error);
            if (!error)
                break;
        }
    }
}

} // namespace support
