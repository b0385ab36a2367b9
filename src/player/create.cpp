#include "player/create.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "engine/animdef.hpp"
#include "engine/eval_expr.hpp"
#include "player/config.hpp"
#include "player/package.hpp"
#include "support/c_handle.hpp"
#include "support/files.hpp"

namespace player::create {

namespace {

using ArchiveWriter = support::CHandle<archive, archive_write_free>;

// The text after the last dot of the last component, unless that dot starts the component or the
// component is "..".
std::optional<std::string_view> extension_of(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..")
        return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

// Paths compared by their components: repeated separators and "." components do not count.
std::string component_key(std::string_view path) {
    std::string key = path.starts_with('/') ? "/" : "";
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!key.empty() && key.back() != '/')
                key += '/';
            key += part;
        }
        at = end + 1;
    }
    return key;
}

class ZipWriter {
public:
    // `name` is the file's name for errors.
    static support::Result<ZipWriter> open(int fd, std::time_t mtime, std::string name) {
        ArchiveWriter writer(archive_write_new());
        if (!writer)
            return support::fail("out of memory");
        if (archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
            archive_write_set_options(writer.get(), "zip:compression=deflate,zip:compression-level=6") !=
                ARCHIVE_OK ||
            // ZIP has no blocks: every byte goes straight to the file.
            archive_write_set_bytes_per_block(writer.get(), 0) != ARCHIVE_OK ||
            archive_write_open_fd(writer.get(), fd) != ARCHIVE_OK)
            return support::fail(archive_error_string(writer.get()));
        return ZipWriter(std::move(writer), mtime, std::move(name));
    }

    support::Status add(const std::string& name, std::string_view bytes) {
        support::CHandle<archive_entry, archive_entry_free> entry(archive_entry_new());
        archive_entry_set_pathname_utf8(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
        archive_entry_set_mtime(entry.get(), mtime_, 0);
        if (archive_write_header(writer_.get(), entry.get()) != ARCHIVE_OK)
            return fail();
        std::size_t written = 0;
        while (written < bytes.size()) {
            const la_ssize_t n =
                archive_write_data(writer_.get(), bytes.data() + written, bytes.size() - written);
            if (n <= 0)
                return fail();
            written += static_cast<std::size_t>(n);
        }
        return {};
    }

    support::Status finish() {
        if (archive_write_close(writer_.get()) != ARCHIVE_OK)
            return fail();
        return {};
    }

private:
    ZipWriter(ArchiveWriter writer, std::time_t mtime, std::string name)
        : writer_(std::move(writer)), mtime_(mtime), name_(std::move(name)) {}

    // "writing {name}: " and the system's reason when a write failed (a full disk, a file-size limit),
    // else the library's.
    std::unexpected<support::Error> fail() const {
        const int error = archive_errno(writer_.get());
        const char* text = archive_error_string(writer_.get());
        if (error > 0)
            return support::fail("writing {}: {}", name_, support::errno_text(error));
        return support::fail("writing {}: {}", name_, text ? text : "archive write failure");
    }

    ArchiveWriter writer_;
    std::time_t mtime_;
    std::string name_;
};

struct ImageFile {
    std::string resolved;
    std::string entry;
};

} // namespace

support::Status create_package(const std::vector<std::filesystem::path>& documents, std::uint32_t fps,
                               const std::filesystem::path& output) {
    const std::time_t started = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // The archive goes to a temporary file beside the output, which replaces the output only once it is
    // complete: a failed write leaves an earlier package (or a link in its place) as it was.
    auto file = support::AtomicFile::create(output);
    if (!file)
        return support::fail("creating {}: {}", output.string(), file.error().message());
    ZipWriter zip = PW_TRY(ZipWriter::open(file->fd(), started, output.string()));
    // No document or image larger than a player would take.
    const open::PackageLimits limits;

    config::PackageConfig manifest;
    manifest.fps = fps;
    std::vector<ImageFile> images;                          // the path table in the order files are met
    std::map<std::string, std::size_t> image_by_components; // component key -> position in `images`
    std::int32_t counter = 0;

    for (std::size_t i = 0; i < documents.size(); ++i) {
        std::string text = PW_TRY(support::read_text_file(documents[i], limits.document_bytes));
        std::string scene_entry = fmt::format("scenes/s{}.json", i);
        PW_CHECK(zip.add(scene_entry, text));
        manifest.scenes.push_back(std::move(scene_entry));

        const auto animation = PW_TRY(engine::animdef::AnimationDef::from_json(text));
        engine::values::SharedTextSet strings;
        for (const auto& scene : animation.scenes)
            for (const auto& node : scene.nodes)
                if (const auto* image = std::get_if<engine::nodes::NodeKind::Image>(&node.kind.value))
                    if (image->path.expr)
                        engine::values::collect_strings(*image->path.expr, strings);

        for (const auto& shared : strings) {
            if (!shared)
                continue;
            const std::string& s = *shared;
            std::string resolved = s.starts_with('/') ? s : "./" + s;
            auto [found, inserted] = image_by_components.try_emplace(component_key(resolved), images.size());
            if (inserted) {
                const auto extension = extension_of(s);
                std::string entry = extension ? fmt::format("images/{}.{}", counter, *extension)
                                              : fmt::format("images/{}", counter);
                ++counter;
                images.push_back({std::move(resolved), std::move(entry)});
            }
            manifest.image_map.insert_or_assign(s, images[found->second].entry);
        }
    }

    for (const auto& image : images) {
        auto bytes = support::read_file(image.resolved, limits.image_bytes);
        if (!bytes)
            return support::fail("reading image {}: {}", image.resolved, bytes.error().message());
        PW_CHECK(zip.add(image.entry, *bytes));
    }
    PW_CHECK(zip.add("pwpackage.json", manifest.to_json()));
    PW_CHECK(zip.finish());
    if (auto committed = file->commit(); !committed)
        return support::fail("writing {}: {}", output.string(), committed.error().message());
    return {};
}

} // namespace player::create
