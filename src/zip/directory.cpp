// The central directory of a ZIP archive, listed from its records: names as stored, types, declared sizes.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/utf8.hpp"
#include "zip/archive.hpp"
#include "zip/records.hpp"

namespace zip {

namespace {

// Turns the end of a ZIP archive into a list of entries and a name index, without touching the
// entries' data. Archive::open drives the work: find_directory locates the central directory, the
// caller's limits are checked, the directory is read in one piece, and each record becomes an
// Entry with the help of entry_type and apply_zip64. Bytes from a file and from memory take the
// same path, as read_at loops over view_at. Structural faults in the directory share one message,
// while the limits have their own.
constexpr std::uint16_t encrypted_flag = 1;
// Hosts of the "version made by" field whose external attributes carry a Unix mode in their high half.
constexpr unsigned unix_host = 3;
constexpr unsigned macos_host = 19;
constexpr std::uint32_t dos_directory_attribute = 0x10;
// The end record sits in the last 22 bytes plus a comment of at most 65535.
constexpr std::size_t end_search = end_size + 0xFFFF;

std::unexpected<support::Error> damaged_directory() {
    return support::fail("damaged ZIP archive: its central directory cannot be read");
}

// Allocates `length` bytes before reading, so callers bound it first: the tail by end_search, the
// fixed records by their constants, the directory by the limits. The cause of a failed read is
// replaced by the general message.
support::Result<std::vector<unsigned char>> read_bytes(const Source& source, std::uint64_t offset,
                                                       std::size_t length) {
    std::vector<unsigned char> bytes(length);
    if (!source.read_at(offset, bytes))
        return damaged_directory();
    return bytes;
}

// A trailing slash wins over the attributes, whichever host wrote the entry.
EntryType entry_type(std::string_view name, unsigned host, std::uint32_t attributes) {
    if (name.ends_with('/'))
        return EntryType::Directory;
    if (host == unix_host || host == macos_host) {
        // For example, attributes 0x41ED0000 give mode 040755, a directory; 0x81A40000 gives
        // 0100644, a file; 0xA1FF0000 gives 0120777, a symbolic link and so Other.
        const mode_t mode = attributes >> 16;
        if (S_ISDIR(mode))
            return EntryType::Directory;
        // A mode without type bits counts as a file; the DOS attribute is not consulted for these
        // hosts.
        return (mode & S_IFMT) == 0 || S_ISREG(mode) ? EntryType::File : EntryType::Other;
    }
    return (attributes & dos_directory_attribute) != 0 ? EntryType::Directory : EntryType::File;
}

// Replaces the sizes that read all ones with the ZIP64 extra block's values (id 1), which come in this
// order, each only when its field needs it: size, compressed size, local header offset.
bool apply_zip64(std::span<const unsigned char> extra, std::uint64_t& size, std::uint64_t compressed,
                 std::uint64_t local_header) {
    // Only `size` reaches the caller. The other two are local copies, listed so that the block
    // must be long enough for them too: with size and header offset at all ones, it needs 16
    // bytes.
    std::uint64_t* wanted[3] = {size == 0xFFFFFFFF ? &size : nullptr,
                                compressed == 0xFFFFFFFF ? &compressed : nullptr,
                                local_header == 0xFFFFFFFF ? &local_header : nullptr};
    // When no field needs replacing, the extra data is not parsed, so a malformed one does no harm
    // here.
    if (!wanted[0] && !wanted[1] && !wanted[2])
        return true;
    for (std::size_t e = 0; e + 4 <= extra.size();) {
        const std::uint16_t id = u16_at(extra, e);
        const std::size_t length = u16_at(extra, e + 2);
        if (e + 4 + length > extra.size())
            break;
        if (id == 1) {
            std::size_t at = e + 4;
            for (std::uint64_t* field : wanted) {
                if (!field)
                    continue;
                if (at + 8 > e + 4 + length)
                    return false;
                *field = u64_at(extra, at);
                at += 8;
            }
            return true;
        }
        e += 4 + length;
    }
    // A field of all ones with no complete ZIP64 block to replace it makes the caller refuse the
    // whole directory.
    return false;
}

// Filled by position, with the offset before the size, while the end records store the size first;
// keep the order in step with both initialisers in find_directory.
struct DirectoryPlace {
    std::uint64_t entries;
    std::uint64_t offset;
    std::uint64_t size;
};

// The last end record of the archive whose fields agree with each other (one disk, the directory before
// the record); then its ZIP64 form when a locator precedes it.
support::Result<DirectoryPlace> find_directory(const Source& source) {
    const std::uint64_t file_size = source.size();
    if (file_size < end_size)
        return support::fail("not a ZIP archive");
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, end_search));
    const std::uint64_t tail_start = file_size - tail_size;
    const auto tail = PW_TRY(read_bytes(source, tail_start, tail_size));
    // Runs backwards from the last place where a whole end record fits down to 0: a tail of 100
    // bytes starts at 78. A signature that merely occurs in a comment is passed over when its
    // fields disagree.
    for (std::size_t at = tail_size - end_size + 1; at-- > 0;) {
        if (u32_at(tail, at) != end_signature)
            continue;
        const std::uint64_t record = tail_start + at;
        if (u16_at(tail, at + 4) != 0 || u16_at(tail, at + 6) != 0 ||
            u16_at(tail, at + 8) != u16_at(tail, at + 10))
            continue;
        DirectoryPlace place{u16_at(tail, at + 10), u32_at(tail, at + 16), u32_at(tail, at + 12)};
        if (record >= zip64_locator_size) {
            const auto locator = PW_TRY(read_bytes(source, record - zip64_locator_size, zip64_locator_size));
            if (u32_at(locator, 0) == zip64_locator_signature) {
                const std::uint64_t end64 = u64_at(locator, 8);
                // The first test keeps the subtraction from wrapping. Once a locator's signature
                // is found, a bad ZIP64 record ends the search instead of trying an earlier end
                // record.
                if (end64 > record || record - end64 < zip64_end_size)
                    return damaged_directory();
                const auto end = PW_TRY(read_bytes(source, end64, zip64_end_size));
                if (u32_at(end, 0) != zip64_end_signature)
                    return damaged_directory();
                place = {u64_at(end, 32), u64_at(end, 48), u64_at(end, 40)};
            }
        }
        // Compared by subtraction because the sum of two 64-bit ZIP64 values could wrap. With the
        // record at 1000 and the offset at 900, a size of 200 is refused, as only 100 bytes
        // remain.
        if (place.offset > record || place.size > record - place.offset)
            continue;
        return place;
    }
    return support::fail("not a ZIP archive");
}

} // namespace

