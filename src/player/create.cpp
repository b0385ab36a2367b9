#include "player/create.hpp"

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
#include "support/files.hpp"
#include "zip/writer.hpp"

namespace player::create {

namespace {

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
    zip::Writer writer = PW_TRY(zip::Writer::open(file->fd(), started));
    // A failed write (a full disk, a file-size limit) names the package.
    const auto writing = [&output](support::Status status) -> support::Status {
        if (!status)
            return support::fail("writing {}: {}", output.string(), status.error().message());
        return {};
    };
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
        PW_CHECK(writing(writer.add(scene_entry, text)));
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
        PW_CHECK(writing(writer.add(image.entry, *bytes)));
    }
    PW_CHECK(writing(writer.add("pwpackage.json", manifest.to_json())));
    PW_CHECK(writing(writer.finish()));
    return writing(file->commit());
}

} // namespace player::create
