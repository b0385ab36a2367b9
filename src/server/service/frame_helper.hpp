#pragma once
// The frame routes' work (a frame's picture, its scene tree, its node bounds) done in helper processes
// (support::HelperPool), so that a document whose frame never ends or takes gigabytes inside a library
// costs its request one error, never a thread of the service or its shutdown.
//
// A helper holds the last document it was sent (the live build's text, parsed again there) and the
// service's fonts; it is sent the document again only when it lacks that build's. Each piece of work runs
// under the helper's limits: frame_helper_limits' processor and wall time (a picture's drawing gets
// support::picture_allowance more), and its resident memory its share of the memory budget plus what
// libraries and the document take. Past them the helper ends itself naming the frame and the limit, and
// that line is the request's error; the service waits at most frame_helper_deadline for any answer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/helpers.hpp"
#include "support/watchdog.hpp"

namespace server::service {

// A live build's document text as the service read it, numbered so that helpers know whether they hold it.
struct DocumentText {
    std::string text;
    std::uint64_t generation = 0;
};

// The work of one frame route.
struct FrameWork {
    enum class Kind : std::uint8_t { png = 1, tree = 2, bounds = 3 };
    Kind kind = Kind::png;
    std::uint32_t frame = 0;
    std::optional<std::uint32_t> scene;
    float scale = 1.0f; // png
};

struct FrameAnswer {
    // failed: the frame failed, or its helper did (overran a limit, crashed); too_large: the picture is
    // over the picture limit; no_memory: the memory budget could not make room for it.
    enum class Outcome : std::uint8_t { made = 0, failed = 1, too_large = 2, no_memory = 3 };
    Outcome outcome = Outcome::failed;
    std::string bytes; // the PNG or JSON when made, else the error's message
};

inline constexpr std::string_view frame_helper_kind = "frames";
inline constexpr support::WatchLimits frame_helper_limits{.processor_time = std::chrono::seconds(5),
                                                          .wall_time = std::chrono::seconds(30)};
// How long the service waits for a helper's answer: longer than the helper's own limits, which end it
// with a clearer message first.
inline constexpr std::chrono::milliseconds frame_helper_deadline =
    frame_helper_limits.wall_time + std::chrono::seconds(5);

class FrameHelpers {
public:
    // `count` helpers of `program` (the program itself, or its path for a process that is not it).
    FrameHelpers(std::filesystem::path program, std::size_t count);

    // The work on `document`, by a free helper (waiting for one).
    FrameAnswer run(const DocumentText& document, const FrameWork& work);

    // Fails every run in progress and later at once (the service stops).
    void stop() { pool_.stop(); }

    std::size_t running() const { return pool_.running(); }

private:
    support::HelperPool pool_;
    std::mutex mutex_;
    std::size_t count_;
    std::optional<std::uint64_t> fonts_sent_; // the font generation of the pool's setup
};

// The helper's side, once the program's resources are set up: serves the process `parent` (the id the
// pool added last). Returns the exit status.
int serve_frame_helper(std::string_view parent);

} // namespace server::service
