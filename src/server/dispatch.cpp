#include "server/dispatch.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "player/open.hpp"
#include "server/init.hpp"
#include "server/jobs/exit_signal.hpp"
#include "server/render/batch.hpp"
#include "server/render/frame_limits.hpp"
#include "server/render/helper_fonts.hpp"
#include "server/render_commands.hpp"
#include "server/service/service.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"
#include "support/log.hpp"
#include "support/overloaded.hpp"
#include "support/process_fit.hpp"
#include "support/utf8.hpp"
#include "support/watchdog.hpp"
#include "support/workers.hpp"

namespace server {

namespace {

constexpr std::string_view project_file_name = "pelliwarp.toml";

using support::Overloaded;

int report(const support::Status& status) {
    if (status)
        return 0;
    fmt::print(stderr, "error: {}\n", status.error().message());
    return 1;
}

// Runs a render command that SIGINT or SIGTERM stops at its next frame (or node): it then removes what
// it made (temporary frames, a half-written output; its children are killed) and the program ends by
// that signal. Its frames and font loads are held to the render limits, whatever the libraries they call
// do.
template <class Command> int run_interruptible(const Command& run) {
    support::Watchdog::arm(render::command_limits);
    support::InterruptScope interrupt;
    const support::Status status = run();
    if (const int signal = support::InterruptScope::caught(); signal != 0) {
        jobs::end_by_signal(signal);
        return 1;
    }
    return report(status);
}

std::string shown(const std::filesystem::path& path) {
    return support::utf8::to_display_text(path.native());
}

support::Status run_open(const cmd::Open& command, jobs::Runtime& runtime) {
    config::ProjectConfig config = PW_TRY(prepare_open(command));
    support::fit_process_to_limits(support::requested_workers(std::nullopt));
    const std::string token = command.token ? *command.token : PW_TRY(make_access_token());
    return service::start_service(command.directory, command.port, token, std::move(config), runtime);
}

support::Status run_play(const cmd::Play& play) {
    return player::open::open_player(play.package, play.lookahead, play.lookback, play.twin_view);
}

} // namespace

support::Result<config::ProjectConfig> prepare_open(const cmd::Open& command) {
    const std::string directory = shown(command.directory);
    const std::filesystem::path project_file = command.directory / project_file_name;
    struct stat metadata;
    if (::stat(project_file.c_str(), &metadata) != 0) {
        return support::fail("{} does not contain pelliwarp.toml \u2014 run `pelliwarp init {}` first",
                             directory, directory);
    }
    auto config = config::ProjectConfig::load(project_file);
    if (!config)
        return support::fail("failed to load pelliwarp.toml: {}", config.error().message());

    // Before the change of directory: relative font directories name places seen from the start directory.
    PW_CHECK(render::load_project_fonts("/proc/self/exe", config->font_directories, config->font_aliases));

    if (::chdir(command.directory.c_str()) != 0) {
        return support::fail("could not enter directory {}: {}", directory, support::errno_text(errno));
    }
    PW_LOG_INFO("server", "serving project", ("directory", support::log::display(directory)));
    return config;
}

support::Result<std::string> make_access_token() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // 248 is the largest multiple of 62 not above 256: bytes from 248 up are dropped so that every
    // character is equally likely.
    constexpr unsigned limit = 256 - 256 % alphabet.size();
    std::string token;
    unsigned char bytes[64];
    while (token.size() < 32) {
        const ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return support::fail("failed to generate an access token: {}", support::errno_text(errno));
        }
        for (ssize_t i = 0; i < n && token.size() < 32; ++i) {
            if (bytes[i] < limit)
                token += alphabet[bytes[i] % alphabet.size()];
        }
    }
    return token;
}

int dispatch(Cmd& command, jobs::Runtime& runtime) {
    return std::visit(
        Overloaded{
            [&](const cmd::Open& open) { return report(run_open(open, runtime)); },
            [&](const cmd::RenderPng& png) {
                return run_interruptible([&] { return run_render_png(png, runtime); });
            },
            [&](const cmd::RenderVideo& video) {
                return run_interruptible([&] { return run_render_video(video, runtime); });
            },
            [&](const cmd::RenderPdf& pdf) {
                return run_interruptible([&] { return run_render_pdf(pdf, runtime); });
            },
            [&](const cmd::Init& init) { return run_init(init.directory, std::cout, std::cerr); },
            [&](const cmd::Play& play) { return report(run_play(play)); },
        },
        command);
}

} // namespace server
