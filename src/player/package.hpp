#pragma once
// Reading a player package: its images extracted below a temporary directory of our own, its documents
// read with their image references pointed at the copies, all within limits checked before and while
// anything is extracted.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/animdef.hpp"
#include "support/error.hpp"
#include "support/memory_budget.hpp"
#include "support/temp_dir.hpp"

namespace player::open {

// Owns the temporary directory into which a package's images are extracted ("pelliwarp-player-{ms}");
// dropping it removes the directory with everything below it.
using TempDirGuard = support::TempDir;

// What one package may cost, checked against what its central directory declares before anything is
// extracted, and again while bytes stream (declared sizes can lie).
struct PackageLimits {
    // The `images/` entries together, on disk; never more than the free space of the temporary directory.
    std::uint64_t image_bytes = 2ull << 30;
    std::uint64_t entries = 10'000;
    // Directories an image entry's name passes through ("images" included), and directories made in all.
    std::uint64_t depth = 32;
    std::uint64_t directories = 1'000;
    // One scene document in memory, also after its image paths are rewritten.
    std::uint64_t document_bytes = 64ull << 20;
    // Every document the manifest lists, counted once per listing (each listing is parsed).
    std::uint64_t all_document_bytes = 256ull << 20;
    std::uint64_t manifest_bytes = 16ull << 20;
};

struct LoadedPackage {
    std::vector<engine::animdef::AnimationDef> animations; // manifest order, at least one
    std::uint32_t fps = 0;
    TempDirGuard temp_dir; // holds the extracted images the animations point at
    // What the animations take, estimated from the documents before they were read, held in the memory
    // budget for as long as they live.
    support::MemoryReservation memory;
};

// Opens a package: extracts its images into a new temporary directory (refusing names that would leave
// it, entries that are not regular files, and packages beyond `limits`, all before anything is made; the
// memory the documents will take is reserved in the memory budget first), points the documents' image
// references at the copies and reads the documents. Every image path of the documents ends up inside the
// temporary directory. A failure removes whatever it made; so does a SIGINT or SIGTERM caught by a live
// support::InterruptScope, which the copying polls.
support::Result<LoadedPackage> load_package(const std::filesystem::path& package,
                                            const PackageLimits& limits = {});

// The file beside the images where load_package keeps the manifest and the documents' texts.
inline constexpr std::string_view extracted_documents_name = "documents";

// The animations load_package read, read again from what it keeps in the temporary directory `root`, by
// another process of the program (a helper that draws the frames): the same documents, their images at
// the same paths.
support::Result<std::vector<engine::animdef::AnimationDef>>
read_extracted_documents(const std::filesystem::path& root, const PackageLimits& limits = {});

} // namespace player::open
