/*
 * Turns a sequence file into built scene documents ready for a file export, and shapes the JSON
 * answers of the exports. build_sequence_export drives the rest: it checks the file name, reads
 * the scene list, makes a temporary directory, runs the Python builder on one script after another
 * and creates the output directory. The helpers report plain error texts, and
 * build_sequence_export decides which become a 400 and which a 500 answer. Once the temporary
 * directory exists, each error return removes it first; on success it passes to the caller inside
 * SequenceBuild.
 */
#include "server/export/package.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "engine/animdef.hpp"
#include "server/export/scene_builder.hpp"
#include "server/jobs/async.hpp"
#include "server/jobs/net.hpp"
#include "server/jobs/process.hpp"
#include "server/jobs/process_async.hpp"
#include "server/jobs/runtime.hpp"
#include "support/files.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace server::package {

std::string_view trim_white_space(std::string_view text) {
    return support::utf8::trim_space(text);
}

// The trimmed name is what comes back, so " talk " gives "talk". The search for ".." looks for the
// two characters anywhere, so "a..b" is refused too. The cast to unsigned char in the control test
// keeps UTF-8 bytes from 0x80 up, negative where char is signed, from counting as below 0x20.
std::optional<std::string> check_file_name(std::string_view filename) {
    const std::string_view name = trim_white_space(filename);
    // A control character is no part of a file name anyone means, and the system cuts a name at NUL:
    // the file written would not be the one reported.
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    // A name starting with "." would make a hidden file that no listing shows ("." itself among them).
    if (name.empty() || name.front() == '.' || name.find('/') != name.npos || name.find('\\') != name.npos ||
        name.find("..") != name.npos || std::ranges::any_of(name, control))
        return std::nullopt;
    // Copied because `name` is still a view into the caller's text.
    return std::string(name);
}

std::string with_extension(std::string name, std::string_view extension) {
    // The comparison is case-sensitive: with ".pdf", "talk" becomes "talk.pdf" and "talk.PDF"
    // becomes "talk.PDF.pdf".
    if (!name.ends_with(extension))
        name += extension;
    return name;
}

support::Result<std::filesystem::path> project_relative_path(std::string_view text) {
    const std::filesystem::path path(text);
    if (path.has_root_path())
        return support::fail("path must be relative to the project directory");
    // Whole components are compared, not the text, so "a..b/c" passes while "a/../b" is refused
    // even though it would lead back inside the project.
    for (const auto& component : path) {
        if (component == "..")
            return support::fail("path must not contain '..'");
    }
    return path;
}

support::Result<std::vector<std::string>> read_sequence(std::string_view seq_path) {
    auto path = project_relative_path(seq_path);
    if (!path)
        return support::fail("Failed to read sequence: {}", path.error().message());
    auto text = support::read_text_file(*path);
    if (!text)
        return support::fail("Failed to read sequence: {}", text.error().message());

    support::json::Reader reader(*text);
    auto document = reader.read_value();
    if (document) {
        // Text left over after the first value is an error as well; storing it in `document` lets
        // both kinds of parse failure leave through the one return below.
        if (auto end = reader.finish(); !end)
            document = std::unexpected(std::move(end).error());
    }
    if (!document)
        return support::fail("Failed to parse sequence: {}", document.error().message());

    const support::json::Value* files = document->find("scene_files");
    if (!files || files->kind() != support::json::Kind::Array)
        return support::fail("Sequence has no scene_files");
    std::vector<std::string> scripts;
    // Elements that are not strings are skipped without an error: ["a.py", 3, "b.py"] gives a.py
    // and b.py. An array holding nothing but such elements therefore ends in the same error as an
    // empty one.
    for (const auto& element : std::get<support::json::Value::Array>(files->data)) {
        if (const auto* script = std::get_if<std::string>(&element.data))
            scripts.push_back(*script);
    }
    if (scripts.empty())
        return support::fail("Sequence has no scene files");
    return scripts;
}

