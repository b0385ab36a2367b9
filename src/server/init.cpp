/*
 * Sets up a project directory from templates held in the program. run_init makes the directory and
 * its two subdirectories, then goes through the templates in order, skipping paths that exist and
 * creating the others. The first error ends the run with status 1, and what was made before it
 * stays in place. The helpers pass failures up as std::error_code to the code that prints them.
 */
#include "server/init.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "server/service/terminal.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace server {

namespace {

struct Template {
    std::string_view name;
    std::string_view content;
};

// Names are relative to the project directory, and write_new_file makes no parents, so run_init
// must create every subdirectory used here first. The entries also refer to each other:
// pelliwarp.toml names prologue.py and sequence1.pwsq names scenes/scene1.pwpy, so a rename has to
// be made in both places.
constexpr Template templates[] = {
    {"pelliwarp.toml", "fps = 24\n"
                       "\n"
                       "# Prologue is automatically included into any scene file\n"
                       "prologue = \"prologue.py\"\n"},
    {"prologue.py", "from pelliwarp import *\n"
                    "\n"
                    "set_default_scene(width=300, height=200, background=\"white\")\n"
                    "\n"
                    "# Uncomment to set a project-wide default font for every Text node:\n"
                    "# set_default_font(\"Inter\", 28, fill=\"black\")\n"
                    "\n"
                    "# Uncomment to set a project-wide default language/theme for every code() block:\n"
                    "# set_default_code(\"python\", theme=\"base16-ocean.dark\")\n"},
    {"scenes/scene1.pwpy", "with Scene():\n"
                           "    stext(\"Hello world!\").fade_out()\n"},
    {"sequences/sequence1.pwsq", "{\n"
                                 "  \"scene_files\": [\n"
                                 "    \"scenes/scene1.pwpy\"\n"
                                 "  ]\n"
                                 "}\n"},
};

std::string shown(const std::filesystem::path& path) {
    return support::utf8::to_display_text(path.native());
}

// Creates the file exclusively: a file, or a link, that appears after the existence check is never
// written through.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view content) {
    support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd)
        return {errno, std::generic_category()};
    while (!content.empty()) {
        const ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0) {
            // Interrupted before a byte was written, so the same content is tried again.
            if (errno == EINTR)
                continue;
            return {errno, std::generic_category()};
        }
        // write may take less than it was given: if 60 of 100 bytes went out, the next turn writes
        // the other 40.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed here, not by the guard: a failing close may mean the content never reached the disk.
    if (::close(fd.release()) != 0)
        return {errno, std::generic_category()};
    return {};
}

// stat follows links, so a link to a directory counts as a directory.
bool names_directory(const std::filesystem::path& path) {
    struct stat metadata;
    return ::stat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

// Creates the directory and its missing ancestors. Errors are the system's own: a file in the way is
// "File exists", as mkdir(2) reports it.
std::error_code make_directories(const std::filesystem::path& path) {
    // The parent of a plain relative name such as "demo" is empty; it stands for the current
    // directory and needs no work.
    if (path.empty())
        return {};
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    // Only ENOENT points to a missing ancestor. The value is saved first because the stat call in
    // names_directory may overwrite errno.
    if (const int error = errno; error != ENOENT) {
        if (names_directory(path))
            return {};
        return {error, std::generic_category()};
    }
    const std::filesystem::path parent = path.parent_path();
    // A path that is its own parent, such as "/", cannot be shortened further; without this the
    // recursion would not end.
    if (parent == path)
        return {ENOENT, std::generic_category()};
    // For "a/b/c" with only "a" present, the first mkdir fails, this call makes "a/b", and the
    // mkdir below then makes "c".
    if (const auto error = make_directories(parent))
        return error;
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    const int error = errno;
    // The directory may exist by now: for "a/b/" the parent is "a/b", which the recursion has just
    // made. Another process may also have been faster.
    if (names_directory(path))
        return {};
    return {error, std::generic_category()};
}

bool create_directory(const std::filesystem::path& path, std::ostream& err) {
    if (const auto error = make_directories(path)) {
        err << fmt::format("  {}{}error:{} failed to create directory {}: {}\n", service::ansi::red,
                           service::ansi::bold, service::ansi::reset, shown(path), error.message());
        return false;
    }
    return true;
}

} // namespace

int run_init(const std::filesystem::path& directory, std::ostream& out, std::ostream& err) {
    out << service::banner_head;
    out.flush();

    if (!create_directory(directory, err))
        return 1;
    for (const char* sub : {"scenes", "sequences"}) {
        if (!create_directory(directory / sub, err))
            return 1;
    }

    for (const Template& entry : templates) {
        const std::filesystem::path path = directory / entry.name;
        // Anything at the path counts, a directory or a link's target included.
        struct stat metadata;
        // A link without a target fails this check, but the exclusive open then refuses it, so it
        // ends as an error.
        if (::stat(path.c_str(), &metadata) == 0) {
            err << fmt::format("  {}{}warning:{} {} already exists, skipping\n", service::ansi::yellow,
                               service::ansi::bold, service::ansi::reset, shown(path));
            continue;
        }
        if (const auto failure = write_new_file(path, entry.content)) {
            err << fmt::format("  {}{}error:{} failed to create {}: {}\n", service::ansi::red,
                               service::ansi::bold, service::ansi::reset, shown(path), failure.message());
            return 1;
        }
        out << fmt::format("  {}created{} {}\n", service::ansi::green, service::ansi::reset, shown(path));
    }

    // This is display text, made for the messages; file access uses the path itself.
    const std::string name = shown(directory);
    out << fmt::format("\n  {}{}initialized{} project in {}{}{}\n", service::ansi::bold, service::ansi::green,
                       service::ansi::reset, service::ansi::bold, name, service::ansi::reset);
    out << fmt::format("\n  open your project with:\n\n     {}pelliwarp open {}{}\n", service::ansi::bold,
                       name, service::ansi::reset);
    out << "\n";
    out.flush();
    return 0;
}

} // namespace server
