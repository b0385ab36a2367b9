/*
 * Builds fontconfig configurations from the system fonts, added font files and family aliases, and
 * hands each one out as an immutable, numbered set. A change updates the recorded files or
 * aliases, builds a whole new set from them and publishes it; a set already handed out is not
 * altered, so threads still drawing with it keep it alive through their shared pointer. Locks nest
 * in one order: the collection lock, the database lock, the publishing lock, then the font set
 * mutex, which the destructor of a set takes as well. init() must have run before get() is used.
 */
#include "text/resources.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include <fontconfig/fontconfig.h>

#include <fmt/core.h>

#include "support/c_handle.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace renderer_core::resources {

namespace {

constexpr std::string_view log_target = "renderer_core::resources";

// A single pass over the input, so the ampersands it writes are not escaped again: "R&D <x>"
// becomes "R&amp;D &lt;x&gt;". Without it a family name holding markup characters would break the
// rules document built around it.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Rules that put the aliased family in place of the generic name in every requested family list. They
// are loaded before the system configuration, so the system's own rules then append its fallbacks after
// the aliased family (which therefore wins while its fonts cover the text).
std::string alias_rules(const std::map<std::string, std::string>& aliases) {
    std::string xml = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
    for (const auto& [generic, family] : aliases) {
        xml += fmt::format("<match target=\"pattern\"><test qual=\"any\" name=\"family\"><string>{}</string>"
                           "</test><edit name=\"family\" mode=\"assign\" binding=\"strong\"><string>{}"
                           "</string></edit></match>\n",
                           xml_escape(generic), xml_escape(family));
    }
    xml += "</fontconfig>\n";
    return xml;
}

// fontconfig parses configurations with state of its own that is not safe to share between threads
// parsing at once: every font set is parsed, built and destroyed under this lock.
std::mutex& font_set_mutex() {
    static std::mutex* const mutex = new std::mutex(); // used by any thread until the process ends
    return *mutex;
}

// A new font set: the system configuration and fonts, the alias rules and every added font file.
// fontconfig scans each added file again here (it has no way to share scanned faces between
// configurations); added font files are few next to the cached system fonts.
std::shared_ptr<const FontGeneration> build_font_set(std::uint64_t number, std::span<const std::string> files,
                                                     const std::map<std::string, std::string>& aliases) {
    // Fontconfig's own setup comes first, outside the font set mutex.
    init_font_system();
    std::lock_guard lock(font_set_mutex());
    // Declared after the lock, so that an early return destroys the configuration while the mutex
    // is still held.
    support::CHandle<FcConfig, FcConfigDestroy> config(FcConfigCreate());
    if (!config)
        return nullptr;
    if (!aliases.empty()) {
        std::string rules = alias_rules(aliases);
        FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(rules.c_str()), FcTrue);
    }
    FcConfigParseAndLoad(config.get(), nullptr, FcTrue);
    if (!FcConfigBuildFonts(config.get()))
        return nullptr;
    for (const auto& file : files) {
        // fontconfig opens the file itself, blocking: it must still be a regular file.
        if (support::open_regular_file(file))
            FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(file.c_str()));
    }
    // Ownership passes to the set, whose destructor destroys the configuration. A null result from
    // the earlier returns means that nothing was built, and the loading methods then leave the
    // published set in place.
    return std::make_shared<const FontGeneration>(number, config.release());
}

// Lists the fonts that carry this family instead of asking for the best match: a match would fall
// back to some other font, while a list is simply empty when the family is absent.
bool family_installed(FcConfig* config, const std::string& family) {
    support::CHandle<FcPattern, FcPatternDestroy> pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    support::CHandle<FcObjectSet, FcObjectSetDestroy> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
    support::CHandle<FcFontSet, FcFontSetDestroy> fonts(FcFontList(config, pattern.get(), objects.get()));
    return fonts && fonts->nfont > 0;
}

// Reads the whole file, so that an unreadable font is reported when it is added rather than when it is
// first drawn: only a regular file (a FIFO or a device named like a font would hang or never end), of at
// most the read cap. Returns the error text on failure.
std::optional<std::string> read_error(const std::string& path) {
    auto fd = support::open_regular_file(path);
    if (!fd)
        return fd.error().message();
    // The chunks are thrown away; only whether the read succeeds matters here.
    if (auto read = support::read_chunks(fd->get(), support::default_read_cap, [](std::string_view) {});
        !read)
        return read.error().message();
    return std::nullopt;
}

} // namespace

FontGeneration::FontGeneration(std::uint64_t number, FcConfig* config) : number_(number), config_(config) {}

// Takes the font set mutex, which is not recursive, so the last reference to a set must not be
// dropped by code that already holds it.
FontGeneration::~FontGeneration() {
    std::lock_guard lock(font_set_mutex());
    FcConfigDestroy(config_);
}

void init_font_system() {
    static std::once_flag loaded;
    std::call_once(loaded, [] { FcInit(); });
}

