#pragma once
// The central directory of a ZIP archive, read by hand before any entry is decompressed: what every entry
// claims to be (its whole name, NUL bytes included, and its uncompressed size), so that a package can be
// refused for what it declares before it costs disk or memory. The archive library cuts names at a NUL and
// reveals sizes one entry at a time, as it extracts.

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace player::open {

struct ZipDirectoryEntry {
    std::string name;   // the bytes as stored
    std::uint64_t size; // uncompressed size, as declared
};

// The central directory of the archive open at `fd` (read with pread, so the file offset is untouched).
// Refuses an archive that declares more than `max_entries` entries, or a directory larger than
// `max_directory_bytes`, before reading the directory itself.
support::Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd, std::uint64_t max_entries,
                                                                   std::uint64_t max_directory_bytes);

} // namespace player::open
