#pragma once
// What the exports that build a whole presentation share: the test of the output file name, the sequence
// file and its scene list, the prologue and frame rate of the builds, the export build of one scene
// script, and the project's `exports` directory. The player package export lives here too.
//
// The service runs with the project directory as its working directory: every relative path below is
// taken against it. The plain functions block (the exports run them on the runtime's pools); the
// awaitable ones wait for children on the event loop and hold no thread meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/jobs/job_scope.hpp"
#include "support/error.hpp"
#include "support/json_reader.hpp"
#include "support/temp_dir.hpp"

namespace boost::asio {
class thread_pool;
}

namespace engine::animdef {
struct AnimationDef;
}

namespace server::package {

// The animation of the last successful live build and the text it was read from (which an export's
// helper process reads again); both null when there is none yet.
struct LiveDocument {
    std::shared_ptr<const engine::animdef::AnimationDef> animation;
    std::shared_ptr<const std::string> text;
};

// What an export reads from the service's shared state, each copied out under its lock at the moment the
// export asks, so that a later change does not reach a running export; and where its drawing is done.
struct ExportState {
    // The `prologue` setting of the project configuration.
    std::function<std::optional<std::string>()> prologue_setting;
    // The live build's document.
    std::function<LiveDocument()> document;
    // The program an export's helper process runs (export_helper.hpp), and that helper's memory budget
    // (0: the whole of this process's).
    std::filesystem::path helper_program = "/proc/self/exe";
    std::uint64_t helper_budget = 0;
};

// `text` without white space (Unicode's White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);

// The output file name: trimmed, then refused (nothing) when empty, starting with "." (hidden) or holding
// "/", "\\", ".." or a control character (NUL among them).
std::optional<std::string> check_file_name(std::string_view filename);
// `name` with `extension` appended unless it already ends with exactly that text.
std::string with_extension(std::string name, std::string_view extension);

// A path a request names, taken relative to the project directory. Refused with a short reason when it
// is absolute or has a parent-directory component anywhere.
support::Result<std::filesystem::path> project_relative_path(std::string_view text);

// The scene scripts of a sequence file, in order: the string elements of its "scene_files" array. Errors
// are the export's texts: "Failed to read sequence: {}", "Failed to parse sequence: {}", "Sequence has no
// scene_files", "Sequence has no scene files".
support::Result<std::vector<std::string>> read_sequence(std::string_view seq_path);

// The frame rate of the export builds: `fps`, or 1 when it is 0.
inline std::uint32_t build_fps(std::uint32_t fps) {
    return fps == 0 ? 1 : fps;
}

// The prologue script of the builds: the setting joined to the working directory (an absolute setting
// stays as it is); nothing without a setting or when the working directory cannot be read.
std::optional<std::filesystem::path> prologue_path(const std::optional<std::string>& setting);

// Builds one scene script into the animation document `output` with the Python scene builder, capturing
// its output; the child belongs to `scope` when given. Errors: "failed to spawn python3: {}", "python3
// exited with code {Some(n)|None}: {trimmed standard error}", "python3 did not produce output file".
boost::asio::awaitable<support::Status> run_python_to_json(std::string script,
                                                           std::optional<std::filesystem::path> prologue,
                                                           std::uint32_t fps, std::filesystem::path output,
                                                           jobs::JobScope* scope);

// Builds every script, in order, into dir/scene_{i}.json and gives their paths. The first failure ends
// the builds with "Failed to process '{script}': {build error}".
boost::asio::awaitable<support::Result<std::vector<std::filesystem::path>>>
build_scenes(std::vector<std::string> scripts, std::optional<std::filesystem::path> prologue,
             std::uint32_t fps, std::filesystem::path dir, jobs::JobScope* scope);

// A built document loaded as an animation. Errors: the read error as the system gives it, or the
// document's parse error.
support::Result<engine::animdef::AnimationDef> load_built_document(const std::filesystem::path& path);

// The `exports` directory, relative to the project directory.
inline const std::filesystem::path exports_dir = "exports";

// Creates `exports` with missing parents. Error: "Failed to create exports dir: {system message}".
support::Status create_exports_dir();

// The answer of the PDF and package exports: {"success": …, "path": …} or {"success": false, "error": …}.
struct ExportResult {
    bool success = false;
    std::optional<std::string> path{};
    std::optional<std::string> error{};

    std::string to_json() const;
};

// An HTTP status with its JSON answer.
struct ExportReply {
    unsigned status = 200;
    ExportResult result{};
};

// The 400 answer with `text`.
ExportReply err(std::string text);
// The answer of a failure while exporting (status 500).
ExportReply failure(std::string text);
// The 200 answer for the written file.
ExportReply written(std::string path);

// A sequence's scenes built for a file export, and where the file goes.
struct SequenceBuild {
    std::filesystem::path output; // exports/{file name}
    std::uint32_t fps = 0;
    std::vector<std::filesystem::path> documents;
    support::TempDir temp; // holds the documents
};
// The shared steps of the PDF and package exports: the file name checked (400 "Invalid filename") and
// given `extension`, the sequence read (400), its scripts built into a new temporary directory of `kind`
// (500 "Failed to create temp dir: {}" or the build error) and the `exports` directory created (500).
boost::asio::awaitable<std::expected<SequenceBuild, ExportReply>>
build_sequence_export(jobs::TaskContext tasks, ExportState state, std::string filename, std::string extension,
                      std::string seq_path, std::uint32_t fps, std::string kind);

// Removes a job's temporary directory with everything in it on `pool`, off the event loop.
boost::asio::awaitable<void> remove_on_pool(boost::asio::thread_pool& pool, support::TempDir& dir);

// The request body of POST /export-player.
struct ExportPlayerParams {
    std::string seq_path;
    std::string filename;
    std::uint32_t fps = 0;
};
support::Result<ExportPlayerParams> read_export_player_params(support::json::Reader& reader);

using ExportPlayerResult = ExportResult;

// POST /export-player once its body has been read: builds the sequence's scenes and writes them as a
// player package under `exports`, replacing an earlier file only once the new one is complete.
boost::asio::awaitable<ExportReply> export_player(jobs::TaskContext tasks, ExportState state,
                                                  ExportPlayerParams params);

} // namespace server::package