std::optional<std::filesystem::path> prologue_path(const std::optional<std::string>& setting) {
    if (!setting)
        return std::nullopt;
    std::error_code error;
    // The error_code overload keeps an unreadable working directory from throwing; the result is
    // then the same as without a setting.
    std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error)
        return std::nullopt;
    return cwd / *setting;
}

// Parameters are taken by value because the coroutine's frame must own them across its
// suspensions. Success needs both a successful exit status and the output file in place.
asio::awaitable<support::Status> run_python_to_json(std::string script,
                                                    std::optional<std::filesystem::path> prologue,
                                                    std::uint32_t fps, std::filesystem::path output,
                                                    jobs::JobScope* scope) {
    const std::uint64_t run_id = lancher::next_run_id();
    PW_LOG_INFO("server::package", "run_python_to_json for player package", ("run_id", run_id),
                ("path", script));

    jobs::Command command = lancher::build_python_cmd(script, prologue, fps, false, output);
    co_await lancher::add_builder_path(command, scope);
    // Standard output is read and dropped; standard error is kept for the failure text.
    const auto executor = co_await asio::this_coro::executor;
    // The call is a statement of its own, so its temporaries are gone before co_await starts; the
    // same form is used for the other awaits here that follow a call with several arguments.
    auto launching = jobs::AsyncChild::launch(executor, command, {.capture_stderr = true, .scope = scope});
    auto child = co_await std::move(launching);
    if (!child)
        co_return support::fail("failed to spawn python3: {}", child.error().message());
    auto waiting = (*child)->wait();
    auto completion = co_await std::move(waiting);
    if (!completion)
        co_return support::fail("python3 exited with code None: {}", completion.error().message());
    if (!completion->status.success()) {
        // A child that ended without an exit code is shown as None. Exit code 1 with "boom\n" on
        // standard error gives "python3 exited with code Some(1): boom".
        const std::string code =
            completion->status.code ? fmt::format("Some({})", *completion->status.code) : "None";
        // Kept in a local because the trimmed text formatted below is a view into it.
        const std::string errors = support::utf8::to_display_text(completion->stderr_bytes);
        co_return support::fail("python3 exited with code {}: {}", code, trim_white_space(errors));
    }
    std::error_code error;
    // A failed lookup yields false here instead of throwing, so it counts as a missing file. Only
    // presence is tested; whether the file holds a valid document shows when it is loaded.
    if (!std::filesystem::exists(output, error))
        co_return support::fail("python3 did not produce output file");
    co_return support::Status{};
}

// The builds run one at a time, each child awaited before the next is launched. Files are numbered
// by list position, so a script listed at positions 0 and 2 is built twice, into scene_0.json and
// scene_2.json. After a failure the documents already built stay in `dir`, which is the caller's
// to remove.
asio::awaitable<support::Result<std::vector<std::filesystem::path>>>
build_scenes(std::vector<std::string> scripts, std::optional<std::filesystem::path> prologue,
             std::uint32_t fps, std::filesystem::path dir, jobs::JobScope* scope) {
    std::vector<std::filesystem::path> documents;
    documents.reserve(scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        std::filesystem::path output = dir / fmt::format("scene_{}.json", i);
        auto building = run_python_to_json(scripts[i], prologue, fps, output, scope);
        auto built = co_await std::move(building);
        if (!built)
            co_return support::fail("Failed to process '{}': {}", scripts[i], built.error().message());
        // Moved only now: the build above was given its own copy of the path.
        documents.push_back(std::move(output));
    }
    co_return documents;
}

support::Result<engine::animdef::AnimationDef> load_built_document(const std::filesystem::path& path) {
    auto text = support::read_text_file(path);
    if (!text)
        return std::unexpected(std::move(text).error());
    auto animation = engine::animdef::AnimationDef::from_json(*text);
    if (!animation)
        return support::fail(animation.error().message());
    return animation;
}

