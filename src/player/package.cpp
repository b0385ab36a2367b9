// Reading a player package: the central directory checked against the limits, the manifest, the images
// extracted below a temporary directory of our own, the documents read from the archive with their image
// references pointed at the extracted copies.

#include "player/package.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "player/config.hpp"
#include "support/files.hpp"
#include "support/helpers.hpp"
#include "support/interrupt.hpp"
#include "support/json_writer.hpp"
#include "support/memory_budget.hpp"
#include "support/utf8.hpp"
#include "zip/archive.hpp"

namespace player::open {

namespace {

// The central directory itself: with at most `entries` records this is far more than a package needs.
constexpr std::uint64_t max_directory_bytes = 16ull << 20;
// Keyframe values nest; the document reader bounds the depth already, this only keeps the walk honest.
constexpr int max_text_depth = 256;
// What one listing of a document takes once read, beside its text: an animation with one small scene takes
// about 1 KiB, and documents take up to about nine times their size (measured on scenes of rectangles,
// keyframe tracks and many small scenes).
constexpr std::uint64_t parsed_listing_bytes = 2 << 10;
constexpr std::uint64_t parsed_ratio = 10;

using zip::shown_name;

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
        const zip::Source source = PW_TRY(zip::Source::file(fd));
        Directory directory(
            PW_TRY(zip::Archive::open(source, {limits.entries, max_directory_bytes}, "package")));
        for (const zip::Entry& entry : directory.archive_.entries()) {
            // No file can carry such a name: the archive is damaged or crafted.
            if (entry.name.find('\0') != std::string::npos)
                return support::fail("package entry {} has a NUL byte in its name", shown_name(entry.name));
            // Saturating: ZIP64 sizes may add up past 64 bits.
            if (is_image(entry) && directory.archive_.counts(entry))
                directory.image_bytes_ += std::min(entry.size, max_bytes - directory.image_bytes_);
        }
        return directory;
    }

    // An entry that extraction writes below the temporary directory.
    static bool is_image(const zip::Entry& entry) {
        return entry.name.starts_with("images/") && entry.type != zip::EntryType::Directory;
    }

    const zip::Archive& archive() const { return archive_; }
    // Every `images/` entry that counts, together.
    std::uint64_t image_bytes() const { return image_bytes_; }

private:
    static constexpr std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();

    explicit Directory(zip::Archive archive) : archive_(std::move(archive)) {}

    zip::Archive archive_;
    std::uint64_t image_bytes_ = 0;
};

// What extraction makes below the temporary directory, all checked before anything is made: the path of
// every image entry that counts, and the directories they need, each once, parents first.
struct ExtractionPlan {
    std::unordered_map<const zip::Entry*, std::filesystem::path> files;
    std::vector<std::filesystem::path> directories;
};

support::Result<ExtractionPlan> plan_extraction(const Directory& directory, const PackageLimits& limits) {
    ExtractionPlan plan;
    std::unordered_set<std::string> made;
    for (const zip::Entry& entry : directory.archive().entries()) {
        if (!Directory::is_image(entry) || !directory.archive().counts(entry))
            continue;
        const std::string shown = shown_name(entry.name);
        auto relative = safe_relative_path(entry.name);
        if (!relative)
            return support::fail("package entry {} would be extracted outside its directory", shown);
        if (entry.type != zip::EntryType::File)
            return support::fail("package entry {} is not a regular file", shown);
        const std::filesystem::path parent = relative->parent_path();
        if (static_cast<std::uint64_t>(std::distance(parent.begin(), parent.end())) > limits.depth)
            return support::fail("package entry {} lies more than {} directories deep", shown, limits.depth);
        std::filesystem::path at;
        for (const auto& part : parent) {
            at /= part;
            if (!made.insert(at.native()).second)
                continue;
            if (plan.directories.size() == limits.directories)
                return support::fail("package images need more than {} directories", limits.directories);
            plan.directories.push_back(at);
        }
        plan.files.emplace(&entry, std::move(*relative));
    }
    return plan;
}

