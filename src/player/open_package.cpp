// Reading a player package: the manifest, the images extracted below a temporary directory of our own,
// the documents read from the archive with their image references pointed at the extracted copies.

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "player/config.hpp"
#include "player/open.hpp"
#include "renderer_core/utf8.hpp"

namespace player::open {

namespace {

// Bounds the retries when names keep existing, so a directory full of look-alikes cannot hang start-up.
constexpr int max_name_attempts = 1000;
// What one package may make us hold in memory or write to disk. A compressed entry can claim any size,
// so these are checked while bytes stream, not from the entry's header.
constexpr std::uint64_t max_manifest_bytes = 64ull << 20;
constexpr std::uint64_t max_document_bytes = 1ull << 30;
constexpr std::uint64_t max_extracted_bytes = 16ull << 30;
constexpr std::size_t copy_piece = 8192;

std::string os_error_text(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

std::filesystem::path system_temp_directory() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir)
        return tmpdir;
    return "/tmp";
}

std::uint64_t milliseconds_since_epoch() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

struct ArchiveReadFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

struct FdClose {
    void operator()(int* fd) const {
        ::close(*fd);
        delete fd;
    }
};

std::unexpected<support::Error> archive_failure(archive* reader) {
    const char* text = archive_error_string(reader);
    return support::fail(text ? text : "unreadable archive");
}

// The ZIP reader over an open descriptor; the central directory is read as the first header is asked for.
support::Result<ArchiveReader> open_zip(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return support::fail(os_error_text(errno));
    ArchiveReader reader(archive_read_new());
    if (!reader)
        return support::fail("out of memory");
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_fd(reader.get(), fd, 65536) != ARCHIVE_OK)
        return archive_failure(reader.get());
    return reader;
}

// The next entry, or null after the last one.
support::Result<archive_entry*> next_entry(archive* reader) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF)
        return nullptr;
    if (status < ARCHIVE_WARN)
        return archive_failure(reader);
    return entry;
}

std::string entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name)
        name = archive_entry_pathname(entry);
    return name ? name : "";
}

support::Result<std::string> read_entry_text(archive* reader, std::string_view name, std::uint64_t limit) {
    std::string text;
    char buffer[copy_piece];
    while (true) {
        const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
        if (n < 0)
            return archive_failure(reader);
        if (n == 0)
            break;
        if (text.size() + static_cast<std::size_t>(n) > limit)
            return support::fail("archive entry {} is larger than {} bytes", name, limit);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!renderer_core::utf8::is_valid(text))
        return support::fail("stream did not contain valid UTF-8");
    return text;
}

// The name's components when every one is a plain name or "."; nothing for "..", a root, an empty name
// or a NUL byte.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name) {
    if (name.empty() || name.starts_with('/') || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::filesystem::path relative;
    for (const auto& part : std::filesystem::path(name)) {
        if (part == "..")
            return std::nullopt;
        if (part.empty() || part == ".")
            continue;
        relative /= part;
    }
    if (relative.empty())
        return std::nullopt;
    return relative;
}

// Creates the missing directories of `relative` below `root`, refusing to pass through anything that
// is not a directory (nothing but our own files and directories can be there: the root is 0700 and new).
support::Status make_parents(const std::filesystem::path& root, const std::filesystem::path& relative) {
    std::filesystem::path at = root;
    const auto parent = relative.parent_path();
    for (const auto& part : parent) {
        at /= part;
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
            return support::fail(os_error_text(errno));
        struct stat metadata;
        if (::lstat(at.c_str(), &metadata) != 0)
            return support::fail(os_error_text(errno));
        if (!S_ISDIR(metadata.st_mode))
            return support::fail(os_error_text(ENOTDIR));
    }
    return {};
}

support::Status extract_entry(archive* reader, archive_entry* entry, const std::string& name,
                              const std::filesystem::path& root, std::uint64_t& extracted) {
    const auto relative = safe_relative_path(name);
    if (!relative)
        return support::fail("package entry {} would be extracted outside its directory", name);
    if (archive_entry_filetype(entry) != AE_IFREG)
        return support::fail("package entry {} is not a regular file", name);
    PW_CHECK(make_parents(root, *relative));
    const auto destination = root / *relative;
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return support::fail(os_error_text(errno));
    std::unique_ptr<int, FdClose> file(new int(fd));
    char buffer[copy_piece];
    while (true) {
        const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
        if (n < 0)
            return archive_failure(reader);
        if (n == 0)
            return {};
        extracted += static_cast<std::uint64_t>(n);
        if (extracted > max_extracted_bytes)
            return support::fail("package images are larger than {} bytes", max_extracted_bytes);
        for (la_ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(fd, buffer + written, static_cast<std::size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return support::fail(os_error_text(errno));
            }
            written += w;
        }
    }
}

