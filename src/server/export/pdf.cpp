/*
 * Exports a sequence as a PDF whose pages are chosen frames of its scenes. export_pdf has the
 * scenes built by the shared package steps, then runs PageJob, which has a helper draw the pages
 * into a temporary file and commits that file over the output. page_frames picks the frames of one
 * document, and document_runs feeds them to the render pipeline one document after another. That
 * feed serves both write_pages, which is given an output path, and write_pages_into, which is
 * given an open descriptor and reports each page.
 */
#include "server/export/pdf.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>

#include "engine/animdef.hpp"
#include "engine/animdef_queries.hpp"
#include "server/export/export_helper.hpp"
#include "server/export/frames.hpp"
#include "server/export/sequence_fields.hpp"
#include "server/jobs/async.hpp"
#include "server/jobs/runtime.hpp"
#include "server/render/batch.hpp"
#include "server/render/output_file.hpp"
#include "server/render/pdf_pages.hpp"
#include "server/render/worker_pool.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

#include <fmt/format.h>

namespace server::pdf_export {

namespace {

// A scene-local frame moved to the document's global numbering; frames past the last representable one
// stay at it rather than wrap to an early frame.
std::uint32_t global_frame(std::uint32_t start, std::uint32_t local) {
    // The sum is made in 64 bits and then capped: start 4294967290 with local frame 10 gives
    // 4294967295, where a 32-bit sum would wrap to 4.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{start} + local, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

support::Result<ExportPdfParams> read_export_pdf_params(support::json::Reader& reader) {
    namespace json = support::json;
    using P = ExportPdfParams;
    // The names must stay in the order of FrameSelection's enumerators, because the position of
    // the matching name is cast straight to the enum.
    static constexpr std::array<std::string_view, 3> selections = {"cue_frames", "cue_plus_key_frames",
                                                                   "all_frames"};
    constexpr auto read_selection = [](json::Reader& r) -> support::Result<FrameSelection> {
        return static_cast<FrameSelection>(PW_TRY(r.read_unit_variant(selections)));
    };
    static const json::Fields<P> fields(
        "struct ExportPdfParams", json::UnknownKeys::Skip,
        package::sequence_export_fields<P>(json::Presence::Required),
        json::field<&P::frame_selection, read_selection>("frame_selection", json::Presence::Required));
    return fields.read(reader);
}

// Gives global frame numbers in ascending order without repeats. For scenes starting at 0 and 30
// with cues {0, 10} and {0} and keys {10, 20} and {5}, cue_frames gives 0, 10, 30 and
// cue_plus_key_frames gives 0, 10, 20, 30, 35.
std::vector<std::uint32_t> page_frames(const engine::animdef::AnimationDef& animation,
                                       FrameSelection selection) {
    std::vector<std::uint32_t> frames;
    // Counting up already yields sorted, distinct frames, so this case returns before the sort
    // below.
    if (selection == FrameSelection::all_frames) {
        const std::uint32_t count = animation.frame_count({engine::animdef::FrameSelector::Global{}});
        frames.reserve(count);
        for (std::uint32_t f = 0; f < count; ++f)
            frames.push_back(f);
        return frames;
    }
    const auto infos = animation.scene_infos();
    for (std::size_t i = 0; i < infos.size(); ++i) {
        // Relies on scene_starts having an entry for each scene info, in the same order.
        const std::uint32_t start = animation.scene_starts[i];
        for (std::uint32_t cue : infos[i].cue_frames)
            frames.push_back(global_frame(start, cue));
        if (selection == FrameSelection::cue_plus_key_frames) {
            for (std::uint32_t key : infos[i].key_frames)
                frames.push_back(global_frame(start, key));
        }
    }
    // std::unique drops only neighbouring repeats, so the sort has to come first. It also merges a
    // frame that is both cue and key, and frames capped to the same last number.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

namespace {

// The documents' runs of pages, loading each document only while its own pages are made (the pipeline
// writes each page as its turn comes, so the pages of the whole sequence are never held at once).
render::NextRun document_runs(const std::vector<std::filesystem::path>& documents, FrameSelection selection,
                              const LoadDocument& load) {
    struct State {
        std::shared_ptr<const engine::animdef::AnimationDef> animation;
        std::size_t next = 0;
    };
    // Shared, so that copies of the returned callable advance one common position instead of each
    // starting again at the first document.
    auto state = std::make_shared<State>();
    // `documents` and `load` are captured by reference, so both must outlive every call of the
    // returned callable.
    return [state, &documents, selection, &load]() -> support::Result<std::optional<render::PageRun>> {
        // This share of the previous document is dropped before the next is loaded. The document
        // itself is freed once its page run's build function, which holds the other share, is gone
        // too.
        state->animation.reset();
        // Ends the sequence after the last document, and at once for an empty list.
        if (state->next == documents.size())
            return std::nullopt;
        auto animation =
            std::make_shared<const engine::animdef::AnimationDef>(PW_TRY(load(documents[state->next++])));
        state->animation = animation;
        // Captures the shared pointer by value, so the pipeline can go on building scenes from
        // this document even after `state` has let go of it.
        render::BuildScene build =
            [animation](std::uint32_t frame,
                        const std::atomic<bool>& stop) -> support::Result<renderer_core::scene::Scene> {
            auto scene = animation->build_scene(frame, {engine::animdef::FrameSelector::Global{}}, &stop);
            if (!scene)
                return support::fail(scene.error().message());
            return scene;
        };
        return render::PageRun{std::move(build), {page_frames(*animation, selection), 0}};
    };
}

} // namespace

support::Result<std::string> write_pages(const std::vector<std::filesystem::path>& documents,
                                         FrameSelection selection, const std::filesystem::path& output) {
    // A named local because the page runs keep a reference to it while the pages are rendered.
    const LoadDocument load = package::load_built_document;
    PW_CHECK(render::render_pages(document_runs(documents, selection, load), render::pdf_writer(), output));
    return support::utf8::to_display_text(output.native());
}

support::Status write_pages_into(const std::vector<std::filesystem::path>& documents,
                                 FrameSelection selection, const LoadDocument& load, int fd,
                                 std::string_view shown, const std::function<void()>& page_written) {
    // Wraps the ordinary PDF writer so that each added page is reported. `page_written` is held by
    // reference and must outlive the rendering call.
    const render::OpenPdf reporting = [&](render::ByteSink sink) {
        render::PdfDocument document = render::pdf_writer()(std::move(sink));
        // The two callables are moved out of `document`, which ends with this lambda. The report
        // follows a successful add, so a page that fails is not reported; `finish` is passed on
        // unchanged and reports nothing.
        return render::PdfDocument{[add = std::move(document.add_page), &page_written](
                                       const renderer_core::scene::Scene& scene) -> support::Status {
                                       PW_CHECK(add(scene));
                                       page_written();
                                       return {};
                                   },
                                   std::move(document.finish)};
    };
    return render::render_pages_into(document_runs(documents, selection, load), reporting, fd, shown);
}

namespace {

// The pages drawn by the export's helper into a new file beside the output, which replaces the output once
// complete.
struct PageJob {
    // These pointers refer to objects in export_pdf's frame, which stays suspended until the pool
    // has finished this job.
    const package::ExportState* state;
    const package::SequenceBuild* build;
    FrameSelection selection;
    jobs::JobScope* scope;
    support::Result<std::string> operator()() const {
        const std::string shown = support::utf8::to_display_text(build->output.native());
        auto file = support::AtomicFile::create(build->output);
        if (!file)
            return render::write_failure(shown, file.error());
        // The helper writes the file through its own descriptor.
        file->close_descriptor();
        // A drawing error returns here, before the commit, so an earlier output file is left as it
        // was.
        PW_CHECK(export_::draw_pages(*state, build->documents, selection, file->temp_path(), shown, scope));
        if (auto committed = file->commit(); !committed)
            return render::write_failure(shown, committed.error());
        return shown;
    }
};

} // namespace

boost::asio::awaitable<package::ExportReply> export_pdf(jobs::TaskContext tasks, package::ExportState state,
                                                        ExportPdfParams params) {
    const auto job = tasks.begin_job();
    // Copied before `state` is moved into the build below, since the drawing step needs it
    // afterwards.
    const package::ExportState drawing = state;
    auto building = package::build_sequence_export(tasks, std::move(state), params.filename, ".pdf",
                                                   params.seq_path, params.fps, "pdf");
    auto build = co_await std::move(building);
    if (!build)
        co_return std::move(build).error();
    // Starts as an error that is never reported: the pool's result replaces it, or an exception
    // sets `panic`, which is answered first.
    support::Result<std::string> written = support::fail("");
    std::optional<std::string> panic;
    try {
        // The pool's thread only waits for the helper.
        written =
            co_await jobs::on_pool(tasks.runtime->blocking_pool(),
                                   PageJob{&drawing, &*build, params.frame_selection, tasks.scope.get()});
    } catch (...) {
        panic = export_::exception_text(std::current_exception());
    }
    // Waits until the drawing has ended, because the helper is given the documents in this
    // directory. It stands outside the catch handler, where co_await is not allowed, and so covers
    // success, failure and exception.
    co_await package::remove_on_pool(tasks.runtime->blocking_pool(), build->temp);
    if (panic)
        co_return package::failure(fmt::format("PDF task panicked: {}", *panic));
    if (!written)
        co_return package::failure(fmt::format("Failed to create PDF: {}", written.error().message()));
    co_return package::written(std::move(*written));
}

} // namespace server::pdf_export
