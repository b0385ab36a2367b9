#pragma once
// A scratch project for the export tests: the working directory moves into it for the test, and a bin/
// directory in front of PATH holds fake programs.
//
// The fake `python3` cannot import anything (-c fails); as `python3 -m pelliwarp` it runs the scene script as
// a shell snippet with $out (the document to write) and $fps set, after appending its arguments to builds.log
// in the project, so a test chooses per script whether the build writes a document, fails, or writes nothing.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/temp_dir.hpp"
#include "engine/animdef.hpp"
#include "server/export/package.hpp"
#include "server/jobs/job_scope.hpp"
#include "server/jobs/runtime.hpp"
#include "text/resources.hpp"

namespace export_test {

namespace fs = std::filesystem;

using test_common::read_file;
using test_common::write_file;

// A document of scenes of the given frame counts, each 40 × 30 with one rectangle; `cues` per scene.
inline std::string document(const std::vector<std::uint32_t>& frames,
                            const std::vector<std::string>& cues = {},
                            const std::string& background = "white") {
    std::string text = R"({"scenes": [)";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        text += i ? "," : "";
        text += R"({"name": "s", "width": 40, "height": 30, "background": ")" + background +
                R"(", "frames": )" + std::to_string(frames[i]) +
                R"(, "nodes": [{"kind": "rect"}], "children": [0])";
        if (i < cues.size())
            text += R"(, "cues": )" + cues[i];
        text += "}";
    }
    return text + "]}";
}

class ExportProject : public testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("PATH"))
            saved_path_ = value;
        saved_cwd_ = fs::current_path();
        project_ = scratch_ / "project";
        bin_ = scratch_ / "bin";
        tmp_ = scratch_ / "tmp";
        fs::create_directories(project_);
        fs::create_directories(bin_);
        fs::create_directories(tmp_);
        fs::current_path(project_);
        if (const char* value = std::getenv("TMPDIR"))
            saved_tmpdir_ = value;
        // Job directories land in the scratch directory, where the test can see whether they are gone.
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        write_program("python3", R"([ "$1" = "-c" ] && exit 1
shift 2
prologue=
if [ "$1" = "--prologue" ]; then prologue=$2; shift 2; fi
echo "$1 $3 $prologue" >> builds.log
out=$2
fps=$3
. "./$1")");
        ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
        runtime_ = server::jobs::Runtime::create(2).value();
    }

    void TearDown() override {
        runtime_.reset();
        fs::current_path(saved_cwd_);
        if (saved_path_)
            ::setenv("PATH", saved_path_->c_str(), 1);
        else
            ::unsetenv("PATH");
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    void write_program(const std::string& name, const std::string& body) {
        write_file(bin_ / name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin_ / name, fs::perms(0755));
    }

    // A scene script whose build writes `doc`.
    void write_scene(const std::string& name, const std::string& doc) {
        write_file(project_ / (name + ".json"), doc);
        write_file(project_ / name, "cp '" + name + ".json' \"$out\"\n");
    }

    void write_sequence(const std::string& path, const std::string& scene_files) {
        write_file(project_ / path, R"({"scene_files": )" + scene_files + "}");
    }

    std::vector<fs::path> job_dirs() const {
        std::vector<fs::path> dirs;
        for (const auto& entry : fs::directory_iterator(tmp_))
            dirs.push_back(entry.path());
        return dirs;
    }

    std::string builds_log() const { return read_file(project_ / "builds.log"); }

    // What an export reads: `prologue` as the prologue setting and `live` as the live build's document
    // (none when empty); its drawing is done by this build's program.
    static server::package::ExportState export_state(std::optional<std::string> prologue = std::nullopt,
                                                     const std::string& live = {}) {
        // The helper draws with this process's fonts.
        renderer_core::resources::Resources::init();
        server::package::LiveDocument document;
        if (!live.empty()) {
            auto animation = engine::animdef::AnimationDef::from_json(live);
            EXPECT_TRUE(animation) << animation.error().message();
            if (animation) {
                document.animation =
                    std::make_shared<const engine::animdef::AnimationDef>(std::move(*animation));
                document.text = std::make_shared<const std::string>(live);
            }
        }
        return {.prologue_setting = [prologue] { return prologue; },
                .document = [document] { return document; },
                .helper_program = PELLIWARP_BINARY};
    }

    // Where the export tasks run: the runtime's event loop and pools, without a scope.
    server::jobs::TaskContext tasks() { return server::jobs::TaskContext{runtime_.get(), nullptr}; }

    // Runs a task of the service to its end.
    template <class T> T run_task(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime_->worker_pool(), std::move(task), boost::asio::use_future).get();
    }

    // Entries of a directory whose names start with a dot: the exports' temporary files.
    static std::vector<fs::path> hidden_files(const fs::path& dir) {
        std::vector<fs::path> found;
        if (fs::is_directory(dir)) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                if (entry.path().filename().string().starts_with('.'))
                    found.push_back(entry.path());
            }
        }
        return found;
    }

    test_common::TempDir dir_{"export"};
    fs::path scratch_ = dir_.path(), project_, bin_, tmp_, saved_cwd_;
    std::optional<std::string> saved_path_, saved_tmpdir_;
    std::unique_ptr<server::jobs::Runtime> runtime_;
};

} // namespace export_test

namespace export_test {

// A fake ffmpeg: "-version" succeeds unless ffmpeg.version-fails exists in the working directory; an
// encode writes "fps crf codec" into the output and copies the frame directory into ffmpeg.frames in the
// working directory, unless ffmpeg.encode-fails exists (then it writes part of the output and fails).
inline const char* fake_ffmpeg = R"sh(if [ "$1" = "-version" ]; then [ ! -e ffmpeg.version-fails ]; exit; fi
for a; do out=${a#file:}; done
if [ -e ffmpeg.encode-fails ]; then echo partial > "$out"; echo "one
two" >&2; exit 1; fi
echo "$8 ${16} ${12}" > "$out"
rm -rf ffmpeg.frames
cp -r "$(dirname "${10#file:}")" ffmpeg.frames)sh";

} // namespace export_test
