#include "support/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fmt/core.h>
#include <sys/stat.h>
#include <system_error>

#include "support/files.hpp"

namespace support {

namespace {

// Bounds the retries when names keep existing (a directory full of look-alikes must not hang a job).
constexpr int max_attempts = 1000;

} // namespace

std::filesystem::path system_temp_directory() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir)
        return tmpdir;
    return "/tmp";
}

std::uint64_t milliseconds_since_epoch() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Result<TempDir> TempDir::create(std::string_view kind) {
    std::filesystem::path base = system_temp_directory();
    std::error_code error;
    std::filesystem::create_directories(base, error);
    if (error)
        return fail(error.message());

    std::uint64_t stamp = milliseconds_since_epoch();
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        std::filesystem::path path = base / fmt::format("pelliwarp-{}-{}", kind, stamp);
        // mkdir is exclusive: it never adopts an existing directory or follows a planted symbolic link.
        int mkdir_error = 0;
        CleanupEntry listed = CleanupEntry::create(path, [&] {
            const bool made = ::mkdir(path.c_str(), 0700) == 0;
            mkdir_error = errno;
            return made;
        });
        if (listed) {
            TempDir dir(std::move(path), std::move(listed));
            // The file-creation mask may have taken bits away; the owner needs all three.
            if (::chmod(dir.path_.c_str(), 0700) != 0)
                return fail(errno_text(errno));
            return dir;
        }
        if (mkdir_error != EEXIST)
            return fail(errno_text(mkdir_error));
        stamp = std::max(stamp + 1, milliseconds_since_epoch());
    }
    return fail(errno_text(EEXIST));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        listed_ = std::move(other.listed_);
    }
    return *this;
}

void TempDir::remove() noexcept {
    if (path_.empty())
        return;
    // Only this user can write into a 0700 directory that this job made, so all of its contents are the
    // job's own files; remove_all unlinks symbolic links instead of descending through them.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
    listed_.release();
}

} // namespace support
