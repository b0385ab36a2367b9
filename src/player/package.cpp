// Reading a player package: the central directory checked against the limits, the manifest, the images
// extracted below a temporary directory of our own, the documents read from the archive with their image
// references pointed at the extracted copies.

#include "player/package.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "player/config.hpp"
#include "player/zip_directory.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace player::open {

namespace {

// The central directory itself: with at most `entries` records this is far more than a package needs.
constexpr std::uint64_t max_directory_bytes = 16ull << 20;
// Keyframe values nest; the document reader bounds the depth already, this only keeps the walk honest.
constexpr int max_text_depth = 256;

// An entry name as messages show it: a NUL as "\0", bytes that are not UTF-8 as U+FFFD.
std::string shown(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return support::utf8::to_display_text(out);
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

// The central directory, with one rule for every name: the bytes as stored. When a name repeats, its last
// entry is the one that counts (for the limits, for extraction and for reading alike).
class Directory {
public:
    static support::Result<Directory> read(int fd, const PackageLimits& limits) {
        Directory directory;
        directory.entries_ = PW_TRY(read_zip_directory(fd, limits.entries, max_directory_bytes));
        for (std::size_t i = 0; i < directory.entries_.size(); ++i) {
            const ZipDirectoryEntry& entry = directory.entries_[i];
            // No file can carry such a name: the archive is damaged or crafted.
            if (entry.name.find('\0') != std::string::npos)
                return support::fail("package entry {} has a NUL byte in its name", shown(entry.name));
            directory.last_[entry.name] = i;
        }
        for (const auto& [name, index] : directory.last_) {
            const ZipDirectoryEntry& entry = directory.entries_[index];
            // Saturating: ZIP64 sizes may add up past 64 bits.
            if (is_image(entry))
                directory.image_bytes_ += std::min(entry.size, max_bytes - directory.image_bytes_);
        }
        return directory;
    }

    // An entry that extraction writes below the temporary directory.
    static bool is_image(const ZipDirectoryEntry& entry) {
        return entry.name.starts_with("images/") && entry.type != ZipEntryType::Directory;
    }

    // The entry that counts for a name, if any.
    const ZipDirectoryEntry* find(const std::string& name) const {
        const auto found = last_.find(name);
        return found == last_.end() ? nullptr : &entries_[found->second];
    }
    // Whether the entry is the one that counts for its name.
    bool counts(const ZipDirectoryEntry& entry) const { return find(entry.name) == &entry; }

    const std::vector<ZipDirectoryEntry>& entries() const { return entries_; }
    // Every `images/` entry that counts, together.
    std::uint64_t image_bytes() const { return image_bytes_; }

private:
    static constexpr std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();

    std::vector<ZipDirectoryEntry> entries_; // directory order
    std::unordered_map<std::string, std::size_t> last_;
    std::uint64_t image_bytes_ = 0;
};

// Creates the missing directories of `relative` below `root`, refusing to pass through anything that
// is not a directory (nothing but our own files and directories can be there: the root is 0700 and new).
support::Status make_parents(const std::filesystem::path& root, const std::filesystem::path& relative) {
    std::filesystem::path at = root;
    for (const auto& part : relative.parent_path()) {
        at /= part;
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
            return support::fail_errno();
        struct stat metadata;
        if (::lstat(at.c_str(), &metadata) != 0)
            return support::fail_errno();
        if (!S_ISDIR(metadata.st_mode))
            return support::fail(support::errno_text(ENOTDIR));
    }
    return {};
}

support::Result<support::UniqueFd> create_image_file(const ZipDirectoryEntry& entry,
                                                     const std::filesystem::path& root) {
    const std::string& name = entry.name;
    const auto relative = safe_relative_path(name);
    if (!relative)
        return support::fail("package entry {} would be extracted outside its directory", shown(name));
    if (entry.type != ZipEntryType::File)
        return support::fail("package entry {} is not a regular file", shown(name));
    PW_CHECK(make_parents(root, *relative));
    const auto destination = root / *relative;
    support::UniqueFd fd(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd)
        return support::fail_errno();
    return fd;
}

// The free space of the file system holding `path`, for an unprivileged writer.
support::Result<std::uint64_t> free_bytes(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        return support::fail_errno();
    return std::uint64_t{info.f_bavail} * info.f_frsize;
}

// Where the documents' image references lead once the package is extracted.
class ImageTargets {
public:
    ImageTargets(const config::PackageConfig& manifest, std::filesystem::path root)
        : manifest_(manifest), root_(std::move(root)) {}

    // The absolute path of every manifest entry, and the JSON string token that replaces the key's token in
    // the documents' text. The path is escaped like any JSON string, so no directory name can break a
    // document.
    support::Status build() {
        for (const auto& [key, entry] : manifest_.image_map) {
            std::string target = PW_TRY(inside(entry));
            std::string token;
            support::json::append_string(token, target);
            tokens_.try_emplace(key, std::move(token));
            paths_.try_emplace(key, std::move(target));
        }
        return {};
    }

    // Copies `text` with every JSON string token whose text between the quotes equals a manifest key
    // replaced by that key's target token, in one pass. Fails when the result would pass `cap` bytes.
    support::Result<std::string> replace_tokens(std::string_view text, std::string_view document,
                                                std::uint64_t cap) const {
        if (tokens_.empty())
            return std::string(text);
        std::string out;
        out.reserve(text.size());
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t open = text.find('"', at);
            if (open == std::string_view::npos)
                break;
            std::size_t close = open + 1;
            while (close < text.size() && text[close] != '"')
                close += text[close] == '\\' ? 2 : 1;
            if (close >= text.size())
                break; // an unterminated string: the document reader reports it
            out.append(text, at, open - at);
            const auto found = tokens_.find(text.substr(open + 1, close - open - 1));
            if (found != tokens_.end())
                out += found->second;
            else
                out.append(text, open, close + 1 - open);
            at = close + 1;
            if (out.size() > cap)
                return too_large(document, cap);
        }
        out.append(text, at);
        if (out.size() > cap)
            return too_large(document, cap);
        return out;
    }

    // Points every image path of the document inside the package: a manifest key at its entry (the key's
    // token in the text may have been written with escapes and so not replaced), a path already inside the
    // directory stays, another relative path is taken below the directory; an absolute path or one with a
    // ".." component is refused.
    support::Status resolve(engine::animdef::AnimationDef& animation, std::string_view document) const {
        for (auto& scene : animation.scenes) {
            for (std::uint32_t id = 0; id < scene.nodes.size(); ++id) {
                auto* image = std::get_if<engine::nodes::NodeKind::Image>(
                    &scene.nodes.find(engine::basictypes::NodeId{id})->kind.value);
                if (image && image->path.expr)
                    PW_CHECK(resolve_text(*image->path.expr, document, 0));
            }
        }
        return {};
    }

private:
    static std::unexpected<support::Error> too_large(std::string_view document, std::uint64_t cap) {
        return support::fail("scene document {} is larger than {} bytes once its image paths are replaced",
                             shown(document), cap);
    }

    // The absolute path of a relative name inside the directory, as UTF-8 text.
    support::Result<std::string> inside(std::string_view relative) const {
        if (!safe_relative_path(relative))
            return support::fail("package image_map names {}, which is outside the package", shown(relative));
        if (!support::utf8::is_valid(root_.native()))
            return support::fail("temporary directory {} is not valid UTF-8",
                                 support::utf8::to_display_text(root_.native()));
        return (root_ / relative).native();
    }

    support::Result<std::optional<std::string>> resolve_path(const std::string& path,
                                                             std::string_view document) const {
        if (const auto found = paths_.find(path); found != paths_.end())
            return found->second;
        if (path.empty())
            return std::nullopt; // names no file at all
        const std::string& root = root_.native();
        if (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/' &&
            safe_relative_path(std::string_view(path).substr(root.size() + 1)))
            return std::nullopt;
        if (!safe_relative_path(path))
            return support::fail("scene document {} names the image {}, which is outside the package",
                                 shown(document), shown(path));
        return PW_TRY(inside(path));
    }

    support::Status resolve_text(engine::values::TextExpr& expr, std::string_view document, int depth) const {
        if (depth > max_text_depth)
            return support::fail("scene document {}: image path nested too deeply", shown(document));
        if (auto* constant = std::get_if<engine::values::TextExpr::Const>(&expr.form)) {
            if (constant->value)
                if (auto resolved = PW_TRY(resolve_path(*constant->value, document)))
                    constant->value = std::make_shared<const std::string>(std::move(*resolved));
        } else if (auto* track = std::get_if<engine::values::TextExpr::AnimValue>(&expr.form)) {
            for (auto& [frame, value] : track->track->values)
                if (auto* key = std::get_if<engine::avalue::KeyFrame<engine::values::SharedText>>(&value))
                    PW_CHECK(resolve_text(key->value, document, depth + 1));
        }
        return {};
    }

    // Looked up with views of the document's text, without a string per token.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

    const config::PackageConfig& manifest_;
    std::filesystem::path root_;
    TextMap tokens_; // key -> replacement token
    TextMap paths_;  // key -> absolute path
};

support::Result<config::PackageConfig> read_manifest(int fd, const Directory& directory,
                                                     const PackageLimits& limits) {
    const std::string name = "pwpackage.json";
    const ZipDirectoryEntry* entry = directory.find(name);
    if (!entry)
        return support::fail("archive has no entry {}", name);
    if (entry->size > limits.manifest_bytes)
        return support::fail("{} is larger than {} bytes", name, limits.manifest_bytes);
    std::string text;
    PW_CHECK(read_zip_entry(fd, *entry, [&](std::string_view piece) -> support::Status {
        text += piece;
        return {};
    }));
    if (!support::utf8::is_valid(text))
        return support::fail("stream did not contain valid UTF-8");
    return config::PackageConfig::from_json(text);
}

// Refuses, from the declared sizes alone, documents and images beyond the limits.
support::Status check_declared_sizes(const Directory& directory, const config::PackageConfig& manifest,
                                     const PackageLimits& limits) {
    std::uint64_t documents = 0;
    for (const auto& name : manifest.scenes) {
        const ZipDirectoryEntry* entry = directory.find(name);
        if (!entry)
            return support::fail("archive has no entry {}", shown(name));
        if (entry->size > limits.document_bytes)
            return support::fail("scene document {} is larger than {} bytes", shown(name),
                                 limits.document_bytes);
        documents += entry->size;
        if (documents > limits.all_document_bytes)
            return support::fail("scene documents are larger than {} bytes together",
                                 limits.all_document_bytes);
    }
    if (directory.image_bytes() > limits.image_bytes)
        return support::fail("package images are larger than {} bytes", limits.image_bytes);
    return {};
}

} // namespace