// Every non-overlapping occurrence of `from`, scanning from the start.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty())
        return;
    std::string out;
    std::size_t at = 0;
    bool changed = false;
    while (true) {
        const auto found = text.find(from, at);
        if (found == std::string::npos)
            break;
        if (!changed)
            out.reserve(text.size());
        changed = true;
        out.append(text, at, found - at);
        out.append(to);
        at = found + from.size();
    }
    if (!changed)
        return;
    out.append(text, at, std::string::npos);
    text = std::move(out);
}

// Valid UTF-8 unchanged; every malformed sequence as U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto decoded = renderer_core::utf8::decode(bytes, at);
        if (decoded.valid) {
            out.append(bytes.substr(at, decoded.length));
            at += decoded.length;
        } else {
            out.append("\xEF\xBF\xBD");
            at += std::max<std::size_t>(decoded.length, 1);
        }
    }
    return out;
}

} // namespace

support::Result<TempDirGuard> TempDirGuard::create() {
    const std::filesystem::path base = system_temp_directory();
    std::error_code error;
    std::filesystem::create_directories(base, error);
    if (error)
        return support::fail(error.message());
    std::uint64_t stamp = milliseconds_since_epoch();
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        std::filesystem::path path = base / fmt::format("pelliwarp-player-{}", stamp);
        // mkdir is exclusive: it never adopts an existing directory or follows a planted symbolic link.
        if (::mkdir(path.c_str(), 0700) == 0) {
            TempDirGuard guard(std::move(path));
            if (::chmod(guard.path_.c_str(), 0700) != 0)
                return support::fail(os_error_text(errno));
            return guard;
        }
        if (errno != EEXIST)
            return support::fail(os_error_text(errno));
        stamp = std::max(stamp + 1, milliseconds_since_epoch());
    }
    return support::fail(os_error_text(EEXIST));
}

TempDirGuard& TempDirGuard::operator=(TempDirGuard&& other) noexcept {
    if (this != &other) {
        TempDirGuard dropped(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDirGuard::~TempDirGuard() {
    if (path_.empty())
        return;
    // The directory is ours alone (0700): everything in it is what we extracted; remove_all unlinks
    // symbolic links instead of descending through them.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

support::Result<LoadedPackage> load_package(const std::filesystem::path& package) {
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return support::fail("cannot open {}: {}", package.string(), os_error_text(errno));
    std::unique_ptr<int, FdClose> file(new int(fd));

    // First pass: the manifest, which the writer puts last.
    config::PackageConfig manifest;
    {
        ArchiveReader reader = PW_TRY(open_zip(fd));
        std::optional<std::string> text;
        while (archive_entry* entry = PW_TRY(next_entry(reader.get()))) {
            if (entry_name(entry) == "pwpackage.json") {
                text = PW_TRY(read_entry_text(reader.get(), "pwpackage.json", max_manifest_bytes));
                break;
            }
        }
        if (!text)
            return support::fail("archive has no entry pwpackage.json");
        manifest = PW_TRY(config::PackageConfig::from_json(*text));
    }

    TempDirGuard temp_dir = PW_TRY(TempDirGuard::create());
    const std::filesystem::path& root = temp_dir.path();

    // Second pass: extract the images and keep the documents the manifest lists (first entry of a name).
    std::unordered_map<std::string, std::optional<std::string>> documents;
    for (const auto& name : manifest.scenes)
        documents.try_emplace(name);
    {
        ArchiveReader reader = PW_TRY(open_zip(fd));
        std::uint64_t extracted = 0;
        while (archive_entry* entry = PW_TRY(next_entry(reader.get()))) {
            const std::string name = entry_name(entry);
            if (name.starts_with("images/") && !name.ends_with('/')) {
                PW_CHECK(extract_entry(reader.get(), entry, name, root, extracted));
                continue;
            }
            const auto document = documents.find(name);
            if (document != documents.end() && !document->second)
                document->second = PW_TRY(read_entry_text(reader.get(), name, max_document_bytes));
        }
    }

    std::vector<std::pair<std::string, std::string>> replacements;
    replacements.reserve(manifest.image_map.size());
    for (const auto& [key, entry] : manifest.image_map) {
        std::string target = lossy_utf8((root / entry).native());
        std::replace(target.begin(), target.end(), '\\', '/');
        replacements.emplace_back('"' + key + '"', '"' + target + '"');
    }

    if (manifest.scenes.empty())
        return support::fail("package contains no scenes");

    LoadedPackage loaded{.animations = {}, .fps = manifest.fps, .temp_dir = std::move(temp_dir)};
    for (const auto& name : manifest.scenes) {
        const auto& document = documents.at(name);
        if (!document)
            return support::fail("archive has no entry {}", name);
        std::string text = *document;
        for (const auto& [from, to] : replacements)
            replace_all(text, from, to);
        loaded.animations.push_back(PW_TRY(engine::animdef::AnimationDef::from_json(text)));
    }
    return loaded;
}

} // namespace player::open
