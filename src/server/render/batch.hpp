#pragma once
// Batch rendering of an animation's frames: numbered PNG files (and scene trees) in a directory, rendered
// in parallel on a pool built for the job.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "server/jobs/runtime.hpp"
#include "server/render/frame_png.hpp"
#include "server/render/frame_source.hpp"
#include "support/error.hpp"

namespace server::render {

// A frame job's steps: how a frame's scene tree is built and how its picture is drawn.
struct FrameSteps {
    BuildScene build;
    FramePicture draw;
};

// A render command's frames, written into a directory.
struct DirJob {
    std::filesystem::path out_dir; // exists already
    FrameList frames;
    std::uint64_t threads = 0; // 0: the pool's default
    bool write_tree = false;
};

// The rendering job itself, on the calling thread, which waits for the pool it builds, as one job of the
// shared caches (shared_caches::RenderJobScope: the image cache emptied first, the line cache pruned
// however it ends): renders every listed frame to "frame{n}.png" (and "frame{n}.json") in `job.out_dir`.
// The first failed frame stops the workers from starting further frames and gives up the frames in
// progress; its message is the error. An exception thrown by a step is rethrown here once every worker has
// ended.
support::Status render_frames(const FrameSteps& steps, const DirJob& job);

// The whole batch operation of the render commands: creates `out_dir`, renders the frames (`frames`, or 0
// to total_frames - 1) as a job on the runtime's blocking pool and prints "rendered {} frame(s) to {}" on
// success. The error's message is the text of the command's error line.
support::Status render_to_dir(const FrameSteps& steps, std::uint32_t total_frames,
                              const std::filesystem::path& out_dir, std::optional<std::uint64_t> threads,
                              std::optional<std::vector<std::uint32_t>> frames, bool write_tree,
                              jobs::Runtime& runtime);

} // namespace server::render
