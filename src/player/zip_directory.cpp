/*
 * Reads a ZIP archive's central directory with pread and streams single entries out of it.
 * read_zip_directory has find_directory locate the directory, applies the caller's limits, loads
 * it whole and turns its records into ZipDirectoryEntry values. read_zip_entry later takes one of
 * those, follows it to its local header and passes the data to a callback. No state is kept
 * between the two calls, so both need a descriptor of the same seekable file. Offsets and lengths
 * taken from the archive are compared with the bytes available before use, the 64-bit ones by
 * subtraction so that a huge value cannot wrap a sum.
 */
#include "player/zip_directory.hpp"

#include <cerrno>
#include <cstring>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "support/c_handle.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"
#include "support/utf8.hpp"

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
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::size_t local_fixed_size = 30;
constexpr std::size_t piece_size = 8192;
constexpr std::uint16_t encrypted_flag = 1;
// Hosts of the "version made by" field whose external attributes carry a Unix mode in their high half.
constexpr unsigned unix_host = 3;
constexpr unsigned macos_host = 19;
constexpr std::uint32_t dos_directory_attribute = 0x10;
// The end record sits in the last 22 bytes plus a comment of at most 65535.
constexpr std::size_t end_search = end_size + 0xFFFF;

// Little-endian, and without a bounds check: the caller must know that both bytes exist.
std::uint16_t u16_at(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The low half comes first: bytes 50 4b 05 06 give 0x4b50 and 0x0605, together 0x06054b50, the end
// record's signature.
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

// pread may return fewer bytes than asked, so this loops until the span is full and retries after
// EINTR. Reaching the end of the file first counts as damage, since the archive promised those
// bytes. An empty span succeeds without a system call.
support::Status read_exactly(int fd, std::uint64_t offset, std::span<unsigned char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return support::fail_errno();
        }
        if (n == 0)
            return damaged();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Allocates `length` bytes before reading, so callers must bound it first: here it is a fixed
// record size, the capped tail, or a directory already held to the caller's limit.
support::Result<std::vector<unsigned char>> read_at(int fd, std::uint64_t offset, std::size_t length) {
    std::vector<unsigned char> bytes(length);
    PW_CHECK(read_exactly(fd, offset, bytes));
    return bytes;
}

std::string shown(std::string_view name) {
    return support::utf8::to_display_text(name);
}

// A trailing slash wins over the attributes. For Unix and macOS hosts the file type bits decide,
// and a mode without any counts as a regular file: attributes 0xA1FF0000 give mode 0120777, a
// symbolic link, hence Other. For the remaining hosts only the DOS directory bit is consulted.
ZipEntryType entry_type(std::string_view name, unsigned host, std::uint32_t attributes) {
    if (name.ends_with('/'))
        return ZipEntryType::Directory;
    if (host == unix_host || host == macos_host) {
        const mode_t mode = attributes >> 16;
        if (S_ISDIR(mode))
            return ZipEntryType::Directory;
        return (mode & S_IFMT) == 0 || S_ISREG(mode) ? ZipEntryType::File : ZipEntryType::Other;
    }
    return (attributes & dos_directory_attribute) != 0 ? ZipEntryType::Directory : ZipEntryType::File;
}

// Replaces the 32-bit fields that read all ones with the ZIP64 extra block's values (id 1), which come
// in this order, each only when its field needs it: size, compressed size, local header offset.
bool apply_zip64(std::span<const unsigned char> extra, ZipDirectoryEntry& entry) {
    // A null pointer marks a field that already has its real value and so takes no room in the
    // block. With size and local_header all ones and compressed_size 500, size comes from the
    // block's first 8 bytes and local_header from the next 8.
    std::uint64_t* wanted[3] = {entry.size == 0xFFFFFFFF ? &entry.size : nullptr,
                                entry.compressed_size == 0xFFFFFFFF ? &entry.compressed_size : nullptr,
                                entry.local_header == 0xFFFFFFFF ? &entry.local_header : nullptr};
    // Without such a field the extra data is not parsed at all, so malformed extra data does not
    // refuse an ordinary entry.
    if (!wanted[0] && !wanted[1] && !wanted[2])
        return true;
    for (std::size_t e = 0; e + 4 <= extra.size();) {
        const std::uint16_t id = u16_at(extra, e);
        const std::size_t length = u16_at(extra, e + 2);
        // A block running past the extra data ends the search, which then fails because a field
        // still waits for its value.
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
    return false;
}

// Byte offset from the start of the file and byte length of the directory, with the declared
// number of entries, which is not yet compared with the records really there.
struct DirectoryPlace {
    std::uint64_t entries;
    std::uint64_t offset;
    std::uint64_t size;
};

// The last end record of the file whose fields agree with each other (one disk, the directory before the
// record), as the archive library picks it; then its ZIP64 form when a locator precedes it.
support::Result<DirectoryPlace> find_directory(int fd, std::uint64_t file_size) {
    // Also keeps the start value of the backward search below from wrapping.
    if (file_size < end_size)
        return support::fail("not a ZIP archive");
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, end_search));
    const std::uint64_t tail_start = file_size - tail_size;
    const auto tail = PW_TRY(read_at(fd, tail_start, tail_size));
    // Starts at the last position where a whole record fits and goes down to 0 inclusive: for a
    // 100-byte file the first position tried is 78, as 78 + 22 = 100.
    for (std::size_t at = tail_size - end_size + 1; at-- > 0;) {
        if (u32_at(tail, at) != end_signature)
            continue;
        const std::uint64_t record = tail_start + at;
        // The signature can also turn up by chance in a comment or in data, so a candidate naming
        // another disk, or with differing entry counts, is passed over and the search goes on.
        if (u16_at(tail, at + 4) != 0 || u16_at(tail, at + 6) != 0 ||
            u16_at(tail, at + 8) != u16_at(tail, at + 10))
            continue;
        DirectoryPlace place{u16_at(tail, at + 10), u32_at(tail, at + 16), u32_at(tail, at + 12)};
        if (record >= zip64_locator_size) {
            const auto locator = PW_TRY(read_at(fd, record - zip64_locator_size, zip64_locator_size));
            // From a ZIP64 locator on, a contradiction fails the whole archive instead of trying
            // an earlier record. Its record must fit wholly before the end record; comparing end64
            // with `record` first keeps the subtraction from wrapping.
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
        // Applies to the ZIP64 values as well: the directory must lie entirely before its end
        // record.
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
    // Both numbers come straight from the archive, and in ZIP64 form can be anything up to 64
    // bits, so they are held to the limits before they size the read and the reserve below.
    if (place.entries > max_entries)
        return support::fail("package has {} entries, more than {}", place.entries, max_entries);
    if (place.size > max_directory_bytes)
        return support::fail("package directory is larger than {} bytes", max_directory_bytes);
    const auto directory = PW_TRY(read_at(fd, place.offset, static_cast<std::size_t>(place.size)));

    std::vector<ZipDirectoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(place.entries));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < place.entries; ++i) {
        // `at` never exceeds directory.size(), because record_size is checked before it is added;
        // the subtraction therefore cannot wrap.
        if (directory.size() - at < entry_fixed_size || u32_at(directory, at) != entry_signature)
            return damaged();
        const std::size_t name_length = u16_at(directory, at + 28);
        const std::size_t extra_length = u16_at(directory, at + 30);
        const std::size_t comment_length = u16_at(directory, at + 32);
        const std::size_t record_size = entry_fixed_size + name_length + extra_length + comment_length;
        if (directory.size() - at < record_size)
            return damaged();
        const auto* name = reinterpret_cast<const char*>(directory.data() + at + entry_fixed_size);
        ZipDirectoryEntry entry{.name = std::string(name, name_length),
                                .size = u32_at(directory, at + 24),
                                .compressed_size = u32_at(directory, at + 20),
                                .local_header = u32_at(directory, at + 42),
                                .crc = u32_at(directory, at + 16),
                                .method = u16_at(directory, at + 10),
                                .flags = u16_at(directory, at + 8),
                                .type = ZipEntryType::File};
        // The high byte of "version made by" is the host: 0x0314 gives 3, Unix.
        entry.type = entry_type(entry.name, u16_at(directory, at + 4) >> 8, u32_at(directory, at + 38));
        if (!apply_zip64(std::span(directory).subspan(at + entry_fixed_size + name_length, extra_length),
                         entry))
            return damaged();
        entries.push_back(std::move(entry));
        at += record_size;
    }
    return entries;
}