support::Status create_exports_dir() {
    std::error_code error;
    // A directory that already exists is no error, so this can run before every export.
    std::filesystem::create_directories(exports_dir, error);
    if (error)
        return support::fail("Failed to create exports dir: {}", error.message());
    return {};
}

// Keys come in a fixed order, and an unset `path` or `error` is left out rather than written as
// null. The reply from written() thus has no "error" key, and those from err() and failure() have
// no "path" key.
std::string ExportResult::to_json() const {
    std::string out;
    support::json::Writer writer(out);
    writer.begin_object();
    writer.key("success");
    writer.boolean(success);
    if (path) {
        writer.key("path");
        writer.string(*path);
    }
    if (error) {
        writer.key("error");
        writer.string(*error);
    }
    writer.end_object();
    return out;
}

ExportReply err(std::string text) {
    return {400, {.success = false, .error = std::move(text)}};
}

ExportReply failure(std::string text) {
    return {500, {.success = false, .error = std::move(text)}};
}

ExportReply written(std::string path) {
    return {200, {.success = true, .path = std::move(path)}};
}

namespace {

// Holds just a pointer, so a repeated destruction of the temporary in a co_await has no effect on
// it. The directory object must stay alive until the pool has run the call; remove_on_pool drops
// the returned value.
struct RemoveTempDir {
    support::TempDir* dir;
    bool operator()() const {
        dir->remove();
        return true;
    }
};

} // namespace

asio::awaitable<void> remove_on_pool(asio::thread_pool& pool, support::TempDir& dir) {
    co_await jobs::on_pool(pool, RemoveTempDir{&dir});
}

// The name and the sequence are checked before the temporary directory is made, so those early
// returns have nothing to clean up.
asio::awaitable<std::expected<SequenceBuild, ExportReply>>
build_sequence_export(jobs::TaskContext tasks, ExportState state, std::string filename, std::string extension,
                      std::string seq_path, std::uint32_t fps, std::string kind) {
    auto& files = tasks.runtime->blocking_pool();
    const auto name = check_file_name(filename);
    if (!name)
        co_return std::unexpected(err("Invalid filename"));
    const std::string file_name = with_extension(*name, extension);

    // (Lambdas that capture by reference: GCC 12 destroys other temporaries of a co_await twice.)
    auto scripts = co_await jobs::on_pool(files, [&] { return read_sequence(seq_path); });
    if (!scripts)
        co_return std::unexpected(err(scripts.error().message()));
    // The adjusted rate goes both to the builder and into the result, so a request with fps 0
    // builds its scenes at 1 and the later export step sees 1 as well.
    const std::uint32_t build_rate = build_fps(fps);
    const auto prologue = prologue_path(state.prologue_setting());

    auto temp = co_await jobs::on_pool(files, [&] { return support::TempDir::create(kind); });
    if (!temp)
        co_return std::unexpected(
            failure(fmt::format("Failed to create temp dir: {}", temp.error().message())));
    const std::filesystem::path dir = temp->path();
    // The raw scope pointer stays usable because `tasks` lives in this coroutine's frame until the
    // builds have ended.
    auto building = build_scenes(std::move(*scripts), prologue, build_rate, dir, tasks.scope.get());
    auto documents = co_await std::move(building);
    if (!documents) {
        // The removal is awaited before the reply is returned, so the directory is dealt with by
        // the time the caller sees the error.
        co_await remove_on_pool(files, *temp);
        co_return std::unexpected(failure(documents.error().message()));
    }
    // Left until the builds have succeeded, so a sequence that fails to build does not create the
    // output directory.
    auto created = co_await jobs::on_pool(files, [] { return create_exports_dir(); });
    if (!created) {
        co_await remove_on_pool(files, *temp);
        co_return std::unexpected(failure(created.error().message()));
    }
    // The document paths point into the directory that `temp` owns, so the two travel together.
    // The receiver must finish reading the documents before it removes the directory.
    co_return SequenceBuild{exports_dir / file_name, build_rate, std::move(*documents), std::move(*temp)};
}

} // namespace server::package
