// An entry's data, decoded by libarchive from a view of the archive whose central directory lists that
// entry alone: the archive's own bytes followed by a directory of one record (the entry's, as stored) and
// ZIP64 end records pointing at it. libarchive's seekable reader takes the last end record of a file, so it
// reads exactly this entry, with the sizes and CRC-32 of its directory record; the listing, the names and
// the choice among repeated names stay this module's.

#include <archive.h>
#include <archive_entry.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <zlib.h>

#include "support/c_handle.hpp"
#include "zip/archive.hpp"
#include "zip/records.hpp"

namespace zip {

namespace {

using ArchiveReader = support::CHandle<archive, archive_read_free>;

// The archive as libarchive reads it: the source, then `tail`.
struct OneEntryView {
    OneEntryView(const Source& source, std::string tail) : source(source), tail(std::move(tail)) {}
    std::uint64_t total() const { return source.size() + tail.size(); }

    const Source& source;
    std::string tail;
    std::uint64_t position = 0;
    std::array<unsigned char, 64 << 10> buffer;
};

// The central directory holding `record` alone at `at`, and the end records after it.
std::string one_entry_tail(std::span<const unsigned char> record, std::uint64_t at) {
    std::string tail(reinterpret_cast<const char*>(record.data()), record.size());
    const std::uint64_t end64 = at + record.size();
    put_le(tail, zip64_end_signature, 4);
    put_le(tail, zip64_end_size - 12, 8); // the record's size after this field
    put_le(tail, 45, 2);                  // made by and needed: version 4.5, for ZIP64
    put_le(tail, 45, 2);
    put_le(tail, 0, 4); // this disk, the directory's disk
    put_le(tail, 0, 4);
    put_le(tail, 1, 8); // entries on this disk, in all
    put_le(tail, 1, 8);
    put_le(tail, record.size(), 8);
    put_le(tail, at, 8);
    put_le(tail, zip64_locator_signature, 4);
    put_le(tail, 0, 4);
    put_le(tail, end64, 8);
    put_le(tail, 1, 4); // disks
    put_le(tail, end_signature, 4);
    put_le(tail, 0, 4);      // disks
    put_le(tail, 0xFFFF, 2); // entries: see the ZIP64 record
    put_le(tail, 0xFFFF, 2);
    put_le(tail, 0xFFFFFFFF, 4); // directory size and offset: likewise
    put_le(tail, 0xFFFFFFFF, 4);
    put_le(tail, 0, 2); // comment
    return tail;
}

la_ssize_t read_view(archive* reader, void* data, const void** block) {
    auto& view = *static_cast<OneEntryView*>(data);
    const std::uint64_t size = view.source.size();
    if (view.position < size) {
        const auto got = view.source.view_at(view.position, view.buffer);
        if (!got) {
            const int code = got.error().system_code();
            archive_set_error(reader, code ? code : EIO, "%s", got.error().message().c_str());
            return ARCHIVE_FATAL;
        }
        *block = got->data();
        view.position += got->size();
        return static_cast<la_ssize_t>(got->size());
    }
    const std::uint64_t at = view.position - size;
    if (at >= view.tail.size())
        return 0;
    *block = view.tail.data() + at;
    view.position = view.total();
    return static_cast<la_ssize_t>(view.tail.size() - at);
}

la_int64_t seek_view(archive*, void* data, la_int64_t offset, int whence) {
    auto& view = *static_cast<OneEntryView*>(data);
    const auto total = static_cast<la_int64_t>(view.total());
    const la_int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? static_cast<la_int64_t>(view.position)
                                                 : total;
    if (offset < -base || offset > total - base)
        return ARCHIVE_FATAL;
    view.position = static_cast<std::uint64_t>(base + offset);
    return base + offset;
}

const char* library_error(archive* reader) {
    const char* text = archive_error_string(reader);
    return text ? text : "unreadable data";
}

} // namespace

support::Status Archive::read(const Entry& entry,
                              const std::function<support::Status(std::string_view)>& piece) const {
    if (entry.type != EntryType::File)
        return support::fail("{} is not a regular file", describe(entry));
    if (entry.encrypted)
        return support::fail("{} is encrypted", describe(entry));
    // Nothing to decode: as zipfile does, only the checksum is checked (libarchive fails on the empty LZMA
    // streams writers make for empty files).
    if (entry.size == 0)
        return entry.crc == 0 ? support::Status()
                              : support::fail("{} is damaged: Invalid checksum", describe(entry));
    const auto record = std::span(directory_).subspan(entry.record_offset, entry.record_size);
    const auto view = std::make_unique<OneEntryView>(source_, one_entry_tail(record, source_.size()));
    const ArchiveReader reader(archive_read_new());
    if (!reader)
        return support::fail("out of memory");
    const auto unreadable = [&] {
        return support::fail("{} cannot be read: {}", describe(entry), library_error(reader.get()));
    };
    archive_read_support_format_zip_seekable(reader.get());
    archive_read_set_read_callback(reader.get(), read_view);
    archive_read_set_seek_callback(reader.get(), seek_view);
    archive_read_set_callback_data(reader.get(), view.get());
    archive_entry* header = nullptr;
    // A warning about the local header (a size or CRC-32 that differs from the directory's, which some
    // writers leave as zeros) does not stop the reading: the directory's values are the ones checked.
    if (archive_read_open1(reader.get()) != ARCHIVE_OK ||
        archive_read_next_header(reader.get(), &header) < ARCHIVE_WARN)
        return unreadable();

    std::uint64_t produced = 0;
    uLong crc = crc32_z(0, nullptr, 0);
    const char* warning = nullptr;
    while (!warning) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN || offset < 0 || static_cast<std::uint64_t>(offset) != produced)
            return unreadable();
        // The last block comes with what the end of the data revealed (a wrong size or checksum).
        if (status == ARCHIVE_WARN)
            warning = library_error(reader.get());
        if (size > entry.size - produced)
            return support::fail("{} holds more than the {} bytes its directory declares", describe(entry),
                                 entry.size);
        produced += size;
        const auto* bytes = static_cast<const char*>(block);
        if (size > 0) // a null block resets the checksum
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes), size);
        for (std::size_t at = 0; at < size; at += piece_bytes)
            PW_CHECK(piece(std::string_view(bytes + at, std::min(piece_bytes, size - at))));
    }
    if (produced != entry.size)
        return support::fail("{} is damaged: it holds {} bytes, not the {} its directory declares",
                             describe(entry), produced, entry.size);
    if (crc != entry.crc)
        return support::fail("{} is damaged: Invalid checksum", describe(entry));
    if (warning)
        return support::fail("{} is damaged: {}", describe(entry), warning);
    return {};
}

support::Result<std::string> Archive::read_all(const Entry& entry, std::uint64_t cap) const {
    if (entry.size > cap)
        return support::fail("{} is larger than {} bytes", describe(entry), cap);
    std::string data;
    PW_CHECK(read(entry, [&](std::string_view bytes) -> support::Status {
        data += bytes;
        return {};
    }));
    return data;
}

} // namespace zip
