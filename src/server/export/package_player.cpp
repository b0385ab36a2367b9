// POST /export-player: every scene script of a sequence built afresh and written as one player package.

#include <exception>

#include <fmt/format.h>

#include "player/create.hpp"
#include "server/export/frames.hpp"
#include "server/export/package.hpp"
#include "server/export/sequence_fields.hpp"
#include "server/jobs/async.hpp"
#include "server/jobs/runtime.hpp"
#include "support/utf8.hpp"

namespace server::package {

// The field table is a function-local static, built on the first call and shared by later ones.
support::Result<ExportPlayerParams> read_export_player_params(support::json::Reader& reader) {
    namespace json = support::json;
    static const json::Fields<ExportPlayerParams> fields(
        "struct ExportPlayerParams", json::UnknownKeys::Skip,
        sequence_export_fields<ExportPlayerParams>(json::Presence::Required));
    return fields.read(reader);
}

namespace {

// Borrows the build, so the coroutine that starts it must keep the build alive until the pool's
// work has ended.
struct WritePackage {
    const SequenceBuild* build;
    support::Status operator()() const {
        return player::create::create_package(build->documents, build->fps, build->output);
    }
};

} // namespace

boost::asio::awaitable<ExportReply> export_player(jobs::TaskContext tasks, ExportState state,
                                                  ExportPlayerParams params) {
    // Held in the coroutine's frame, so it lasts until the reply has been produced.
    const auto job = tasks.begin_job();
    auto building = build_sequence_export(tasks, std::move(state), params.filename, ".pwpkg", params.seq_path,
                                          params.fps, "pkg");
    auto build = co_await std::move(building);
    if (!build)
        co_return std::move(build).error();
    support::Status packaged;
    std::optional<std::string> panic;
    try {
        packaged = co_await jobs::on_pool(tasks.runtime->render_pool(), WritePackage{&*build});
    } catch (...) {
        // Only the text is kept here, because co_await is not allowed inside a catch handler and
        // the directory must still be removed on this path.
        panic = export_::exception_text(std::current_exception());
    }
    // Runs after success, failure and exception alike, and only once the package writer has
    // finished with the documents.
    co_await remove_on_pool(tasks.runtime->blocking_pool(), build->temp);
    // Tested first: after an exception `packaged` still holds its initial value and says nothing
    // about the outcome.
    if (panic)
        co_return failure(fmt::format("Package task panicked: {}", *panic));
    if (!packaged)
        co_return failure(fmt::format("Failed to create package: {}", packaged.error().message()));
    co_return written(support::utf8::to_display_text(build->output.native()));
}

} // namespace server::package
