#pragma once
// Writing ZIP archives (player packages) with libarchive: regular file entries, Deflate at level 6, one
// modification time for all, permissions 0644, the central directory after the last entry.

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

struct archive;

namespace zip {

class Writer {
public:
    // Starts an archive on the open file `fd` (which must outlive the writer); every entry carries `mtime`.
    static support::Result<Writer> open(int fd, std::time_t mtime);

    // Adds a regular file entry named `name` (UTF-8) holding `bytes`.
    support::Status add(const std::string& name, std::string_view bytes);
    // Writes the central directory. An archive left unfinished is closed with the entries added so far.
    support::Status finish();

private:
    struct Release {
        void operator()(archive* writer) const;
    };
    Writer(std::unique_ptr<archive, Release> writer, std::time_t mtime)
        : writer_(std::move(writer)), mtime_(mtime) {}
    std::unexpected<support::Error> fail() const;

    std::unique_ptr<archive, Release> writer_;
    std::time_t mtime_;
};

} // namespace zip
