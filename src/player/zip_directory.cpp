#include "player/zip_directory.hpp"

#include <cerrno>
#include <cstring>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"

namespace player::open {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t entry_signature = 0x02014b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t entry_fixed_size = 46;
// The end record sits in the last 22 bytes plus a comment of at most 65535.
constexpr std::size_t end_search = end_size + 0xFFFF;

std::uint16_t u16_at(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t u32_at(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(bytes, at)) | static_cast<std::uint32_t>(u16_at(bytes, at + 2))
                                                               << 16;
}

std::uint64_t u64_at(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint64_t>(u32_at(bytes, at)) | static_cast<std::uint64_t>(u32_at(bytes, at + 4))
                                                               << 32;
}

std::unexpected<support::Error> damaged() {
    return support::fail("damaged ZIP archive: its central directory cannot be read");
}

support::Result<std::vector<unsigned char>> read_at(int fd, std::uint64_t offset, std::size_t length) {
    std::vector<unsigned char> bytes(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return support::fail_errno();
        }
        if (n == 0)
            return damaged();
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

struct DirectoryPlace {
    std::uint64_t entries;
    std::uint64_t offset;
    std::uint64_t size;
};

// The last end record of the file whose fields agree with each other (one disk, the directory before the
// record), as the archive library picks it; then its ZIP64 form when a locator precedes it.
support::Result<DirectoryPlace> find_directory(int fd, std::uint64_t file_size) {
    if (file_size < end_size)
        return support::fail("not a ZIP archive");
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, end_search));
    const std::uint64_t tail_start = file_size - tail_size;
    const auto tail = PW_TRY(read_at(fd, tail_start, tail_size));
    for (std::size_t at = tail_size - end_size + 1; at-- > 0;) {
        if (u32_at(tail, at) != end_signature)
            continue;
        const std::uint64_t record = tail_start + at;
        if (u16_at(tail, at + 4) != 0 || u16_at(tail, at + 6) != 0 ||
            u16_at(tail, at + 8) != u16_at(tail, at + 10))
            continue;
        DirectoryPlace place{u16_at(tail, at + 10), u32_at(tail, at + 16), u32_at(tail, at + 12)};
        if (record >= zip64_locator_size) {
            const auto locator = PW_TRY(read_at(fd, record - zip64_locator_size, zip64_locator_size));
            if (u32_at(locator, 0) == zip64_locator_signature) {
                const std::uint64_t end64 = u64_at(locator, 8);
                if (end64 > record || record - end64 < zip64_end_size)
                    return damaged();
                const auto end = PW_TRY(read_at(fd, end64, zip64_end_size));
                if (u32_at(end, 0) != zip64_end_signature)
                    return damaged();
                place = {u64_at(end, 32), u64_at(end, 48), u64_at(end, 40)};
            }
        }
        if (place.offset > record || place.size > record - place.offset)
            continue;
        return place;
    }
    return support::fail("not a ZIP archive");
}

} // namespace

support::Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd, std::uint64_t max_entries,
                                                                   std::uint64_t max_directory_bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return support::fail_errno();
    const DirectoryPlace place = PW_TRY(find_directory(fd, static_cast<std::uint64_t>(info.st_size)));
    if (place.entries > max_entries)
        return support::fail("package has {} entries, more than {}", place.entries, max_entries);
    if (place.size > max_directory_bytes)
        return support::fail("package directory is larger than {} bytes", max_directory_bytes);
    const auto directory = PW_TRY(read_at(fd, place.offset, static_cast<std::size_t>(place.size)));

    std::vector<ZipDirectoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(place.entries));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < place.entries; ++i) {
        if (directory.size() - at < entry_fixed_size || u32_at(directory, at) != entry_signature)
            return damaged();
        const std::size_t name_length = u16_at(directory, at + 28);
        const std::size_t extra_length = u16_at(directory, at + 30);
        const std::size_t comment_length = u16_at(directory, at + 32);
        const std::size_t record_size = entry_fixed_size + name_length + extra_length + comment_length;
        if (directory.size() - at < record_size)
            return damaged();
        const auto* name = reinterpret_cast<const char*>(directory.data() + at + entry_fixed_size);
        ZipDirectoryEntry entry{std::string(name, name_length), u32_at(directory, at + 24)};
        // A size that does not fit 32 bits is the first field of the ZIP64 extra block (id 1).
        if (entry.size == 0xFFFFFFFF) {
            const std::size_t extra_start = at + entry_fixed_size + name_length;
            bool found = false;
            for (std::size_t e = extra_start; e + 4 <= extra_start + extra_length;) {
                const std::uint16_t id = u16_at(directory, e);
                const std::size_t length = u16_at(directory, e + 2);
                if (e + 4 + length > extra_start + extra_length)
                    break;
                if (id == 1 && length >= 8) {
                    entry.size = u64_at(directory, e + 4);
                    found = true;
                    break;
                }
                e += 4 + length;
            }
            if (!found)
                return damaged();
        }
        entries.push_back(std::move(entry));
        at += record_size;
    }
    return entries;
}

} // namespace player::open
