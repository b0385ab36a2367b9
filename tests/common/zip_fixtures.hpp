#pragma once
// ZIP archives written byte by byte, so that a test can make every kind of broken or lying package: names
// with NUL bytes, wrong checksums, declared sizes that differ from the data, symbolic links, ZIP64 sizes.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zip_fixtures {

struct Entry {
    std::string name;
    std::string data;
    bool deflate = true;
    std::optional<std::uint64_t> declared_size = {}; // the uncompressed size the headers claim
    bool bad_crc = false;
    bool symlink = false;
    bool directory = false;                 // recorded with a directory's mode, whatever its name
    std::optional<std::string> stored = {}; // the bytes written as the entry's data, instead of `data` packed
    std::optional<std::uint16_t> method = {}; // the method recorded, instead of the one used
    bool encrypted = false;                   // flag bit 0 set
    bool bad_local_header = false;            // the local header's signature broken
};

inline void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8 & 0xFF);
}

inline void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

inline void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

inline std::string raw_deflate(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char piece[65536];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        status = deflate(&stream, Z_FINISH);
        out.append(piece, sizeof piece - stream.avail_out);
    }
    deflateEnd(&stream);
    return out;
}

// The archive: local headers and data in order, then the central directory and its end record (with the
// ZIP64 records when a size needs them).
inline std::string make_zip(const std::vector<Entry>& entries) {
    std::string out;
    std::string directory;
    for (const auto& entry : entries) {
        const std::string stored = entry.stored    ? *entry.stored
                                   : entry.deflate ? raw_deflate(entry.data)
                                                   : entry.data;
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        if (entry.bad_crc)
            crc ^= 0xFFFF;
        const std::uint64_t size = entry.declared_size.value_or(entry.data.size());
        const bool zip64 = size >= 0xFFFFFFFF;
        std::string extra;
        if (zip64) {
            put16(extra, 1);
            put16(extra, 16);
            put64(extra, size);
            put64(extra, stored.size());
        }
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        auto common = [&](std::string& header) {
            put16(header, zip64 ? 45 : 20);                   // version needed
            put16(header, entry.encrypted ? 0x0801 : 0x0800); // UTF-8 names
            put16(header, entry.method.value_or(entry.deflate ? 8 : 0));
            put16(header, 0);    // time
            put16(header, 0x21); // date: 1980-01-01
            put32(header, crc);
            put32(header, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(stored.size()));
            put32(header, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
            put16(header, static_cast<std::uint32_t>(entry.name.size()));
            put16(header, static_cast<std::uint32_t>(extra.size()));
        };
        put32(out, entry.bad_local_header ? 0x04034b51 : 0x04034b50);
        common(out);
        out += entry.name;
        out += extra;
        out += stored;

        put32(directory, 0x02014b50);
        put16(directory, 3 << 8 | 45); // made by Unix
        common(directory);
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, (entry.symlink ? 0120777u : entry.directory ? 040755u : 0100644u) << 16);
        put32(directory, offset);
        directory += entry.name;
        directory += extra;
    }
    const std::uint64_t directory_offset = out.size();
    out += directory;
    const std::uint64_t zip64_end = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, directory.size());
    put64(out, directory_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, zip64_end);
    put32(out, 1);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, entries.size() >= 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put16(out, entries.size() >= 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, static_cast<std::uint32_t>(directory_offset));
    put16(out, 0);
    return out;
}

} // namespace zip_fixtures
