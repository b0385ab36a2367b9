#pragma once
// Video files are made by the external program ffmpeg from a directory of numbered PNG frames.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"

namespace server::jobs {
class JobScope;
}

namespace server::render {

// Runs `ffmpeg -version` (output discarded) and tells whether it started and exited with status 0.
bool ffmpeg_available();

// The arguments after the program name for encoding frames_dir/frame%d.png into output, both given as
// files whatever their names look like (no protocol but the file one is allowed). The codec text "h265"
// selects libx265, "vp9" libvpx-vp9, anything else libx264 (compared exactly, case-sensitive). ffmpeg
// writes only errors to standard error, and fails when a write fails.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& frames_dir,
                                          const std::filesystem::path& output, std::string_view codec,
                                          std::uint32_t fps, std::uint32_t crf);

// Encodes frame0.png, frame1.png, ... of frames_dir into output (overwritten), waiting for ffmpeg to end.
// Errors: "failed to run ffmpeg: {system message}" when it cannot be started or waited for, and
// "ffmpeg failed: {last up to 4 lines of its standard error joined by " | "}" when it fails (or "ended by
// SIG{NAME} ({description})" when a signal ended it before it wrote anything there).
support::Status run_ffmpeg(const std::filesystem::path& frames_dir, const std::filesystem::path& output,
                           std::string_view codec, std::uint32_t fps, std::uint32_t crf);

// The same two, awaited on the editor service's event loop without holding a thread; the child belongs to
// `scope` when one is given.
boost::asio::awaitable<bool> ffmpeg_available_async(jobs::JobScope* scope);
boost::asio::awaitable<support::Status> run_ffmpeg_async(std::filesystem::path frames_dir,
                                                         std::filesystem::path output, std::string codec,
                                                         std::uint32_t fps, std::uint32_t crf,
                                                         jobs::JobScope* scope);

} // namespace server::render
