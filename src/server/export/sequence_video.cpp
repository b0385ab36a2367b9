// POST /export-seq-video: every scene script of a sequence built afresh, all frames of all documents
// rendered into one numbered run of PNG files in list order, encoded with ffmpeg into `exports`.

#include <vector>

#include <fmt/format.h>

#include "server/export/export_helper.hpp"
#include "server/export/sequence_fields.hpp"
#include "server/export/video.hpp"
#include "server/jobs/async.hpp"
#include "server/jobs/runtime.hpp"
#include "server/render/ffmpeg.hpp"
#include "support/temp_dir.hpp"

namespace server::export_ {

// Accepts a body without `fps`, while `seq_path` and `filename` stay required. The field table is
// a function-local static, built on the first call and reused by later ones.
support::Result<ExportSeqVideoParams> read_export_seq_video_params(support::json::Reader& reader) {
    namespace json = support::json;
    using P = ExportSeqVideoParams;
    static const json::Fields<P> fields("struct ExportSeqVideoParams", json::UnknownKeys::Skip,
                                        package::sequence_export_fields<P>(json::Presence::Optional),
                                        json::field<&P::width>("width"), json::field<&P::height>("height"),
                                        json::field<&P::codec>("codec"), json::field<&P::crf>("crf"));
    return fields.read(reader);
}

boost::asio::awaitable<void> do_export_seq_video(jobs::TaskContext tasks, package::ExportState state,
                                                 ExportSeqVideoParams params, EventSender sender) {
    // Held in the coroutine frame, so it lasts until the job ends, on early returns too.
    const auto job = tasks.begin_job();
    auto& files = tasks.runtime->blocking_pool();
    auto fail = [&](std::string message) { send(sender, ErrorEvent{std::move(message)}); };

    // The name and ffmpeg are checked before any script is read or built, so a request that cannot
    // succeed fails early with nothing to clean up.
    const auto name = package::check_file_name(params.filename);
    if (!name)
        co_return fail("Invalid filename");
    if (!co_await render::ffmpeg_available_async(tasks.scope.get()))
        co_return fail("ffmpeg is not installed or not in PATH. Please install ffmpeg to use video export.");
    auto scripts = co_await jobs::on_pool(files, [&] { return package::read_sequence(params.seq_path); });
    if (!scripts)
        co_return fail(scripts.error().message());
    // One value serves both the scene builds and the encoder; using different rates would change
    // the playing speed.
    const std::uint32_t fps = package::build_fps(params.fps);
    const auto prologue = package::prologue_path(state.prologue_setting());

    // The explicit return type is needed because the lambda returns both a failure and a TempDir.
    // The error_code overload turns a failed directory creation into an error event instead of an
    // exception.
    const auto make_temp = []() -> support::Result<support::TempDir> {
        auto temp = PW_TRY(support::TempDir::create("seqvideo"));
        for (const char* sub : {"json", "frames"}) {
            std::error_code error;
            std::filesystem::create_directory(temp.path() / sub, error);
            if (error)
                return support::fail(error.message());
        }
        return temp;
    };
    auto temp = co_await jobs::on_pool(files, make_temp);
    if (!temp)
        co_return fail(fmt::format("Failed to create temp dir: {}", temp.error().message()));
    // Documents and frames are kept apart, so the directory handed to ffmpeg holds the PNG run
    // without the JSON files.
    const std::filesystem::path json_dir = temp->path() / "json";
    const std::filesystem::path frames_dir = temp->path() / "frames";

    auto building = package::build_scenes(std::move(*scripts), prologue, fps, json_dir, tasks.scope.get());
    auto documents = co_await std::move(building);
    if (!documents) {
        // The directory is gone before the editor hears of the failure.
        co_await package::remove_on_pool(files, *temp);
        co_return fail(documents.error().message());
    }

    // All documents load before the first frame, so a broken one stops the export before any drawing.
    const FramesWork work{
        .documents = *documents, .dir = frames_dir, .width = params.width, .height = params.height};
    // Runs later on a render pool thread and captures by reference. That holds because this
    // coroutine stays suspended at the await below, keeping `state`, `work`, `sender` and `tasks`
    // alive in its frame.
    const auto render = [&] { return draw_frames(state, work, progress_events(sender), tasks.scope.get()); };
    auto encoding =
        render_and_encode_video(tasks, sender, render, frames_dir, *name, params.codec, fps, params.crf);
    co_await std::move(encoding);
    // Reached after a reported render or encode failure as well as after success, since the step
    // above sends its errors as events and returns normally. Its final event therefore goes out
    // before the directory is removed.
    co_await package::remove_on_pool(files, *temp);
}

} // namespace server::export_
