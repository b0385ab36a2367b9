// POST /export-player: every scene script of a sequence built afresh and written as one player package.

#include <exception>

#include <fmt/format.h>

#include "player/create.hpp"
#include "server/export_frames.hpp"
#include "server/package.hpp"
#include "server/temp_dir.hpp"
#include "server/utf8.hpp"

namespace server::package {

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

ExportReply export_player(const ExportState& state, const ExportPlayerParams& params) {
    const auto name = check_file_name(params.filename);
    if (!name)
        return err("Invalid filename");
    const std::string file_name = with_extension(*name, ".pwpkg");

    auto scripts = read_sequence(params.seq_path);
    if (!scripts)
        return err(scripts.error().message());
    const std::uint32_t fps = build_fps(params.fps);
    const auto prologue = prologue_path(state.prologue_setting());

    auto temp = JobTempDir::create("pkg");
    if (!temp)
        return failure(fmt::format("Failed to create temp dir: {}", temp.error().message()));
    auto documents = build_scenes(*scripts, prologue, fps, temp->path());
    if (!documents)
        return failure(documents.error().message());
    if (auto created = create_exports_dir(); !created)
        return failure(created.error().message());

    const std::filesystem::path output = exports_dir / file_name;
    support::Status packaged;
    try {
        packaged = player::create::create_package(*documents, fps, output);
    } catch (...) {
        return failure(
            fmt::format("Package task panicked: {}", export_::exception_text(std::current_exception())));
    }
    temp->remove();
    if (!packaged)
        return failure(fmt::format("Failed to create package: {}", packaged.error().message()));
    return written(to_display_text(output.native()));
}

} // namespace server::package
