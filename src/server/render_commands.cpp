/*
 * Carries out the batch commands that turn an animation document into PNG frames, a video or a
 * PDF. Each one loads the document, applies the command's fonts, fits the process to its limits
 * and only then renders. The video command renders into a temporary directory and has ffmpeg
 * encode from there, while the PDF command hands the output path to the page renderer. Failures
 * come back as a status, so the video and PDF commands print their result line only after every
 * step has succeeded.
 */
#include "server/render_commands.hpp"

#include <cerrno>
#include <cstdio>
#include <map>
#include <new>
#include <system_error>

#include <fmt/core.h>

#include "server/render/animation.hpp"
#include "server/render/ffmpeg.hpp"
#include "server/render/helper_fonts.hpp"
#include "server/render/pdf_pages.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"
#include "support/process_fit.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"
#include "support/watchdog.hpp"
#include "support/workers.hpp"
#include "text/resources.hpp"

namespace server {

namespace {

std::string shown(const std::filesystem::path& path) {
    return support::utf8::to_display_text(path.native());
}

// Font directories in the order given, then the aliases with the later of two equal generic names winning.
// The font library reads every face of every file: the whole load is held to the render limits.
void apply_fonts(const std::vector<std::filesystem::path>& font_dirs,
                 const std::vector<render::FontAlias>& font_aliases) {
    auto& resources = renderer_core::resources::Resources::init();
    std::vector<std::string> directories;
    directories.reserve(font_dirs.size());
    for (const auto& directory : font_dirs)
        directories.push_back(directory.native());
    // Built before the first load and alive to the end of the function, so one limit covers the
    // directories and the aliases together. It is sized from the directory list, which therefore
    // has to be complete by now.
    const support::Deadline deadline(render::font_load_work(directories));
    if (!directories.empty())
        resources.load_font_directories(directories);
    if (!font_aliases.empty()) {
        // Collected in a map first, so the resources see each generic name once: `sans` given as A
        // and then as B arrives as B alone.
        std::map<std::string, std::string> aliases;
        for (const render::FontAlias& alias : font_aliases)
            aliases.insert_or_assign(alias.generic, alias.family);
        resources.set_font_aliases(aliases);
    }
}

} // namespace

support::Result<std::shared_ptr<const engine::animdef::AnimationDef>>
load_anim(const std::filesystem::path& json_path, jobs::Runtime& runtime) {
    // The lambda may capture the path by reference because the call hands back the text itself, so
    // the read is over before this function goes on.
    auto text = runtime.run_blocking([&] { return support::read_text_file(json_path); });
    if (!text)
        return support::fail("failed to read {}: {}", shown(json_path), text.error().message());
    auto anim = engine::animdef::AnimationDef::from_json(*text);
    if (!anim)
        return support::fail("failed to parse animation JSON: {}", anim.error().message());
    // Shared and const from here on: the renderers take the document by shared pointer and cannot
    // change it.
    return std::make_shared<const engine::animdef::AnimationDef>(std::move(*anim));
}

support::Status run_render_png(const cmd::RenderPng& command, jobs::Runtime& runtime) {
    auto anim = PW_TRY(load_anim(command.json_path, runtime));
    apply_fonts(command.font_dirs, command.font_aliases);
    support::fit_process_to_limits(support::requested_workers(command.threads));
    return render::render_anim_to_dir(std::move(anim), command.output_dir, command.threads, command.frames,
                                      command.target_resolution, command.write_tree, runtime);
}

support::Status run_render_video(const cmd::RenderVideo& command, jobs::Runtime& runtime) {
    auto anim = PW_TRY(load_anim(command.json_path, runtime));
    apply_fonts(command.font_dirs, command.font_aliases);
    support::fit_process_to_limits(support::requested_workers(command.threads));
    // Asked before any frame is rendered, so a missing ffmpeg does not cost a whole render first.
    if (!runtime.run_blocking([] { return render::ffmpeg_available(); }))
        return support::fail("ffmpeg is not installed or not in PATH");

    // Removed with everything in it on every way out of this function.
    support::TempDir frames_dir = PW_TRY([] -> support::Result<support::TempDir> {
        auto dir = support::TempDir::create("video");
        if (!dir)
            return support::fail("failed to create temporary directory: {}", dir.error().message());
        return dir;
    }());
    // No frame selection and no tree output here, unlike the PNG command: the video is made from
    // the whole animation, and the frames serve only as ffmpeg's input.
    PW_CHECK(render::render_anim_to_dir(std::move(anim), frames_dir.path(), command.threads, std::nullopt,
                                        command.target_resolution, false, runtime));

    // A bare name such as `out.mp4` has an empty parent, and there is then no directory to create.
    // The directory has to exist before the temporary file is created beside the output.
    const std::filesystem::path parent = command.output_file.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error)
            return support::fail("failed to create output directory: {}", error.message());
    }
    // ffmpeg writes a temporary file beside the output (keeping its extension, which chooses the
    // container); it replaces the output only once ffmpeg has succeeded, so a failed encode leaves an
    // earlier file as it was.
    auto output = support::AtomicFile::create(command.output_file);
    if (!output)
        return support::fail("failed to write {}: {}", shown(command.output_file), output.error().message());
    // ffmpeg opens the temporary file by its path, so this process needs no descriptor of its own
    // while the encoder writes.
    output->close_descriptor();
    PW_CHECK(runtime.run_blocking([&] {
        return render::run_ffmpeg(frames_dir.path(), output->temp_path(), command.codec, command.fps,
                                  command.crf);
    }));
    // Reached only when ffmpeg succeeded, since the check above returns early otherwise.
    if (auto committed = output->commit(); !committed)
        return support::fail("failed to write {}: {}", shown(command.output_file),
                             committed.error().message());
    fmt::print("video written to {}\n", shown(command.output_file));
    // Standard output is buffered when it goes to a pipe or a file; the flush makes the result
    // line visible at once.
    std::fflush(stdout);
    return {};
}

support::Status run_render_pdf(const cmd::RenderPdf& command, jobs::Runtime& runtime) {
    auto anim = PW_TRY(load_anim(command.json_path, runtime));
    apply_fonts(command.font_dirs, command.font_aliases);
    support::fit_process_to_limits(support::requested_workers(std::nullopt));
    // The frame count has to be read before the document is moved into the scene step below.
    const render::FrameList frames{command.frames, render::total_frames(*anim)};
    const std::string output = shown(command.output_file);
    const render::BuildScene build = render::scene_step(std::move(anim));

    support::Status result;
    // Exceptions that come out of the blocking call end here as error messages. `std::bad_alloc`
    // derives from `std::exception`, so its handler must stay first or its own message would never
    // be used.
    try {
        result = runtime.run_blocking(
            [&] { return render::render_pages(build, render::pdf_writer(), frames, command.output_file); });
    } catch (const std::bad_alloc&) {
        return support::fail("out of memory while rendering the PDF");
    } catch (const std::exception& e) {
        return support::fail("PDF task panicked: {}", e.what());
    } catch (...) {
        return support::fail("PDF task panicked: unknown exception");
    }
    // Ordinary failures arrive as a status rather than an exception and keep their own message.
    PW_CHECK(result);
    fmt::print("rendered {} frame(s) to PDF at {}\n", frames.size(), output);
    std::fflush(stdout);
    return {};
}

} // namespace server