support::Result<LoadedPackage> load_package(const std::filesystem::path& package,
                                            const PackageLimits& limits) {
    auto opened = support::open_regular_file(package);
    if (!opened)
        return support::fail("cannot open {}: {}", support::utf8::to_display_text(package.native()),
                             opened.error().message());
    const int fd = opened->get();

    const Directory directory = PW_TRY(Directory::read(fd, limits));
    const config::PackageConfig manifest = PW_TRY(read_manifest(fd, directory, limits));
    if (manifest.scenes.empty())
        return support::fail("package contains no scenes");
    PW_CHECK(check_declared_sizes(directory, manifest, limits));

    TempDirGuard temp_dir = PW_TRY(TempDirGuard::create("player"));
    const std::filesystem::path root = temp_dir.path(); // the guard moves into the result below
    const std::uint64_t available = PW_TRY(free_bytes(root));
    if (directory.image_bytes() > available)
        return support::fail("package images take {} bytes, more than the {} bytes free in {}",
                             directory.image_bytes(), available,
                             support::utf8::to_display_text(root.native()));
    ImageTargets targets(manifest, root);
    PW_CHECK(targets.build());

    // Extract the images and keep the documents the manifest lists, in directory order, each name from the
    // entry that counts for it. A document stored under images/ is both.
    std::unordered_map<std::string, std::optional<std::string>> documents;
    for (const auto& name : manifest.scenes)
        documents.try_emplace(name);
    std::uint64_t extracted = 0;
    for (const ZipDirectoryEntry& entry : directory.entries()) {
        if (!directory.counts(entry))
            continue;
        const bool image = Directory::is_image(entry);
        const auto document = documents.find(entry.name);
        const bool wanted = document != documents.end();
        if (!image && !wanted)
            continue;
        support::UniqueFd file;
        if (image)
            file = PW_TRY(create_image_file(entry, root));
        std::string text;
        PW_CHECK(read_zip_entry(fd, entry, [&](std::string_view piece) -> support::Status {
            if (image) {
                extracted += piece.size();
                if (extracted > limits.image_bytes)
                    return support::fail("package images are larger than {} bytes", limits.image_bytes);
                PW_CHECK(support::write_all(file.get(), piece));
            }
            if (wanted)
                text += piece;
            return {};
        }));
        if (wanted) {
            if (!support::utf8::is_valid(text))
                return support::fail("stream did not contain valid UTF-8");
            document->second = std::move(text);
        }
    }

    LoadedPackage loaded{.animations = {}, .fps = manifest.fps, .temp_dir = std::move(temp_dir)};
    for (const auto& name : manifest.scenes) {
        PW_CHECK(support::InterruptScope::check());
        const auto& document = documents.at(name);
        if (!document)
            return support::fail("archive has no entry {}", shown(name));
        const std::string text = PW_TRY(targets.replace_tokens(*document, name, limits.document_bytes));
        auto animation = PW_TRY(engine::animdef::AnimationDef::from_json(text));
        PW_CHECK(targets.resolve(animation, name));
        loaded.animations.push_back(std::move(animation));
    }
    return loaded;
}

} // namespace player::open