// ---- Source ----

support::Result<Source> Source::file(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return support::fail_errno();
    return Source(fd, nullptr, static_cast<std::uint64_t>(info.st_size));
}

Source Source::memory(std::string_view bytes) {
    return Source(-1, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// May return fewer bytes than asked for, so callers loop. They must use the returned span, not
// `buffer`, which stays untouched for an archive in memory.
support::Result<std::span<const unsigned char>> Source::view_at(std::uint64_t offset,
                                                                std::span<unsigned char> buffer) const {
    // Also covers an empty memory source, whose pointer may be null: it returns here before pread
    // could see the descriptor -1.
    if (offset >= size_)
        return std::span<const unsigned char>();
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    if (bytes_)
        return std::span<const unsigned char>(bytes_ + offset, length);
    while (true) {
        const ssize_t n = ::pread(fd_, buffer.data(), length, static_cast<off_t>(offset));
        if (n >= 0)
            return std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n));
        if (errno != EINTR)
            return support::fail_errno();
    }
}

support::Status Source::read_at(std::uint64_t offset, std::span<unsigned char> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto got = PW_TRY(view_at(offset + done, bytes.subspan(done)));
        if (got.empty())
            return support::fail("the archive ends early");
        // pread has already written in place, so only a view into memory needs copying.
        if (got.data() != bytes.data() + done)
            std::memcpy(bytes.data() + done, got.data(), got.size());
        done += got.size();
    }
    return {};
}

// ---- The directory ----

support::Result<Archive> Archive::open(Source source, const Limits& limits, std::string what) {
    const DirectoryPlace place = PW_TRY(find_directory(source));
    // This limit also bounds the reserve below, which trusts the declared count before any record
    // has been seen.
    if (place.entries > limits.entries)
        return support::fail("{} has {} entries, more than {}", what, place.entries, limits.entries);
    if (place.size > limits.directory_bytes)
        return support::fail("{} directory is larger than {} bytes", what, limits.directory_bytes);
    Archive archive(source, std::move(what));
    archive.directory_ = PW_TRY(read_bytes(source, place.offset, static_cast<std::size_t>(place.size)));
    const std::span<const unsigned char> directory = archive.directory_;

    archive.entries_.reserve(static_cast<std::size_t>(place.entries));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < place.entries; ++i) {
        // `at` never passes the directory's end, because each record is checked before it is
        // added, so the subtraction cannot wrap.
        if (directory.size() - at < entry_fixed_size || u32_at(directory, at) != entry_signature)
            return damaged_directory();
        const std::size_t name_length = u16_at(directory, at + 28);
        const std::size_t extra_length = u16_at(directory, at + 30);
        const std::size_t comment_length = u16_at(directory, at + 32);
        const std::size_t record_size = entry_fixed_size + name_length + extra_length + comment_length;
        if (directory.size() - at < record_size)
            return damaged_directory();
        const auto* name = reinterpret_cast<const char*>(directory.data() + at + entry_fixed_size);
        Entry entry{.name = std::string(name, name_length),
                    .size = u32_at(directory, at + 24),
                    .crc = u32_at(directory, at + 16),
                    .type = EntryType::File,
                    .encrypted = (u16_at(directory, at + 8) & encrypted_flag) != 0,
                    .record_offset = at,
                    .record_size = record_size};
        // The host is the high byte of the field: 0x031E gives 3, Unix.
        entry.type = entry_type(entry.name, u16_at(directory, at + 4) >> 8, u32_at(directory, at + 38));
        if (!apply_zip64(directory.subspan(at + entry_fixed_size + name_length, extra_length), entry.size,
                         u32_at(directory, at + 20), u32_at(directory, at + 42)))
            return damaged_directory();
        archive.entries_.push_back(std::move(entry));
        at += record_size;
    }
    // Views of names that stay where they are: the entries' storage is complete.
    for (std::size_t i = 0; i < archive.entries_.size(); ++i)
        archive.last_[archive.entries_[i].name] = i;
    // Moving the archive hands over the vector's storage, so even short names kept inside their
    // string objects stay put and the index's views remain valid.
    return archive;
}

// If a name occurs at 0 and 3, the later write left 3 in the index. The pointer leads into
// entries_, and counts() compares addresses, so a copied Entry does not count.
const Entry* Archive::find(std::string_view name) const {
    const auto found = last_.find(name);
    return found == last_.end() ? nullptr : &entries_[found->second];
}

std::string Archive::describe(const Entry& entry) const {
    return what_ + " entry " + shown_name(entry.name);
}

// For messages only: a NUL and a literal backslash followed by 0 look the same, so the result
// cannot serve as a key.
std::string shown_name(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return support::utf8::to_display_text(out);
}

} // namespace zip
