/*
 * Moves font choices between processes as counted messages, and tries a project's font directories
 * in a helper process before loading them here. font_setup writes the file list and then the
 * aliases, and load_font_setup must read them in that same order. load_project_fonts sends its
 * directories to a helper running serve_font_helper, whose FontHelper loads them under its own
 * limits; this process repeats the load after that succeeds.
 */
#include "server/render/helper_fonts.hpp"

#include <cstdint>
#include <vector>

#include "server/render/frame_limits.hpp"
#include "support/helpers.hpp"
#include "support/utf8.hpp"
#include "support/watchdog.hpp"
#include "text/resources.hpp"

namespace server::render {

std::string font_setup() {
    const auto choice = renderer_core::resources::Resources::get().font_choice();
    support::MessageWriter out;
    out.u64(choice.files.size());
    for (const auto& file : choice.files)
        out.bytes(file);
    out.u64(choice.aliases.size());
    for (const auto& [generic, family] : choice.aliases)
        out.bytes(generic).bytes(family);
    return std::move(out).take();
}

support::Status load_font_setup(std::string_view message) {
    support::MessageReader in(message);
    renderer_core::resources::Resources::FontChoice choice;
    const std::uint64_t files = in.u64();
    // A count larger than the message holds ends the loop at the first failed read, not after that
    // many rounds.
    for (std::uint64_t i = 0; i < files && in.ok(); ++i)
        choice.files.emplace_back(in.bytes());
    const std::uint64_t aliases = in.u64();
    for (std::uint64_t i = 0; i < aliases && in.ok(); ++i) {
        // Read in a statement of its own: C++ leaves the order of function arguments open, so two
        // reads inside one call could swap generic and family.
        std::string generic(in.bytes());
        choice.aliases.insert_or_assign(std::move(generic), std::string(in.bytes()));
    }
    // Checked before anything is loaded, so a truncated message leaves this process's fonts alone.
    if (!in.ok())
        return support::fail("the helper's setup is cut short");
    const support::Deadline deadline("loading fonts");
    renderer_core::resources::Resources::get().load_font_choice(choice);
    return {};
}

std::string font_load_work(std::span<const std::string> directories) {
    std::string what = "loading fonts";
    for (std::size_t i = 0; i < directories.size(); ++i)
        what += (i == 0 ? " from " : ", ") + support::utf8::to_display_text(directories[i]);
    return what;
}

support::Status load_project_fonts(const std::filesystem::path& program,
                                   std::span<const std::string> directories,
                                   const std::map<std::string, std::string>& aliases) {
    auto& resources = renderer_core::resources::Resources::init();
    if (!directories.empty()) {
        // One helper, allowed five seconds more than the wall time FontHelper arms for itself, so
        // the helper's own limit runs out first.
        support::HelperPool pool(support::program_helpers(
            program, font_helper_kind, 1, command_limits.wall_time + std::chrono::seconds(5)));
        const std::string what = font_load_work(directories);
        auto tried = pool.call(what, 0, [&](bool) {
            support::MessageWriter out;
            out.u64(directories.size());
            for (const auto& directory : directories)
                out.bytes(directory);
            return std::move(out).take();
        });
        if (!tried)
            return std::unexpected(std::move(tried).error());
        // The helper's load stayed in its own process, so the directories are loaded again here.
        resources.load_font_directories(directories);
    }
    resources.set_font_aliases(aliases);
    return {};
}

namespace {

// Loads the directories a request names, once, under the render commands' limits.
class FontHelper {
public:
    FontHelper() { support::Watchdog::arm(command_limits); }

    support::Status setup(std::string_view) { return {}; }

    support::Result<std::string> handle(std::string_view message) {
        support::MessageReader in(message);
        // The count is capped at 65536 before it sizes the vector, so a garbled count cannot ask
        // for a huge allocation.
        std::vector<std::string> directories(
            static_cast<std::size_t>(std::min<std::uint64_t>(in.u64(), 1u << 16)));
        for (auto& directory : directories)
            directory = in.bytes();
        if (!in.ok())
            return support::fail("the helper's request is cut short");
        const support::Deadline deadline(font_load_work(directories));
        renderer_core::resources::Resources::get().load_font_directories(directories);
        // The reply carries no data: load_project_fonts looks only at whether the call succeeded.
        return std::string();
    }
};

} // namespace

// Constructing the helper arms the watchdog, so the limits hold before the first request is
// served.
int serve_font_helper(std::string_view parent) {
    FontHelper helper;
    return support::serve_helper(parent, helper);
}

} // namespace server::render
