#pragma once
// Live scene builds: the messages a build sends to its editor and the documents the builds write.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "support/json_value.hpp"
#include "support/temp_dir.hpp"

namespace engine::animdef {
struct AnimationDef;
}

namespace server::lancher {

// [frame, cue index, text]
using NoteMsg = std::tuple<std::uint32_t, std::uint32_t, std::string>;

struct SceneInfoMsg {
    std::string name;
    std::vector<std::uint32_t> key_frames;
    std::vector<std::uint32_t> cue_frames;
    bool flow = false;
    std::vector<NoteMsg> notes;
    std::uint32_t frame_count = 0;
    std::vector<support::json::Value> info;
};

namespace msg {
struct Config {
    std::uint32_t fps;
};
struct Output {
    std::string text;
};
struct Error {
    std::string text;
};
struct Done {
    std::optional<std::int32_t> exit_code;
};
struct FileChanged {
    std::string path;
};
struct Tree {
    std::vector<std::uint32_t> key_frames;
    std::vector<std::uint32_t> cue_frames;
    std::vector<NoteMsg> notes;
    std::uint32_t frame_count = 0;
    std::vector<SceneInfoMsg> scenes;
};
} // namespace msg

using BuildProcessMsg =
    std::variant<msg::Config, msg::Output, msg::Error, msg::Done, msg::FileChanged, msg::Tree>;

// The "type" value of a message.
std::string_view kind(const BuildProcessMsg& message);
// Compact JSON, "type" first.
std::string to_json(const BuildProcessMsg& message);

// The "tree" message of a parsed animation.
msg::Tree tree_message(const engine::animdef::AnimationDef& animation);

// The live builds' documents ("tree files") of one service: "pelliwarp_{run_id}_tree.json" in a private
// directory ("pelliwarp-builds-{milliseconds}", mode 0700, in the system temporary directory), made on
// first use so that a service whose temporary directory is unusable still starts, and removed with
// everything in it when this object goes or `remove` is called.
class BuildFiles {
public:
    // Creates the build's empty document, exclusively and never through a symbolic link, and gives its
    // path. Errors: "failed to create temp dir: {system message}", or the system's message for the file.
    support::Result<std::filesystem::path> create_tree_file(std::uint64_t run_id);

    // Removes the directory now; a later document makes a new one.
    void remove();

private:
    std::mutex mutex_;
    std::optional<support::TempDir> dir_;
};

} // namespace server::lancher
