#pragma once
// Live scene builds: the messages a build sends to its editor, the documents the builds write, and what
// reading a document takes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/export/document_cost.hpp"
#include "support/error.hpp"
#include "support/temp_dir.hpp"

namespace engine::animdef {
struct AnimationDef;
}

namespace server::lancher {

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
} // namespace msg

// The messages of a build but its "tree", which is written straight from the animation (write_tree).
using BuildProcessMsg = std::variant<msg::Config, msg::Output, msg::Error, msg::Done, msg::FileChanged>;

// The "type" value of a message.
std::string_view kind(const BuildProcessMsg& message);
// Compact JSON, "type" first.
std::string to_json(const BuildProcessMsg& message);

// The "tree" message of a parsed animation as compact JSON, written into `out` piece by piece: before
// each piece, `room(bytes)` is asked to make room for about that much more (a piece may take more; the
// caller counts what was taken). False as soon as `room` refuses.
bool write_tree(const engine::animdef::AnimationDef& animation, std::string& out,
                const std::function<bool(std::size_t)>& room);

// The live builds' documents ("tree files") of one service: "pelliwarp_{run_id}_tree.json" in a private
// directory ("pelliwarp-builds-{milliseconds}", mode 0700, in the system temporary directory), made on
// first use so that a service whose temporary directory is unusable still starts, and removed with
// everything in it when this object goes or `remove` is called.
class BuildFiles {
public:
    // Creates the build's empty document, exclusively and never through a symbolic link, and gives its
    // path. Errors: "failed to create temp dir: {system message}", or the system's message for the file.
    // The document is dated at the epoch: one still empty and so dated when the builder has exited was not
    // written.
    support::Result<std::filesystem::path> create_tree_file(std::uint64_t run_id);

    // Removes the directory now; a later document makes a new one.
    void remove();

private:
    std::mutex mutex_;
    std::optional<support::TempDir> dir_;
};

} // namespace server::lancher
