// POST /export-seq-video: every scene script of a sequence built afresh, all frames of all documents
// rendered into one numbered run of PNG files in list order, encoded with ffmpeg into `exports`.

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "engine/animdef.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "server/export.hpp"
#include "server/export_frames.hpp"
#include "server/ffmpeg.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace server::export_ {

namespace {

// Renders every frame of every document, document after document, into `frames_dir`.
support::Status render_documents(const std::vector<std::filesystem::path>& documents,
                                 const std::filesystem::path& frames_dir, std::uint32_t width,
                                 std::uint32_t height, const EventSender& sender) {
    // All documents load before the first frame, so a broken one stops the export before any rendering.
    std::vector<engine::animdef::AnimationDef> animations;
    // Holds every document at once, in list order; the loops below count and render from this same
    // list.
    animations.reserve(documents.size());
    for (const auto& document : documents) {
        auto text = support::read_text_file(document);
        if (!text)
            return std::unexpected(std::move(text).error());
        auto animation = engine::animdef::AnimationDef::from_json(*text);
        if (!animation)
            return support::fail(animation.error().message());
        animations.push_back(std::move(*animation));
    }
    // One selector serves both the total and the rendering, so the progress total matches the
    // frames that are requested.
    const engine::animdef::FrameSelector global{engine::animdef::FrameSelector::Global{}};
    std::uint64_t total = 0;
    for (const auto& animation : animations)
        total += animation.frame_count(global);

    BatchProgress progress{.total = total, .sender = sender};
    // The frames requested before the current document. With documents of 30 and 45 frames the
    // batches get offsets 0 and 30 and the total is 75, which keeps the files in one run without
    // overlapping numbers.
    std::uint64_t offset = 0;
    // Emptied before the first document and again after each one rendered, so cached images do not
    // carry over from one document to the next.
    renderer_core::image_cache::clear_image_cache();
    for (const auto& animation : animations) {
        const std::uint32_t count = animation.frame_count(global);
        PW_CHECK(
            render_frame_batch({&animation, global, 0, count, offset, frames_dir, width, height}, progress));
        offset += count;
        renderer_core::image_cache::clear_image_cache();
    }
    return {};
}

} // namespace

support::Result<ExportSeqVideoParams> read_export_seq_video_params(support::json::Reader& reader) {
    // The position of a name in the first list is the number the switch below receives, so a field
    // added or moved here needs its case changed too. The second list names the fields that must
    // be present. The shape is static and built once.
    static const support::json::RecordShape shape(
        "struct ExportSeqVideoParams", {"seq_path", "filename", "fps", "width", "height", "codec", "crf"},
        {"seq_path", "filename"});
    ExportSeqVideoParams params;
    PW_CHECK(support::json::read_record(reader, shape, [&](std::size_t field) -> support::Status {
        switch (field) {
        case 0:
            params.seq_path = PW_TRY(reader.read_string());
            break;
        case 1:
            params.filename = PW_TRY(reader.read_string());
            break;
        case 2:
            params.fps = PW_TRY(support::json::read_u32(reader));
            break;
        case 3:
            params.width = PW_TRY(support::json::read_u32(reader));
            break;
        case 4:
            params.height = PW_TRY(support::json::read_u32(reader));
            break;
        case 5:
            params.codec = PW_TRY(reader.read_string());
            break;
        // Position 6, `crf`, the last name in the list.
        default:
            params.crf = PW_TRY(support::json::read_u32(reader));
            break;
        }
        return {};
    }));
    return params;
}

// Failures reach the caller only as error events through `sender`, since nothing is returned. The
// cheap checks come first, so a bad name, a missing ffmpeg or an unreadable sequence ends the
// export before a temporary directory is made.
void do_export_seq_video(const package::ExportState& state, const ExportSeqVideoParams& params,
                         EventSender sender) {
    auto fail = [&](std::string message) { send(sender, ErrorEvent{std::move(message)}); };

    const auto name = package::check_file_name(params.filename);
    if (!name)
        return fail("Invalid filename");
    if (!render::ffmpeg_available())
        return fail("ffmpeg is not installed or not in PATH. Please install ffmpeg to use video export.");
    auto scripts = package::read_sequence(params.seq_path);
    if (!scripts)
        return fail(scripts.error().message());
    // The same rate goes to the scene build and to the encoder; if the two differed, the video
    // would play at another speed than the scenes were built for.
    const std::uint32_t fps = package::build_fps(params.fps);
    const auto prologue = package::prologue_path(state.prologue_setting());

    auto temp = support::TempDir::create("seqvideo");
    if (!temp)
        return fail(fmt::format("Failed to create temp dir: {}", temp.error().message()));
    // Separate directories keep the scene documents out of the numbered frames that ffmpeg reads.
    const std::filesystem::path json_dir = temp->path() / "json";
    const std::filesystem::path frames_dir = temp->path() / "frames";
    for (const auto& dir : {json_dir, frames_dir}) {
        std::error_code error;
        std::filesystem::create_directory(dir, error);
        if (error)
            return fail(fmt::format("Failed to create temp dir: {}", error.message()));
    }

    auto documents = package::build_scenes(*scripts, prologue, fps, json_dir);
    if (!documents) {
        // The directory is gone before the editor hears of the failure.
        temp->remove();
        return fail(documents.error().message());
    }

    support::Status rendered;
    // An exception becomes an error event here instead of leaving the function. The text cache is
    // pruned on this path as well as on the normal one below, so a failed export does not skip it.
    try {
        rendered = render_documents(*documents, frames_dir, params.width, params.height, sender);
    } catch (...) {
        renderer_core::glyph_cache::prune_text_cache();
        return fail(fmt::format("Render task panicked: {}", exception_text(std::current_exception())));
    }
    // Comes before the status check so that it also happens when rendering reports an error.
    renderer_core::glyph_cache::prune_text_cache();
    if (!rendered)
        return fail(fmt::format("Render failed: {}", rendered.error().message()));

    // Takes the checked name rather than the raw parameter. `temp` is still in scope, so the
    // frames exist while they are encoded.
    encode_video(sender, frames_dir, *name, params.codec, fps, params.crf);
}

} // namespace server::export_
