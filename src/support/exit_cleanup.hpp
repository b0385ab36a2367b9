#pragma once
// The temporary files and directories of this process that are neither removed nor renamed into place
// yet, so that a process ended from outside its work (support::Watchdog: a stretch of work past its
// deadline, a signal the work did not answer in time) removes them on its way out. TempDir and AtomicFile
// list their own paths.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

namespace support {

// A listed path; it leaves the list when the entry is destroyed or released.
class CleanupEntry {
public:
    CleanupEntry() = default;
    CleanupEntry(CleanupEntry&& other) noexcept : key_(std::exchange(other.key_, 0)) {}
    CleanupEntry& operator=(CleanupEntry&& other) noexcept;
    CleanupEntry(const CleanupEntry&) = delete;
    CleanupEntry& operator=(const CleanupEntry&) = delete;
    ~CleanupEntry() { release(); }

    // Lists `path` (made absolute, so that a later change of directory does not move it) and calls
    // `create`, which makes the file or directory and returns whether it did, while the cleanup cannot
    // run: no moment of the path's life escapes the list. The entry is empty when `create` fails.
    static CleanupEntry create(const std::filesystem::path& path, const std::function<bool()>& create);

    explicit operator bool() const { return key_ != 0; }

    // The path is gone or kept: it leaves the list. Later calls do nothing.
    void release() noexcept;

private:
    explicit CleanupEntry(std::uint64_t key) : key_(key) {}

    std::uint64_t key_ = 0; // 0 when empty
};

// Removes every listed path now (a directory with everything in it, links never followed) and lists no
// more paths for the rest of the process's life: whoever lists one then waits for ever. For the last moments
// of a process that is being ended; safe to call from any thread, once or more.
void run_exit_cleanup() noexcept;

} // namespace support
