#pragma once
// Temporary directories of jobs (video frames, exports): "pelliwarp-{kind}-{milliseconds since the epoch}"
// in the system temporary directory, made by this process alone and removed with everything in it (listed for
// the exit cleanup meanwhile, so that a process ended from outside its work removes it too).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "support/error.hpp"
#include "support/exit_cleanup.hpp"

namespace support {

class TempDir {
public:
    // Creates the directory with mode 0700 in TMPDIR (or /tmp when unset or empty), creating missing
    // parents of that base. The directory is always new: when the name exists already (another job in
    // the same millisecond, or someone else's directory) the next millisecond's name is tried instead.
    // The error's message is the system's message.
    static Result<TempDir> create(std::string_view kind);

    TempDir(TempDir&& other) noexcept
        : path_(std::exchange(other.path_, {})), listed_(std::move(other.listed_)) {}
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { remove(); }

    const std::filesystem::path& path() const { return path_; }

    // Removes the directory and everything in it now (symbolic links inside are removed, never
    // followed), ignoring failures. Later calls and the destructor do nothing.
    void remove() noexcept;

private:
    TempDir(std::filesystem::path path, CleanupEntry listed)
        : path_(std::move(path)), listed_(std::move(listed)) {}

    std::filesystem::path path_; // empty once removed or moved from
    CleanupEntry listed_;
};

// The system temporary directory: TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_directory();

// Whole milliseconds since the Unix epoch, 0 when the clock reads earlier.
std::uint64_t milliseconds_since_epoch();

} // namespace support
