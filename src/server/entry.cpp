#include "server/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "engine/image_lookup.hpp"
#include "highlight/highlight.hpp"
#include "images/image_cache.hpp"
#include "player/frame_helper.hpp"
#include "server/cli.hpp"
#include "server/dispatch.hpp"
#include "server/export/export_helper.hpp"
#include "server/jobs/exit_signal.hpp"
#include "server/jobs/runtime.hpp"
#include "server/render/helper_fonts.hpp"
#include "server/service/frame_helper.hpp"
#include "support/helpers.hpp"
#include "support/log.hpp"
#include "support/process_fit.hpp"
#include "support/watchdog.hpp"
#include "text/resources.hpp"

namespace server {

int main_body(jobs::Runtime& runtime, std::span<const char* const> argv) {
    support::log::init();
    // Every run discovers the system fonts first, a request for help included.
    renderer_core::resources::Resources::init();
    renderer_core::highlight::load_highlight_sets();

    auto args = Args::parse(argv);
    if (!args) {
        const ParseExit& exit = args.error();
        std::FILE* stream = exit.stream == ParseExit::Stream::Stdout ? stdout : stderr;
        std::fputs(exit.text.c_str(), stream);
        return exit.status;
    }
    return dispatch(args->cmd, runtime);
}

namespace {

// The program started as a helper process of one of its own (support::HelperPool): the kind, then the
// process id the pool added.
int run_helper(std::span<const char* const> arguments) {
    if (arguments.size() != 2)
        return 2;
    support::log::init();
    renderer_core::resources::Resources::init();
    renderer_core::highlight::load_highlight_sets();
    if (arguments[0] == service::frame_helper_kind)
        return service::serve_frame_helper(arguments[1]);
    if (arguments[0] == player::open::frame_helper_kind)
        return player::open::serve_frame_helper(arguments[1]);
    if (arguments[0] == export_::export_helper_kind)
        return export_::serve_export_helper(arguments[1]);
    if (arguments[0] == render::font_helper_kind)
        return render::serve_font_helper(arguments[1]);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread: the allocator's arenas fit the limits, and no library loads fontconfig's
    // configuration on a thread of its own.
    support::fit_allocator_to_limits();
    renderer_core::resources::init_font_system();
    // Evaluation measures images from the cache the back ends draw from.
    engine::image_lookup::install(&renderer_core::image_cache::image_facts);
    // A write past the file-size limit fails with EFBIG and is reported like any other failed write,
    // instead of killing the process before it can remove what it was writing.
    std::signal(SIGXFSZ, SIG_IGN);
    // Before any other thread: from here on SIGINT, SIGTERM and SIGHUP end the program within moments
    // whatever its threads are doing, its temporary files removed.
    auto watchdog = support::Watchdog::start();
    if (!watchdog) {
        fmt::print(stderr, "error: failed to start the watchdog: {}\n", watchdog.error().message());
        return 1;
    }
    if (argc >= 2 && argv[1] == support::helper_argument)
        return run_helper(std::span<const char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
    auto workers = jobs::Runtime::worker_count(std::getenv(jobs::worker_threads_variable));
    if (!workers) {
        fmt::print(stderr, "error: {}\n", workers.error().message());
        return 1;
    }
    // A pool that fails to start its threads cannot be stopped: a count the system cannot start is refused.
    if (const std::size_t room = support::thread_room(); *workers > room) {
        fmt::print(stderr, "error: {} asks for {} threads, more than the {} this system can start\n",
                   jobs::worker_threads_variable, *workers, room);
        return 1;
    }
    auto runtime = jobs::Runtime::create(*workers);
    if (!runtime) {
        fmt::print(stderr, "error: {}\n", runtime.error().message());
        return 1;
    }
    const int status =
        main_body(**runtime, std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
    (*runtime)->shutdown();
    watchdog->reset();
    if (const int signal = jobs::ending_signal(); signal != 0) {
        std::fflush(nullptr);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return status;
}

} // namespace server