// Bytes reach `piece` before the final length and CRC checks, so a caller must discard what it
// received when the result is an error. An error returned by `piece` stops the reading and is
// passed on.
support::Status read_zip_entry(int fd, const ZipDirectoryEntry& entry,
                               const std::function<support::Status(std::string_view)>& piece) {
    if ((entry.flags & encrypted_flag) != 0)
        return support::fail("package entry {} is encrypted", shown(entry.name));
    if (entry.method != 0 && entry.method != Z_DEFLATED)
        return support::fail("package entry {} uses compression method {}, which is not supported",
                             shown(entry.name), entry.method);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return support::fail_errno();
    const auto file_size = static_cast<std::uint64_t>(info.st_size);
    if (entry.local_header > file_size || file_size - entry.local_header < local_fixed_size)
        return damaged();
    const auto local = PW_TRY(read_at(fd, entry.local_header, local_fixed_size));
    if (u32_at(local, 0) != local_signature)
        return damaged();
    // The local header has its own name and extra lengths, which may differ from the directory's,
    // so the data is found with these: a header at 1000 with lengths 8 and 28 puts it at 1000 + 30
    // + 8 + 28 = 1066.
    const std::uint64_t data_start =
        entry.local_header + local_fixed_size + u16_at(local, 26) + std::uint64_t{u16_at(local, 28)};
    if (data_start > file_size || entry.compressed_size > file_size - data_start)
        return damaged();

    std::uint64_t produced = 0;
    uLong crc = crc32(0, nullptr, 0);
    // Counts before handing on, so the piece that crosses the declared size never reaches the
    // callback: with 10000 declared, a second piece of 8192 makes 16384 and is refused. This
    // bounds what a small, highly compressed entry can produce.
    auto deliver = [&](const unsigned char* bytes, std::size_t length) -> support::Status {
        produced += length;
        if (produced > entry.size)
            return support::fail("package entry {} holds more than the {} bytes its directory declares",
                                 shown(entry.name), entry.size);
        crc = crc32(crc, bytes, static_cast<uInt>(length));
        return piece(std::string_view(reinterpret_cast<const char*>(bytes), length));
    };

    unsigned char input[piece_size];
    std::uint64_t consumed = 0;
    // The next piece of the entry's stored bytes into `input`; its length.
    auto read_piece = [&]() -> support::Result<std::size_t> {
        // Checked once per piece, so a long entry can be interrupted midway.
        PW_CHECK(support::InterruptScope::check());
        // The last piece is cut to what remains: 20000 stored bytes are read as 8192, 8192 and
        // 3616.
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, entry.compressed_size - consumed));
        PW_CHECK(read_exactly(fd, data_start + consumed, std::span(input, length)));
        consumed += length;
        return length;
    };

    if (entry.method == 0) {
        while (consumed < entry.compressed_size) {
            const std::size_t length = PW_TRY(read_piece());
            PW_CHECK(deliver(input, length));
        }
    } else {
        z_stream stream{};
        // Negative window bits select raw Deflate, without the zlib header and trailer, which is
        // how ZIP stores it.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return support::fail("out of memory");
        // Created only after a successful init, so that inflateEnd runs on each return below, the
        // early ones included.
        const support::CHandle<z_stream, inflateEnd> release(&stream);
        unsigned char output[piece_size];
        bool ended = false;
        while (!ended) {
            if (stream.avail_in == 0) {
                if (consumed >= entry.compressed_size)
                    return damaged(); // the Deflate stream goes on past the entry's data
                stream.avail_in = static_cast<uInt>(PW_TRY(read_piece()));
                stream.next_in = input;
            }
            // The output buffer is reused each round, while unread input stays in `stream` until
            // inflate has used it up; one input piece can fill many outputs.
            stream.next_out = output;
            stream.avail_out = sizeof output;
            const int status = inflate(&stream, Z_NO_FLUSH);
            ended = status == Z_STREAM_END;
            if (!ended && status != Z_OK)
                return support::fail("package entry {} is damaged: {}", shown(entry.name),
                                     stream.msg ? stream.msg : "invalid Deflate data");
            // A round may consume input without producing anything, so `piece` can receive an
            // empty view.
            PW_CHECK(deliver(output, sizeof output - stream.avail_out));
        }
    }
    // An excess was already refused in `deliver`, so a difference here means too few bytes.
    if (produced != entry.size)
        return support::fail("package entry {} holds {} bytes, not the {} its directory declares",
                             shown(entry.name), produced, entry.size);
    if (crc != entry.crc)
        return support::fail("Invalid checksum");
    return {};
}

} // namespace player::open
