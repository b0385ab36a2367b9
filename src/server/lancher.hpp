#pragma once
// Live scene builds: the messages a build sends to its editor, the build counter and the scene builder's
// command line (shared with the export builds).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "server/process.hpp"
#include "support/json_value.hpp"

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

// Takes the next build number (every live and export build takes one).
std::uint64_t next_run_id();

// The tree file of a live build: "pelliwarp_{run_id}_tree.json" in the system temporary directory.
std::filesystem::path tree_file_path(std::uint64_t run_id);

// python3 -m pelliwarp [--prologue P] [--debug] SCRIPT OUTPUT FPS, standard output and error piped.
process::Command build_python_cmd(const std::string& script,
                                  const std::optional<std::filesystem::path>& prologue, std::uint32_t fps,
                                  bool debug, const std::filesystem::path& output);

// When python3 cannot import `pelliwarp` by itself (asked once per process), adds this source tree's
// stand-in builder to the command's PYTHONPATH. Runs a child process: call it off the async workers.
void add_builder_path(process::Command& command);

} // namespace server::lancher