// Leaves a set published in either case, so that current_fonts() has one to return from the start.
// The fallback reuses the number of the failed build, which was never given to a set.
Resources::Resources() {
    font_db_state_.database = build_font_set(++generations_made_, {}, {});
    if (!font_db_state_.database) {
        // Without any configuration fontconfig still answers from its built-in defaults.
        FcConfig* defaults = nullptr;
        {
            std::lock_guard lock(font_set_mutex());
            defaults = FcConfigCreate();
        }
        font_db_state_.database = std::make_shared<const FontGeneration>(generations_made_, defaults);
    }
    publish(font_db_state_.database);
}

namespace {
// Null until init() has finished constructing the instance; lets get() tell "not yet made" from
// "ready" without creating anything.
std::atomic<Resources*> initialised{nullptr};
}

// The static initialiser runs once, and threads calling at the same time wait for it. The release
// store pairs with the acquire load in get(), so a thread that sees the pointer also sees the
// constructed object. The instance is never deleted.
Resources& Resources::init() {
    static Resources* const instance = [] {
        auto* resources = new Resources();
        initialised.store(resources, std::memory_order_release);
        return resources;
    }();
    return *instance;
}

Resources& Resources::get() {
    Resources* resources = initialised.load(std::memory_order_acquire);
    if (!resources) {
        // Every entry point initialises first; reaching this is a programming fault, not a condition.
        std::fputs("renderer_core::Resources::init() must be called before rendering\n", stderr);
        std::abort();
    }
    return *resources;
}

// Needs a non-null set. The number is read first because the move empties `fonts`. The set is
// replaced before its number is stored: a reader that loads the new number with acquire ordering
// and then asks for the fonts gets that set or a later one, never an older one under the new
// number.
void Resources::publish(std::shared_ptr<const FontGeneration> fonts) {
    std::uint64_t number = fonts->number();
    {
        std::lock_guard lock(published_);
        current_ = std::move(fonts);
    }
    generation_.store(number, std::memory_order_release);
}

// Copies the pointer under a lock held only briefly, so readers do not wait while a new set is
// being built. The copy keeps its set alive after a later publish.
std::shared_ptr<const FontGeneration> Resources::current_fonts() const {
    std::lock_guard lock(published_);
    return current_;
}

// The set from construction or the last successful load. Sets made by set_font_aliases() are
// published without being stored here, so this can differ from current_fonts(). It waits for a
// running load, which holds the same mutex throughout.
std::shared_ptr<const FontGeneration> Resources::fontdb() const {
    std::lock_guard lock(font_db_state_mutex_);
    return font_db_state_.database;
}

// Directories are compared as plain strings, so "fonts" and "fonts/" count as two. One is recorded
// before it is walked, so a later call skips it even if it held no usable font. All new
// directories share a single rebuild at the end, since each build scans every added file again.
void Resources::load_font_directories(std::span<const std::string> directories) {
    std::lock_guard collection_lock(font_collection_);
    std::lock_guard db_lock(font_db_state_mutex_);
    bool appended = false;
    for (const auto& directory : directories) {
        auto& known = font_db_state_.directories;
        if (std::find(known.begin(), known.end(), directory) != known.end())
            continue;
        known.push_back(directory);
        appended = true;
        for (auto& file : walkdir(directory)) {
            if (!is_font_file_name(file))
                continue;
            if (auto error = read_error(file)) {
                PW_LOG_WARN(log_target, fmt::format("failed to load font {}: {}", file, *error));
                continue;
            }
            PW_LOG_DEBUG(log_target, fmt::format("loaded font {}", file));
            // Later font sets scan the file again, perhaps after the working directory changed.
            std::error_code error;
            auto absolute = std::filesystem::absolute(file, error);
            font_files_.push_back(error ? std::move(file) : absolute.string());
        }
    }
    if (!appended)
        return;
    auto fonts = build_font_set(++generations_made_, font_files_, aliases_);
    if (!fonts)
        return;
    font_db_state_.database = fonts;
    publish(std::move(fonts));
}

// Files and aliases are copied under one lock, so they belong together; load_font_choice() accepts
// the result.
Resources::FontChoice Resources::font_choice() const {
    std::lock_guard collection_lock(font_collection_);
    return {font_files_, aliases_};
}

// Files are merged while aliases are replaced outright: with a and b recorded, a choice of b and c
// leaves a, b, c in that order. Files are not read here; the build skips those it cannot open. A
// new set is built even when nothing differs.
void Resources::load_font_choice(const FontChoice& choice) {
    std::lock_guard collection_lock(font_collection_);
    std::lock_guard db_lock(font_db_state_mutex_);
    std::set<std::string> known(font_files_.begin(), font_files_.end());
    for (const std::string& file : choice.files)
        if (known.insert(file).second)
            font_files_.push_back(file);
    aliases_ = choice.aliases;
    auto fonts = build_font_set(++generations_made_, font_files_, aliases_);
    if (!fonts)
        return;
    font_db_state_.database = fonts;
    publish(std::move(fonts));
}

