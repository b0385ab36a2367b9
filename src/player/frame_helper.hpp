#pragma once
// The player's pictures drawn in helper processes (support::HelperPool), so that a package whose frame
// never ends or takes gigabytes inside a library costs that frame (not drawn, one log line), never the
// window thread, a core or the player's shutdown.
//
// Helpers read the package's documents again from what load_package keeps in its temporary directory
// (read_extracted_documents), draw under frame_helper_limits (its memory: a share of the memory budget
// plus what libraries and the documents take), and end themselves past them naming the frame and the
// limit; the player waits at most frame_helper_deadline for a picture, and gives it up at once when the
// caller's flag (a quitting player, a batch of the cache no longer wanted) reads true.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "player/timeline.hpp"
#include "support/helpers.hpp"
#include "support/watchdog.hpp"

namespace player::open {

inline constexpr std::string_view frame_helper_kind = "player";
inline constexpr support::WatchLimits frame_helper_limits{.processor_time = std::chrono::seconds(5),
                                                          .wall_time = std::chrono::seconds(20)};
inline constexpr std::chrono::milliseconds frame_helper_deadline =
    frame_helper_limits.wall_time + std::chrono::seconds(5);

// One picture: a frame fitted into width × height, with the notes strip of `strip` rows and `notes`
// below it when `strip` is not 0. A picture of no pixels only builds the frame's scene.
struct PictureOrder {
    FrameRef frame;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t strip = 0;
    std::vector<std::string_view> notes{};
};

class FrameHelpers {
public:
    // `count` helpers of `program` for the package extracted to `root`, whose documents take
    // `documents_bytes` once read.
    FrameHelpers(std::filesystem::path program, const std::filesystem::path& root,
                 std::uint64_t documents_bytes, std::size_t count);

    // Draws the picture into the first width × height words of `buffer` (0x00RRGGBB); false when the frame
    // failed, or the call was given up. A frame whose helper failed (past its limits, or ended) is logged
    // once and not asked for again.
    bool draw(const PictureOrder& order, std::span<std::uint32_t> buffer,
              const std::atomic<bool>* abandon = nullptr);
    // Builds the frame's scene without drawing it: its error when it cannot be built.
    support::Status build(FrameRef frame, const std::atomic<bool>* abandon = nullptr);

    std::size_t running() const { return pool_.running(); }

private:
    // The picture's pixels (none for a build alone), or why there are none.
    support::Result<std::string> call(const PictureOrder& order, const std::atomic<bool>* abandon);
    support::Result<std::string> ask(const PictureOrder& order, const std::atomic<bool>* abandon);

    support::HelperPool pool_;
    std::size_t count_;
    std::mutex mutex_;
    // Frames (document, frame) whose helper failed: at most the package's frames.
    std::set<std::pair<std::size_t, std::uint32_t>> failed_;
};

// The helper's side, once the program's resources are set up: serves the process `parent` (the id the
// pool added last). Returns the exit status.
int serve_frame_helper(std::string_view parent);

} // namespace player::open
