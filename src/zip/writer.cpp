/*
 * Streams a ZIP archive to a file descriptor the caller owns. A successful `open` hands out the
 * writer, `add` then writes one entry per call, and `finish` comes last; each reports libarchive's
 * failures as errors.
 */
#include "zip/writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "support/c_handle.hpp"
#include "support/files.hpp"

namespace zip {

// Freeing also closes an archive that is still open, which can write to the descriptor, so that
// must still be open here.
void Writer::Release::operator()(archive* writer) const {
    archive_write_free(writer);
}

support::Result<Writer> Writer::open(int fd, std::time_t mtime) {
    std::unique_ptr<archive, Release> writer(archive_write_new());
    if (!writer)
        return support::fail("out of memory");
    // The format comes first because the "zip:" options address it, and opening comes last, once
    // all is set. The chain stops at the first failure, so the message read below belongs to that
    // call.
    if (archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_options(writer.get(), "zip:compression=deflate,zip:compression-level=6") !=
            ARCHIVE_OK ||
        // ZIP has no blocks: every byte goes straight to the file.
        archive_write_set_bytes_per_block(writer.get(), 0) != ARCHIVE_OK ||
        archive_write_open_fd(writer.get(), fd) != ARCHIVE_OK)
        return support::fail(archive_error_string(writer.get()));
    return Writer(std::move(writer), mtime);
}

support::Status Writer::add(const std::string& name, std::string_view bytes) {
    support::CHandle<archive_entry, archive_entry_free> entry(archive_entry_new());
    if (!entry)
        return support::fail("out of memory");
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(entry.get(), mtime_, 0);
    // A mere warning fails the entry too.
    if (archive_write_header(writer_.get(), entry.get()) != ARCHIVE_OK)
        return fail();
    std::size_t written = 0;
    // A call may take fewer bytes than offered, so the rest is offered again. Zero counts as
    // failure, or the loop might never end; empty `bytes` skip it.
    while (written < bytes.size()) {
        const la_ssize_t n =
            archive_write_data(writer_.get(), bytes.data() + written, bytes.size() - written);
        if (n <= 0)
            return fail();
        written += static_cast<std::size_t>(n);
    }
    return {};
}

support::Status Writer::finish() {
    if (archive_write_close(writer_.get()) != ARCHIVE_OK)
        return fail();
    return {};
}

// libarchive uses -1 for errors without a system code, hence the test for a positive number.
std::unexpected<support::Error> Writer::fail() const {
    // A write that failed says why in the system's words ("File too large"), not the library's "Write error".
    if (const int error = archive_errno(writer_.get()); error > 0)
        return support::fail(support::errno_text(error));
    const char* text = archive_error_string(writer_.get());
    return support::fail(text ? text : "archive write failure");
}

} // namespace zip