// Makes the planned directories below `root` (new and ours alone: the root is 0700 and new, so nothing
// else can stand in their place).
support::Status make_directories(const std::filesystem::path& root, const ExtractionPlan& plan) {
    for (const auto& relative : plan.directories) {
        PW_CHECK(support::InterruptScope::check());
        if (::mkdir((root / relative).c_str(), 0755) != 0)
            return support::fail_errno();
    }
    return {};
}

support::Result<support::UniqueFd> create_image_file(const std::filesystem::path& destination) {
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
                             shown_name(document), cap);
    }

    // The absolute path of a relative name inside the directory, as UTF-8 text.
    support::Result<std::string> inside(std::string_view relative) const {
        if (!safe_relative_path(relative))
            return support::fail("package image_map names {}, which is outside the package",
                                 shown_name(relative));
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
                                 shown_name(document), shown_name(path));
        return PW_TRY(inside(path));
    }

    support::Status resolve_text(engine::values::TextExpr& expr, std::string_view document, int depth) const {
        if (depth > max_text_depth)
            return support::fail("scene document {}: image path nested too deeply", shown_name(document));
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

support::Result<config::PackageConfig> read_manifest(const Directory& directory,
                                                     const PackageLimits& limits) {
    const std::string name = "pwpackage.json";
    const zip::Entry* entry = directory.archive().find(name);
    if (!entry)
        return support::fail("archive has no entry {}", name);
    if (entry->size > limits.manifest_bytes)
        return support::fail("{} is larger than {} bytes", name, limits.manifest_bytes);
    const std::string text = PW_TRY(directory.archive().read_all(*entry, limits.manifest_bytes));
    if (!support::utf8::is_valid(text))
        return support::fail("stream did not contain valid UTF-8");
    return config::PackageConfig::from_json(text);
}

// Refuses, from the declared sizes alone, documents and images beyond the limits. Every listing of a
// document is read as a document of its own: what the listings take once read is reserved in the memory
// budget, before anything is extracted or read.
support::Result<support::MemoryReservation> check_declared_sizes(const Directory& directory,
                                                                 const config::PackageConfig& manifest,
                                                                 const PackageLimits& limits) {
    std::uint64_t documents = 0;
    for (const auto& name : manifest.scenes) {
        const zip::Entry* entry = directory.archive().find(name);
        if (!entry)
            return support::fail("archive has no entry {}", shown_name(name));
        if (entry->size > limits.document_bytes)
            return support::fail("scene document {} is larger than {} bytes", shown_name(name),
                                 limits.document_bytes);
        documents += entry->size;
        if (documents > limits.all_document_bytes)
            return support::fail("scene documents are larger than {} bytes together",
                                 limits.all_document_bytes);
    }
    if (directory.image_bytes() > limits.image_bytes)
        return support::fail("package images are larger than {} bytes", limits.image_bytes);
    const std::uint64_t parsed = manifest.scenes.size() * parsed_listing_bytes + documents * parsed_ratio;
    if (parsed > support::memory_budget_limit())
        return support::fail("scene documents would take about {} MiB once read, more than the memory "
                             "budget of {} MiB",
                             parsed >> 20, support::memory_budget_limit() >> 20);
    return support::reserve_memory(parsed);
}

} // namespace

