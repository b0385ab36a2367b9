#pragma once
// Files as the whole program handles them: owned descriptors, reading only regular files (opened without
// blocking, with a size cap), and replacing a file the user keeps atomically (a temporary file beside it,
// renamed over it only once complete).
//
// Errors carry the system's message alone ("No such file or directory"), so that callers put their own
// words around it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/exit_cleanup.hpp"

namespace support {

// An owned file descriptor; -1 when empty.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (never retried on EINTR: Linux has released it either way).
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The system's message for an errno value.
std::string errno_text(int error);

// The system's message for the current errno (kept as the error's system code).
std::unexpected<Error> fail_errno();

// Files larger than this are not read whole unless the caller gives its own cap.
inline constexpr std::uint64_t default_read_cap = 512ull << 20;

// Opens `path` for reading, refusing anything but a regular file. The open never blocks (a FIFO or a
// device without a writer cannot hang it); the check is made on the opened descriptor, so a file swapped
// after a check by name cannot slip through. Errors: the system's message, "Is a directory" for a
// directory, "not a regular file" for anything else.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Reads the open file `fd` from its current offset to its end, handing the bytes to `sink` piece by piece.
// Refuses a file larger than `cap` bytes with "file is larger than {cap} bytes" (checked against its size
// before reading and again while reading, since a file can grow).
Status read_chunks(int fd, std::uint64_t cap, const std::function<void(std::string_view)>& sink);

// The rest of the open file `fd`, with the cap of read_chunks.
Result<std::string> read_all(int fd, std::uint64_t cap = default_read_cap);

// The whole content of the regular file at `path` (open_regular_file, then read_all).
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t cap = default_read_cap);

// read_file, then "stream did not contain valid UTF-8" unless the content is well-formed UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path, std::uint64_t cap = default_read_cap);

// Whether replacing a file waits until its content is on the disk. Either way every reader sees the old
// file or the whole new one; without the wait, only a power loss may leave the new file empty. Files made
// by the thousand that the program can make again (rendered frames) skip it.
enum class Durability { synced, unsynced };

// Writes all of `bytes` to `fd`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);

// A file being written that replaces `target` only when complete. The content goes to a new file in the
// target's directory named ".{name}.{random}{extension}" (listed for the exit cleanup; hidden from listings,
// and ending in the target's extension so that programs that choose a format by extension, like ffmpeg, still
// do); for a target name within 8 bytes of the system's limit, {name} is shortened so that the temporary name
// fits. `commit` flushes it to disk and renames it over the target: a symbolic link at the target is
// replaced, never followed. Until then the target stays as it was; an uncommitted file is removed when the
// object is destroyed.
class AtomicFile {
public:
    // Creates the temporary file exclusively (never through a link). `mode` is the new file's mode; when
    // unset, an existing target's mode is kept, else 0644 (both subject to the file-creation mask).
    static Result<AtomicFile> create(const std::filesystem::path& target, std::optional<mode_t> mode = {});

    AtomicFile(AtomicFile&& other) noexcept
        : target_(std::move(other.target_)), temp_path_(std::exchange(other.temp_path_, {})),
          fd_(std::move(other.fd_)), listed_name_(std::exchange(other.listed_name_, {})),
          cleanup_(std::move(other.cleanup_)) {}
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { discard(); }

    // Where the content is written; a child process may write this path itself.
    const std::filesystem::path& temp_path() const { return temp_path_; }
    const std::filesystem::path& target() const { return target_; }
    // The open temporary file, or -1 after `close_descriptor`.
    int fd() const { return fd_.get(); }

    Status write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

    // Closes this process's descriptor while another writer (a child process) fills the file.
    void close_descriptor() { fd_.reset(); }

    // Flushes the temporary file (when `durability` asks) and renames it over the target. On failure the
    // temporary file is removed and the target is untouched.
    Status commit(Durability durability = Durability::synced);

    // Removes the temporary file now, leaving the target as it was. Later calls do nothing.
    void discard() noexcept;

private:
    AtomicFile() = default;

    // Leaves the in-progress register.
    void unlist() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temp_path_; // empty once committed or discarded
    UniqueFd fd_;
    std::string listed_name_; // the temporary name while it is listed as in progress
    CleanupEntry cleanup_;    // the temporary file while it exists
};

// Whether the file's name is that of the temporary file of an AtomicFile of this process that is not yet
// renamed or removed (from before the file is made): for watchers that leave out the traces of the
// process's own saves.
bool atomic_file_in_progress(const std::filesystem::path& path);

// The targets an AtomicFile temporary file of this name may belong to: for ".{name}.{six letters or
// digits}{extension}" in some directory, "{name}{extension}" in that directory (a name with dots can be
// read more than one way). Empty when the name has not that form. For watchers that leave out the traces
// of a save they already know about.
std::vector<std::filesystem::path> atomic_file_targets(const std::filesystem::path& temporary);

// Replaces the file at `path` with `bytes` through an AtomicFile.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             std::optional<mode_t> mode = {}, Durability durability = Durability::synced);

} // namespace support
