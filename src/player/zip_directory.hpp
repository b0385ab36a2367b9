#pragma once
// A ZIP archive read by hand: its central directory before any entry is decompressed (what every entry
// claims to be: its whole name as stored, NUL bytes included, its type and its uncompressed size), so that
// a package can be refused for what it declares before it costs disk or memory; then the entries' data,
// found through the directory. The archive library rewrites names as it reads them (backslashes, Unicode
// normalisation, a slash added to directories) and reveals sizes one entry at a time, so names would no
// longer be the stored ones.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace player::open {

enum class ZipEntryType { File, Directory, Other };

struct ZipDirectoryEntry {
    std::string name;   // the bytes as stored
    std::uint64_t size; // uncompressed size, as declared
    std::uint64_t compressed_size = 0;
    std::uint64_t local_header = 0; // offset of the entry's local header in the file
    std::uint32_t crc = 0;          // CRC-32 of the uncompressed bytes
    std::uint16_t method = 0;       // 0 stored, 8 Deflate
    std::uint16_t flags = 0;
    ZipEntryType type = ZipEntryType::File;
};

// The central directory of the archive open at `fd` (read with pread, so the file offset is untouched).
// Refuses an archive that declares more than `max_entries` entries, or a directory larger than
// `max_directory_bytes`, before reading the directory itself.
support::Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd, std::uint64_t max_entries,
                                                                   std::uint64_t max_directory_bytes);

// Streams the entry's uncompressed bytes to `piece` in pieces of at most 8 KiB (stored and Deflate
// entries), then checks that they are as many as declared and match the CRC-32 ("Invalid checksum").
// Refuses more bytes than declared as soon as they appear, and stops with "interrupted by {}" once a live
// support::InterruptScope has caught a signal.
support::Status read_zip_entry(int fd, const ZipDirectoryEntry& entry,
                               const std::function<support::Status(std::string_view)>& piece);

} // namespace player::open
