#include "server/export/export_helper.hpp"

#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/animdef.hpp"
#include "server/export/document_cost.hpp"
#include "server/export/frames.hpp"
#include "server/render/helper_fonts.hpp"
#include "server/render/output_file.hpp"
#include "support/files.hpp"
#include "support/helpers.hpp"
#include "support/memory_budget.hpp"
#include "support/watchdog.hpp"

namespace server::export_ {

namespace {

enum class Kind : std::uint8_t { frames = 1, pages = 2 };
// The first byte of a helper's answer that is not an error.
enum class Ending : std::uint8_t { done = 0, panicked = 1 };

using engine::animdef::AnimationDef;
using engine::animdef::FrameSelector;

// ---- The service's side ----

void write_documents(support::MessageWriter& out, const std::vector<std::filesystem::path>& documents,
                     const std::shared_ptr<const std::string>& text) {
    if (documents.empty() && text) {
        out.u64(1).u8(1).bytes(*text);
        return;
    }
    out.u64(documents.size());
    for (const auto& document : documents)
        out.u8(0).bytes(document.native());
}

// Runs `request` in a helper of its own, handing its notes to `note`; the helper is killed once `scope`
// stops.
support::Status run_in_helper(const package::ExportState& state, std::string request,
                              const std::function<void(std::string_view)>& note, jobs::JobScope* scope) {
    auto pool = std::make_shared<support::HelperPool>(
        support::program_helpers(state.helper_program, export_helper_kind, 1, export_helper_deadline));
    pool->set_setup(render::font_setup());
    std::optional<std::uint64_t> key;
    if (scope) {
        // The stop may come after this job is over, from a copy the scope took: it holds the pool only
        // while the pool lives.
        key = scope->add_child([weak = std::weak_ptr<support::HelperPool>(pool)] {
            if (auto live = weak.lock())
                live->stop();
        });
        if (!key)
            return support::fail("the service is stopping");
    }
    auto answer = pool->call(
        "the export's drawing", 0, [&](bool) { return std::move(request); }, nullptr, note);
    if (key)
        scope->remove_child(*key);
    if (scope && scope->stopping())
        return support::fail("the service is stopping");
    if (!answer)
        return std::unexpected(std::move(answer).error());
    if (!answer->empty() && static_cast<Ending>(answer->front()) == Ending::panicked)
        throw std::runtime_error(answer->substr(1));
    return {};
}

} // namespace

support::Status draw_frames(const package::ExportState& state, const FramesWork& work,
                            const std::function<void(std::uint64_t written, std::uint64_t total)>& progress,
                            jobs::JobScope* scope) {
    support::MessageWriter out;
    out.u8(static_cast<std::uint8_t>(Kind::frames)).u64(state.helper_budget);
    write_documents(out, work.documents, work.text);
    out.u8(work.scene ? 1 : 0).u32(work.scene.value_or(0)).u32(work.first_frame).u64(work.count);
    out.bytes(work.dir.native()).u32(work.width).u32(work.height);
    return run_in_helper(
        state, std::move(out).take(),
        [&](std::string_view note) {
            support::MessageReader in(note);
            const std::uint64_t written = in.u64();
            const std::uint64_t total = in.u64();
            if (in.ok() && progress)
                progress(written, total);
        },
        scope);
}

support::Status draw_pages(const package::ExportState& state,
                           const std::vector<std::filesystem::path>& documents,
                           pdf_export::FrameSelection selection, const std::filesystem::path& temp,
                           std::string_view shown, jobs::JobScope* scope) {
    support::MessageWriter out;
    out.u8(static_cast<std::uint8_t>(Kind::pages)).u64(state.helper_budget);
    write_documents(out, documents, nullptr);
    out.u8(static_cast<std::uint8_t>(selection)).bytes(temp.native()).bytes(shown);
    return run_in_helper(state, std::move(out).take(), {}, scope);
}

namespace {

// ---- The helper's side ----

struct Document {
    bool is_text = false;
    std::string_view bytes; // the text, or the file's path
};

// The helper's state: its limits, which follow its budget and the documents it holds.
class ExportHelper {
public:
    ExportHelper() { arm(); }

    support::Status setup(std::string_view message) { return render::load_font_setup(message); }

