#pragma once
// The files the render jobs write: a frame's file replaced whole, and a document's file written through a
// buffer.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A file written through a buffer: the PDF writer hands over many small pieces.
class BufferedFile {
public:
    explicit BufferedFile(std::function<support::Status(std::string_view)> write)
        : write_(std::move(write)) {}

    support::Status write(std::span<const std::uint8_t> bytes) {
        if (buffer_.size() + bytes.size() > buffer_limit)
            PW_CHECK(flush());
        if (bytes.size() >= buffer_limit)
            return write_({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    // Writes what the buffer holds.
    support::Status flush() {
        PW_CHECK(write_({reinterpret_cast<const char*>(buffer_.data()), buffer_.size()}));
        buffer_.clear();
        return {};
    }

private:
    static constexpr std::size_t buffer_limit = std::size_t{1} << 20;

    std::function<support::Status(std::string_view)> write_;
    std::vector<std::uint8_t> buffer_;
};

} // namespace server::render