void Resources::set_font_aliases(const std::map<std::string, std::string>& aliases) {
    std::lock_guard collection_lock(font_collection_);
    // One snapshot serves the whole call, so every family is checked against the same fonts.
    auto current = current_fonts();
    bool changed = false;
    for (const auto& [given_generic, family] : aliases) {
        std::string generic(support::utf8::trim_space(given_generic));
        if (!is_generic_family(generic)) {
            PW_LOG_WARN(log_target, fmt::format("font-aliases: unknown generic family '{}'", given_generic));
            continue;
        }
        if (!family_installed(current->config(), family)) {
            PW_LOG_WARN(log_target, fmt::format("font-aliases: font not found '{}'", family));
            continue;
        }
        // Aliases from earlier calls stay unless given again. Repeating serif with the family it
        // already has inserts nothing and finds an equal value, so `changed` stays false and the
        // costly rebuild is avoided.
        auto [it, inserted] = aliases_.try_emplace(generic, family);
        if (!inserted && it->second == family)
            continue;
        it->second = family;
        changed = true;
    }
    if (!changed)
        return;
    if (auto fonts = build_font_set(++generations_made_, font_files_, aliases_))
        publish(std::move(fonts));
}

// Walks with an explicit stack instead of recursion, and returns files in the order the system
// lists them, unsorted. Directories that cannot be opened are passed over.
std::vector<std::string> walkdir(const std::string& directory, const WalkLimits& limits) {
    std::vector<std::string> files;
    struct Pending {
        std::string path;
        std::size_t depth; // 0 for `directory` itself
    };
    std::vector<Pending> pending{{directory, 0}};
    // Device and inode identify a directory whatever path leads to it, so symbolic link loops end
    // and a directory linked twice is read once.
    std::set<std::pair<dev_t, ino_t>> visited;
    struct stat info;
    if (stat(directory.c_str(), &info) == 0)
        visited.emplace(info.st_dev, info.st_ino);
    std::size_t entries = 0;
    bool too_deep = false;
    while (!pending.empty()) {
        // Moved out before the pop, because pushing subdirectories below may reallocate the stack.
        Pending current = std::move(pending.back());
        pending.pop_back();
        support::CHandle<DIR, closedir> dir(opendir(current.path.c_str()));
        if (!dir)
            continue;
        while (dirent* entry = readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // Counts files and directories over the whole walk: with a limit of 3, the fourth
            // entry ends it and the files found so far are returned.
            if (++entries > limits.entries) {
                PW_LOG_WARN(log_target, fmt::format("font directory {}: only the first {} entries are read",
                                                    directory, limits.entries));
                return files;
            }
            std::string joined = current.path.ends_with('/') ? current.path : current.path + '/';
            joined += name;
            if (stat(joined.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                // With a depth limit of 1, subdirectories of the root are read and theirs are not.
                // The depth is tested before the directory is marked visited, so one that is too
                // deep here can still be read through a shorter path.
                if (current.depth + 1 > limits.depth)
                    too_deep = true;
                else if (visited.emplace(info.st_dev, info.st_ino).second)
                    pending.push_back({std::move(joined), current.depth + 1});
            } else {
                // Takes everything that is not a directory, dangling links and devices included;
                // the caller must check each file before reading it.
                files.push_back(std::move(joined));
            }
        }
    }
    if (too_deep) {
        PW_LOG_WARN(log_target,
                    fmt::format("font directory {}: directories more than {} levels deep are skipped",
                                directory, limits.depth));
    }
    return files;
}

// "dir/Font.TTF/" gives "ttf", while ".ttf" gives nothing, since a leading dot marks a hidden name
// and not an extension. Only ASCII letters are lowered, so the result does not depend on the
// locale.
std::optional<std::string> lowercase_extension(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    // Needs its own test: the last dot of ".." is not at position 0, so the check below would let
    // it through.
    if (name == "..")
        return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    std::string_view extension = name.substr(dot + 1);
    if (!support::utf8::is_valid(extension))
        return std::nullopt;
    std::string lower(extension);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Judges by the name alone, ignoring case; whether the file can be read is checked separately.
bool is_font_file_name(std::string_view path) {
    static constexpr std::array<std::string_view, 6> font_extensions{"ttf", "otf",  "ttc",
                                                                     "otc", "woff", "woff2"};
    auto extension = lowercase_extension(path);
    return extension && std::ranges::find(font_extensions, *extension) != font_extensions.end();
}

// An exact, case-sensitive comparison: "Serif" or a name with spaces around it is refused, which
// is why set_font_aliases() trims first.
bool is_generic_family(std::string_view name) {
    static constexpr std::array<std::string_view, 13> generic_families{
        "serif",         "sans-serif",   "monospace",  "cursive", "fantasy", "system-ui", "ui-serif",
        "ui-sans-serif", "ui-monospace", "ui-rounded", "emoji",   "math",    "fangsong"};
    return std::ranges::find(generic_families, name) != generic_families.end();
}

} // namespace renderer_core::resources