support::Result<LoadedPackage> load_package(const std::filesystem::path& package,
                                            const PackageLimits& limits) {
    auto opened = support::open_regular_file(package);
    if (!opened)
        return support::fail("cannot open {}: {}", support::utf8::to_display_text(package.native()),
                             opened.error().message());

    const Directory directory = PW_TRY(Directory::read(opened->get(), limits));
    const config::PackageConfig manifest = PW_TRY(read_manifest(directory, limits));
    if (manifest.scenes.empty())
        return support::fail("package contains no scenes");
    support::MemoryReservation parsed = PW_TRY(check_declared_sizes(directory, manifest, limits));
    const ExtractionPlan plan = PW_TRY(plan_extraction(directory, limits));

    TempDirGuard temp_dir = PW_TRY(TempDirGuard::create("player"));
    const std::filesystem::path root = temp_dir.path(); // the guard moves into the result below
    const std::uint64_t available = PW_TRY(free_bytes(root));
    if (directory.image_bytes() > available)
        return support::fail("package images take {} bytes, more than the {} bytes free in {}",
                             directory.image_bytes(), available,
                             support::utf8::to_display_text(root.native()));
    ImageTargets targets(manifest, root);
    PW_CHECK(targets.build());
    PW_CHECK(make_directories(root, plan));

    // Extract the images and keep the documents the manifest lists, in directory order, each name from the
    // entry that counts for it. A document stored under images/ is both.
    std::unordered_map<std::string, std::optional<std::string>> documents;
    for (const auto& name : manifest.scenes)
        documents.try_emplace(name);
    std::uint64_t extracted = 0;
    for (const zip::Entry& entry : directory.archive().entries()) {
        PW_CHECK(support::InterruptScope::check());
        const auto image = plan.files.find(&entry);
        const auto document = documents.find(entry.name);
        const bool wanted = document != documents.end() && directory.archive().counts(entry);
        if (image == plan.files.end() && !wanted)
            continue;
        support::UniqueFd file;
        if (image != plan.files.end())
            file = PW_TRY(create_image_file(root / image->second));
        std::string text;
        PW_CHECK(directory.archive().read(entry, [&](std::string_view piece) -> support::Status {
            PW_CHECK(support::InterruptScope::check());
            if (file) {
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

    LoadedPackage loaded{
        .animations = {}, .fps = manifest.fps, .temp_dir = std::move(temp_dir), .memory = std::move(parsed)};
    // The documents' texts go beside the images, for the helper processes that draw the frames.
    const support::UniqueFd kept = PW_TRY(create_image_file(root / extracted_documents_name));
    PW_CHECK(support::write_all(
        kept.get(), support::MessageWriter().bytes(manifest.to_json()).u64(manifest.scenes.size()).take()));
    for (const auto& name : manifest.scenes) {
        PW_CHECK(support::InterruptScope::check());
        const auto& document = documents.at(name);
        if (!document)
            return support::fail("archive has no entry {}", shown_name(name));
        const std::string text = PW_TRY(targets.replace_tokens(*document, name, limits.document_bytes));
        auto animation = PW_TRY(engine::animdef::AnimationDef::from_json(text));
        PW_CHECK(targets.resolve(animation, name));
        loaded.animations.push_back(std::move(animation));
        PW_CHECK(support::write_all(kept.get(), support::MessageWriter().bytes(name).bytes(text).take()));
    }
    return loaded;
}

support::Result<std::vector<engine::animdef::AnimationDef>>
read_extracted_documents(const std::filesystem::path& root, const PackageLimits& limits) {
    const std::string kept = PW_TRY(support::read_file(
        root / extracted_documents_name, limits.manifest_bytes + 2 * limits.all_document_bytes));
    support::MessageReader in(kept);
    const config::PackageConfig manifest = PW_TRY(config::PackageConfig::from_json(in.bytes()));
    ImageTargets targets(manifest, root);
    PW_CHECK(targets.build());
    std::vector<engine::animdef::AnimationDef> animations;
    for (std::uint64_t i = in.u64(); i > 0 && in.ok(); --i) {
        const std::string_view name = in.bytes();
        const std::string_view text = in.bytes();
        if (!in.ok())
            break;
        auto animation = PW_TRY(engine::animdef::AnimationDef::from_json(text));
        PW_CHECK(targets.resolve(animation, name));
        animations.push_back(std::move(animation));
    }
    if (!in.ok() || animations.empty())
        return support::fail("the package's documents are cut short");
    return animations;
}

} // namespace player::open
