#pragma once
// Process-wide rendering resources: the font set that text layout and SVG text resolve families against,
// and its generic-family aliases. Built once by `Resources::init`.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// fontconfig's own declaration, repeated so that this widely included header does not pull fontconfig in.
extern "C" {
typedef struct _FcConfig FcConfig;
}

namespace renderer_core::resources {

// One published font set: system fonts, every font file added so far and the generic-family rules.
// Immutable once published; several threads' Pango font maps may point at its configuration at once.
// Font sets are parsed and built one at a time, under one lock, and only after init_font_system.
class FontGeneration {
public:
    FontGeneration(std::uint64_t number, FcConfig* config);
    ~FontGeneration();
    FontGeneration(const FontGeneration&) = delete;
    FontGeneration& operator=(const FontGeneration&) = delete;

    // Increases by one with every publication; the first set (system fonts only) is 1.
    std::uint64_t number() const { return number_; }
    // Never mutated after publishing. A user that keeps it beyond the generation's lifetime must take its
    // own fontconfig reference (Pango's font maps do).
    FcConfig* config() const { return config_; }

private:
    std::uint64_t number_;
    FcConfig* config_;
};

// The SVG font database: the directories loaded so far and the font set built from them.
struct FontDbState {
    std::vector<std::string> directories; // in loading order, compared as given
    std::shared_ptr<const FontGeneration> database;
};

// Loads fontconfig's own configuration (the one the libraries fall back to) on the calling thread, once.
// The program calls it before it starts any thread, and Resources::init calls it first, so that no
// library loads that configuration lazily on a thread of its own while another thread parses a font set.
void init_font_system();

class Resources {
public:
    // Builds the resources on the first call (once, even with concurrent callers); later calls return
    // the same instance.
    static Resources& init();
    // The instance built by `init`; calling it before `init` is a start-up fault and aborts.
    static Resources& get();

    // Registers every font file below the directories not loaded before, then rebuilds the SVG font
    // database. Never fails: unreadable directories and files are skipped.
    void load_font_directories(std::span<const std::string> directories);
    // Maps CSS generic family names to installed families (one family each); unknown generic names and
    // families are skipped.
    void set_font_aliases(const std::map<std::string, std::string>& aliases);

    // The font files registered (absolute where they could be made so) and the aliases in force, so that
    // another process of the program can load the same fonts (load_font_choice).
    struct FontChoice {
        std::vector<std::string> files;
        std::map<std::string, std::string> aliases;
    };
    FontChoice font_choice() const;
    // Registers the files of `choice` not registered yet and takes its aliases as they are (they were
    // checked where they were chosen), then rebuilds the fonts.
    void load_font_choice(const FontChoice& choice);

    // The current SVG font database; a handle taken before a reload keeps the older set alive.
    std::shared_ptr<const FontGeneration> fontdb() const;

    // Number of the newest font set: cheap enough to check before every layout.
    std::uint64_t font_generation() const { return generation_.load(std::memory_order_acquire); }
    // The newest font set.
    std::shared_ptr<const FontGeneration> current_fonts() const;

private:
    Resources();
    ~Resources() = delete; // lives until the process ends

    void publish(std::shared_ptr<const FontGeneration> fonts);

    // Lock order: font_collection_ before font_db_state_; published_ is a leaf held only to copy a handle.
    mutable std::mutex font_collection_;
    std::vector<std::string> font_files_;        // guarded by font_collection_, registration order
    std::map<std::string, std::string> aliases_; // guarded by font_collection_: generic -> family
    std::uint64_t generations_made_ = 0;         // guarded by font_collection_
    mutable std::mutex font_db_state_mutex_;
    FontDbState font_db_state_;
    mutable std::mutex published_;
    std::shared_ptr<const FontGeneration> current_; // guarded by published_
    std::atomic<std::uint64_t> generation_{0};
};

// Bounds of a font directory walk, so that a directory such as / or /proc is not read whole.
struct WalkLimits {
    std::size_t depth = 16;        // directory levels below the one given
    std::size_t entries = 100'000; // directory entries looked at, in all
};

// Every non-directory entry below `directory` (symbolic links followed), in discovery order. Unreadable
// directories and entries are skipped; a directory reached again through a link is not read twice, so a
// link cycle ends. Directories deeper than the limit are skipped and the walk stops after the entry
// limit, each with a warning.
std::vector<std::string> walkdir(const std::string& directory, const WalkLimits& limits = {});

// The extension of the path's last component, lower-cased in ASCII: the text after its last dot, where
// ".." and a name whose only dot is its first character have none. Invalid UTF-8 counts as none.
std::optional<std::string> lowercase_extension(std::string_view path);

// Whether a file of this name is registered as a font ("ttf", "otf", "ttc", "otc", "woff", "woff2").
bool is_font_file_name(std::string_view path);

// Whether `name` is a CSS generic family name accepted as an alias key (exact, case-sensitive).
bool is_generic_family(std::string_view name);

} // namespace renderer_core::resources
