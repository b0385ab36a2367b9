#pragma once
// Reading ZIP archives (player packages, OpenRaster images). The central directory is listed before any
// entry is read: every entry's name as the archive stores it (the bytes, NUL bytes included: no rewriting
// of separators or Unicode forms, no slash added to directories), its type and its declared uncompressed
// size, so that an archive can be refused for what it declares before it costs disk or memory. An entry's
// data is then decoded by libarchive (stored, Deflate, bzip2, LZMA, Zstandard), which is shown that one
// entry alone; libarchive's own listing cannot serve, as it rewrites names (backslashes to slashes, Unicode
// normalised, undecodable names dropped) and takes them from the local headers.
//
// One rule for every caller: a name counts once, by its last entry in directory order.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.hpp"

namespace zip {

// The bytes of an archive: an open regular file (read with pread, so its offset is untouched; the
// descriptor must outlive every use) or bytes in memory (which must outlive every use).
class Source {
public:
    static support::Result<Source> file(int fd);
    static Source memory(std::string_view bytes);

    std::uint64_t size() const { return size_; }
    // Exactly `bytes.size()` bytes at `offset`; fails when the archive ends first.
    support::Status read_at(std::uint64_t offset, std::span<unsigned char> bytes) const;
    // Up to `buffer.size()` bytes at `offset` (none at the end): a view into memory, or into `buffer`.
    support::Result<std::span<const unsigned char>> view_at(std::uint64_t offset,
                                                            std::span<unsigned char> buffer) const;

private:
    Source(int fd, const unsigned char* bytes, std::uint64_t size) : fd_(fd), bytes_(bytes), size_(size) {}
    int fd_ = -1;                          // a file, or
    const unsigned char* bytes_ = nullptr; // bytes in memory
    std::uint64_t size_ = 0;
};

enum class EntryType { File, Directory, Other };

struct Entry {
    std::string name;       // the bytes as stored
    std::uint64_t size = 0; // uncompressed size, as declared
    std::uint32_t crc = 0;  // CRC-32 of the uncompressed bytes, as declared
    EntryType type = EntryType::File;
    bool encrypted = false;
    std::uint64_t record_offset = 0; // the entry's record in the central directory
    std::uint64_t record_size = 0;
};

struct Limits {
    std::uint64_t entries;         // entries the directory may declare
    std::uint64_t directory_bytes; // bytes of the central directory itself
};

// Pieces of an entry's bytes are at most this long.
inline constexpr std::size_t piece_bytes = 8192;

class Archive {
public:
    // Lists the central directory. Refuses a directory that declares more than `limits.entries` entries
    // or is larger than `limits.directory_bytes` before reading it. `what` names the archive in messages
    // ("package": "package entry images/a.png is damaged: ...").
    static support::Result<Archive> open(Source source, const Limits& limits, std::string what = "archive");
    // Movable, not copyable: the name index views the entries' own names.
    Archive(Archive&&) = default;
    Archive& operator=(Archive&&) = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Every entry, in directory order, repeated names included.
    const std::vector<Entry>& entries() const { return entries_; }
    // The entry that counts for a name: its last one; null when the archive has none.
    const Entry* find(std::string_view name) const;
    // Whether the entry is the one that counts for its name.
    bool counts(const Entry& entry) const { return find(entry.name) == &entry; }

    // Streams a regular file entry's bytes to `piece` in pieces of at most piece_bytes. Errors name the
    // entry: "... is encrypted", "... cannot be read: {libarchive's reason}" (a method it cannot decode, a
    // damaged local header or stream), "... holds more than the N bytes its directory declares" (as soon as
    // they appear), and once the data is exhausted "... is damaged: " with "it holds N bytes, not the M its
    // directory declares" or "Invalid checksum". A failure of `piece` ends the reading and is returned.
    support::Status read(const Entry& entry,
                         const std::function<support::Status(std::string_view)>& piece) const;
    // The whole entry, refused without reading anything when it declares more than `cap` bytes.
    support::Result<std::string> read_all(const Entry& entry, std::uint64_t cap) const;

    // "{what} entry {name}", the name shown as text (a NUL as "\0", bytes that are not UTF-8 as U+FFFD).
    std::string describe(const Entry& entry) const;

private:
    Archive(Source source, std::string what) : source_(source), what_(std::move(what)) {}

    Source source_;
    std::string what_;
    std::vector<unsigned char> directory_; // the central directory's bytes, for the entries' records
    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, std::size_t> last_; // name (viewing entries_) -> index
};

// An entry name as messages show it: a NUL as "\0", bytes that are not UTF-8 as U+FFFD.
std::string shown_name(std::string_view name);

} // namespace zip
