#pragma once
// The files the render jobs write: a frame's file replaced whole, and a document's file written through a
// buffer that puts it in its target's place once complete. Readers never see half of either.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"

namespace server::render {

// Replaces the file with `bytes` whole (a rendered frame: readers never see half of one; not synced to
// disk). The error's message is "failed to write {path}: {system message}".
support::Status write_file(const char* path, std::span<const std::uint8_t> bytes);

// The error of a failed write of `path`: "failed to write {path}: {system message}".
std::unexpected<support::Error> write_failure(std::string_view path, const support::Error& error);

// A file replaced atomically, written through a buffer: the PDF writer hands over many small pieces.
class BufferedAtomicFile {
public:
    explicit BufferedAtomicFile(support::AtomicFile file) : file_(std::move(file)) {}

    support::Status write(std::span<const std::uint8_t> bytes) {
        if (buffer_.size() + bytes.size() > buffer_limit)
            PW_CHECK(flush());
        if (bytes.size() >= buffer_limit)
            return file_.write({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    // Writes what is left and puts the file in its target's place.
    support::Status commit() {
        PW_CHECK(flush());
        return file_.commit();
    }

private:
    static constexpr std::size_t buffer_limit = std::size_t{1} << 20;

    support::Status flush() {
        PW_CHECK(file_.write({reinterpret_cast<const char*>(buffer_.data()), buffer_.size()}));
        buffer_.clear();
        return {};
    }

    support::AtomicFile file_;
    std::vector<std::uint8_t> buffer_;
};

} // namespace server::render