    support::Result<std::string> handle(std::string_view message) {
        support::MessageReader in(message);
        const auto kind = static_cast<Kind>(in.u8());
        const std::uint64_t budget = in.u64();
        std::vector<Document> documents(
            static_cast<std::size_t>(std::min<std::uint64_t>(in.u64(), 1u << 20)));
        for (auto& document : documents) {
            document.is_text = in.u8() != 0;
            document.bytes = in.bytes();
        }
        if (!in.ok())
            return support::fail("the helper's request is cut short");
        if (budget != 0)
            support::set_memory_budget_limit(budget);
        held_ = 0;
        arm();
        try {
            if (kind == Kind::frames)
                PW_CHECK(frames(in, documents));
            else if (kind == Kind::pages)
                PW_CHECK(pages(in, documents));
            else
                return support::fail("the helper was asked for unknown work");
            return std::string(1, static_cast<char>(Ending::done));
        } catch (const std::bad_alloc&) {
            return support::fail("out of memory");
        } catch (...) {
            return std::string(1, static_cast<char>(Ending::panicked)) +
                   exception_text(std::current_exception());
        }
    }

private:
    // The memory limit follows the documents held: what reading them keeps comes on top of the budget.
    void arm() const {
        support::WatchLimits limits = render::command_limits;
        limits.memory_bytes = support::helper_memory_limit(support::memory_budget_limit(), held_);
        support::Watchdog::arm(limits);
    }

    // Reads a document, held beside those held before; the service hears of it. While the text is read, the
    // memory limit counts what reading it takes; afterwards what it keeps.
    support::Result<AnimationDef> load(const Document& document) {
        std::string read;
        std::string_view text = document.bytes;
        if (!document.is_text) {
            const support::Deadline deadline("reading the document");
            read = PW_TRY(support::read_text_file(std::filesystem::path(document.bytes)));
            text = read;
        }
        const lancher::DocumentCost cost = lancher::document_cost(text);
        held_ += cost.reading;
        arm();
        const support::Deadline deadline("reading the document");
        auto animation = AnimationDef::from_json(text);
        held_ -= cost.reading - (animation ? cost.kept : 0);
        arm();
        (void)support::send_helper_note({});
        if (!animation)
            return support::fail(animation.error().message());
        return animation;
    }

    support::Status frames(support::MessageReader& in, const std::vector<Document>& documents) {
        const bool has_scene = in.u8() != 0;
        const std::uint32_t scene = in.u32();
        const std::uint32_t first_frame = in.u32();
        const std::uint64_t count = in.u64();
        const std::filesystem::path dir(in.bytes());
        const std::uint32_t width = in.u32();
        const std::uint32_t height = in.u32();
        if (!in.ok())
            return support::fail("the helper's request is cut short");

        // All documents load before the first frame, so a broken one stops the export before any drawing.
        std::vector<AnimationDef> animations;
        animations.reserve(documents.size());
        for (const auto& document : documents)
            animations.push_back(PW_TRY(load(document)));
        const bool live = documents.size() == 1 && documents.front().is_text;
        FrameSelector selector{FrameSelector::Global{}};
        if (live && has_scene)
            selector.value = FrameSelector::Scene{scene};
        std::uint64_t total = live ? count : 0;
        if (!live) {
            for (const auto& animation : animations)
                total += animation.frame_count(selector);
        }

        BatchProgress progress([total](std::uint64_t written) {
            support::MessageWriter note;
            note.u64(written).u64(total);
            (void)support::send_helper_note(note.take());
        });
        std::uint64_t offset = 0;
        // Each document's batch reads its images afresh.
        for (const auto& animation : animations) {
            const std::uint64_t frames = live ? count : animation.frame_count(selector);
            PW_CHECK(render_frame_batch(
                {&animation, selector, live ? first_frame : 0, frames, offset, dir, width, height},
                progress));
            offset += frames;
        }
        return {};
    }

    support::Status pages(support::MessageReader& in, const std::vector<Document>& documents) {
        const auto selection = static_cast<pdf_export::FrameSelection>(in.u8());
        const std::filesystem::path temp(in.bytes());
        const std::string_view shown = in.bytes();
        if (!in.ok() || selection > pdf_export::FrameSelection::all_frames)
            return support::fail("the helper's request is cut short");
        std::vector<std::filesystem::path> paths;
        for (const auto& document : documents)
            paths.emplace_back(document.bytes);
        // The service made the file and puts it in place: it is written, never made here.
        support::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return render::write_failure(shown, support::Error(support::errno_text(errno)));
        const pdf_export::LoadDocument read = [this](const std::filesystem::path& path) {
            // Only the document whose pages are being made is held.
            held_ = 0;
            return load({.is_text = false, .bytes = path.native()});
        };
        PW_CHECK(pdf_export::write_pages_into(paths, selection, read, fd.get(), shown,
                                              [] { (void)support::send_helper_note({}); }));
        // A delayed write error (a full disk over NFS, for one) shows up only when closing.
        if (::close(fd.release()) != 0 && errno != EINTR)
            return render::write_failure(shown, support::Error(support::errno_text(errno)));
        return {};
    }

    std::uint64_t held_ = 0;
};

} // namespace

int serve_export_helper(std::string_view parent) {
    ExportHelper helper;
    return support::serve_helper(parent, helper);
}

} // namespace server::export_
