// POST /export-player: every scene script of a sequence built afresh and written as one player package.

#include <exception>

#include <fmt/format.h>

#include "player/create.hpp"
#include "server/export_frames.hpp"
#include "server/package.hpp"
#include "support/utf8.hpp"

namespace server::package {

// The case numbers follow the order of the names in the shape: 0 is seq_path, 1 is filename, and
// the default is fps. Reordering the list means reordering the switch.
support::Result<ExportPlayerParams> read_export_player_params(support::json::Reader& reader) {
    static const support::json::RecordShape shape(
        "struct ExportPlayerParams", {"seq_path", "filename", "fps"}, {"seq_path", "filename", "fps"});
    ExportPlayerParams params;
    PW_CHECK(support::json::read_record(reader, shape, [&](std::size_t field) -> support::Status {
        switch (field) {
        case 0:
            params.seq_path = PW_TRY(reader.read_string());
            break;
        case 1:
            params.filename = PW_TRY(reader.read_string());
            break;
        default:
            params.fps = PW_TRY(support::json::read_u32(reader));
            break;
        }
        return {};
    }));
    return params;
}

// Builds the sequence first, then packages its documents. A failed build returns its own error
// before any packaging, and later failures are turned into replies here.
ExportReply export_player(const ExportState& state, const ExportPlayerParams& params) {
    auto build = build_sequence_export(state, params.filename, ".pwpkg", params.seq_path, params.fps, "pkg");
    if (!build)
        return std::move(build).error();
    const std::filesystem::path& output = build->output;
    // Declared outside the try so that the result can be read after the build's temp has been
    // removed.
    support::Status packaged;
    try {
        packaged = player::create::create_package(build->documents, build->fps, output);
    } catch (...) {
        // Turns an exception into a failure reply, so that it does not leave this function.
        return failure(
            fmt::format("Package task panicked: {}", export_::exception_text(std::current_exception())));
    }
    // Comes before the result is checked, so it runs both for a finished package and for one that
    // returned an error.
    build->temp.remove();
    if (!packaged)
        return failure(fmt::format("Failed to create package: {}", packaged.error().message()));
    return written(support::utf8::to_display_text(output.native()));
}

} // namespace server::package
