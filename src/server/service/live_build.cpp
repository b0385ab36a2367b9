#include "server/service/live_build.hpp"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "engine/animdef.hpp"
#include "engine/animdef_queries.hpp"
#include "server/export/scene_builder.hpp"
#include "server/jobs/async.hpp"
#include "server/jobs/net.hpp"
#include "server/jobs/process_async.hpp"
#include "server/jobs/runtime.hpp"
#include "server/service/channels.hpp"
#include "support/files.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace server::lancher {

namespace {

using support::Overloaded;

void write_u32_list(support::json::Writer& w, const std::vector<std::uint32_t>& list) {
    w.begin_array();
    for (std::uint32_t value : list)
        w.u64(value);
    w.end_array();
}

void write_notes(support::json::Writer& w, const std::vector<NoteMsg>& notes) {
    w.begin_array();
    for (const auto& [frame, cue, text] : notes) {
        w.begin_array();
        w.u64(frame);
        w.u64(cue);
        w.string(text);
        w.end_array();
    }
    w.end_array();
}

// "key_frames" then "cue_frames", as a scene and the whole tree both send them.
void write_marked_frames(support::json::Writer& w, const std::vector<std::uint32_t>& key_frames,
                         const std::vector<std::uint32_t>& cue_frames) {
    w.key("key_frames");
    write_u32_list(w, key_frames);
    w.key("cue_frames");
    write_u32_list(w, cue_frames);
}

// "notes" then "frame_count", as a scene and the whole tree both send them.
void write_notes_and_length(support::json::Writer& w, const std::vector<NoteMsg>& notes,
                            std::uint32_t frame_count) {
    w.key("notes");
    write_notes(w, notes);
    w.key("frame_count");
    w.u64(frame_count);
}

void write_scene(support::json::Writer& w, const SceneInfoMsg& scene) {
    w.begin_object();
    w.key("name");
    w.string(scene.name);
    write_marked_frames(w, scene.key_frames, scene.cue_frames);
    w.key("flow");
    w.boolean(scene.flow);
    write_notes_and_length(w, scene.notes, scene.frame_count);
    w.key("info");
    w.begin_array();
    for (const auto& value : scene.info)
        w.value(value); // objects read from a document hold their keys in ascending order
    w.end_array();
    w.end_object();
}

// Sends one message; false when the connection is gone or the send was cancelled (the build stopped).
// Messages are named before each co_await: GCC 12 destroys temporaries of a co_await expression twice.
asio::awaitable<bool> send(service::MessageChannel& channel, const BuildProcessMsg& message) {
    service::ConnectionEvent event{message};
    auto [error] = co_await channel.async_send(boost::system::error_code{}, std::move(event),
                                               asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

// A build that could not start the builder: the error, then "done" without an exit code.
asio::awaitable<void> report_start_failure(std::shared_ptr<service::MessageChannel> channel,
                                           std::uint64_t run_id, std::string error) {
    PW_LOG_WARN("server::lancher", "failed to spawn python3", ("run_id", run_id), ("error", error));
    const BuildProcessMsg failed = msg::Error{fmt::format("Failed to start python3: {}", error)};
    co_await send(*channel, failed);
    const BuildProcessMsg done = msg::Done{std::nullopt};
    co_await send(*channel, done);
}

// One pipe's lines as messages, waiting while the connection's channel is full. Forwarding stops at a line
// that is not UTF-8 or when the connection is gone; the rest of the pipe is read and dropped.
struct LineForwarder {
    std::shared_ptr<service::MessageChannel> channel;
    bool is_stdout;

    asio::awaitable<bool> operator()(std::string line) const {
        if (!support::utf8::is_valid(line))
            co_return false;
        const BuildProcessMsg message = is_stdout ? BuildProcessMsg{msg::Output{std::move(line)}}
                                                  : BuildProcessMsg{msg::Error{std::move(line)}};
        co_return co_await send(*channel, message);
    }
};

std::string describe(const service::BuildEvent& event, const boost::system::error_code& error) {
    if (error)
        return fmt::format("Err({})", error.message());
    return std::holds_alternative<service::StopSignal>(event) ? "Ok(())" : "Ok(exited)";
}

std::string show_exit(const std::optional<int>& code) {
    return code ? fmt::format("Some({})", *code) : "None";
}

// The child's end, handed to the build through its stop channel, so that one receive sees whichever of
// the end and a stop signal came first.
asio::awaitable<void> report_end(std::shared_ptr<jobs::AsyncChild> child,
                                 std::shared_ptr<service::StopChannel> kill_rx) {
    auto waiting = child->wait();
    auto completion = co_await std::move(waiting);
    std::optional<int> code;
    if (completion && !completion->stopped)
        code = completion->status.code;
    service::BuildEvent ended{service::ChildEnded{code}};
    co_await kill_rx->async_send(boost::system::error_code{}, std::move(ended),
                                 asio::as_tuple(asio::use_awaitable));
}

// The built document, read and parsed off the event loop.
struct LoadedTree {
    support::Result<std::string> text = support::fail("");
    support::Result<engine::animdef::AnimationDef> animation = support::fail("");
};

LoadedTree load_tree(const std::filesystem::path& file) {
    LoadedTree loaded;
    loaded.text = support::read_text_file(file);
    if (loaded.text)
        loaded.animation = engine::animdef::AnimationDef::from_json(*loaded.text);
    return loaded;
}

asio::awaitable<void> build(RunPythonArgs args) {
    jobs::Runtime& runtime = *args.tasks.runtime;
    jobs::JobScope* scope = args.tasks.scope.get();
    // Counted, so that a stopping service waits for the build to unwind; a stopping service starts none.
    std::optional<jobs::JobScope::Job> job = args.tasks.begin_job();
    const std::uint64_t run_id = next_run_id();
    PW_LOG_INFO("server::lancher", "run_python started", ("run_id", run_id), ("path", args.path));

    if (scope && !job) {
        auto reporting = report_start_failure(args.sender, run_id, "the service is stopping");
        co_await std::move(reporting);
        co_return;
    }

    // (Lambdas that capture by reference: GCC 12 destroys other temporaries of a co_await twice.)
    auto created =
        co_await jobs::on_pool(runtime.blocking_pool(), [&] { return args.files->create_tree_file(run_id); });
    if (!created) {
        auto reporting = report_start_failure(args.sender, run_id, created.error().message());
        co_await std::move(reporting);
        co_return;
    }
    const std::filesystem::path tree_file = *created;
    jobs::Command command = build_python_cmd(args.path, args.prologue, args.fps, args.debug, tree_file);
    co_await add_builder_path(command, scope);

    jobs::AsyncOptions options{.on_stdout_line = LineForwarder{args.sender, true},
                               .on_stderr_line = LineForwarder{args.sender, false},
                               .scope = scope};
    const auto executor = co_await asio::this_coro::executor;
    auto spawned = jobs::AsyncChild::start(executor, command, std::move(options));
    if (!spawned) {
        std::error_code ignored;
        std::filesystem::remove(tree_file, ignored);
        auto reporting = report_start_failure(args.sender, run_id, spawned.error().message());
        co_await std::move(reporting);
        co_return;
    }
    const auto& child = *spawned;
    PW_LOG_INFO("server::lancher", "python3 process spawned", ("run_id", run_id),
                ("pid", static_cast<std::uint32_t>(child->pid())));
    asio::co_spawn(executor, report_end(child, args.kill_rx), asio::detached);

    std::optional<int> exit_code;
    auto [error, first] = co_await args.kill_rx->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!error && std::holds_alternative<service::ChildEnded>(first)) {
        PW_LOG_INFO("server::lancher", "python3 process exited, draining stdout/stderr", ("run_id", run_id));
        exit_code = std::get<service::ChildEnded>(first).exit_code;
        PW_LOG_INFO("server::lancher", "stdout/stderr drained", ("run_id", run_id),
                    ("exit_code", support::log::display(show_exit(exit_code))));
    } else {
        PW_LOG_INFO("server::lancher", "kill signal received, terminating process", ("run_id", run_id),
                    ("kill_result", support::log::display(describe(first, error))));
        // Kills the child and drops lines not yet forwarded; its end is reported once it is reaped.
        child->stop();
        for (;;) {
            auto [again, event] = co_await args.kill_rx->async_receive(asio::as_tuple(asio::use_awaitable));
            if (again)
                break;
            // A builder that had exited before the stop keeps its build.
            if (auto* ended = std::get_if<service::ChildEnded>(&event)) {
                exit_code = ended->exit_code;
                break;
            }
        }
    }

    std::optional<LoadedTree> loaded;
    // On the blocking pool: frame batches on the render pool must not hold up a finished build.
    if (exit_code == 0)
        loaded = co_await jobs::on_pool(runtime.blocking_pool(), [&] { return load_tree(tree_file); });
    // Removed before the messages go out: a connection that does not read must not keep it.
    std::error_code ignored;
    std::filesystem::remove(tree_file, ignored);

    if (loaded) {
        if (!loaded->text) {
            PW_LOG_WARN("server::lancher", "failed to read tree file", ("run_id", run_id),
                        ("error", loaded->text.error().message()));
        } else if (!loaded->animation) {
            const std::string message = loaded->animation.error().message();
            PW_LOG_WARN("server::lancher", "failed to parse animation", ("run_id", run_id),
                        ("error", message));
            const BuildProcessMsg failed = msg::Error{fmt::format("failed to parse animation: {}", message)};
            co_await send(*args.sender, failed);
        } else {
            auto shared =
                std::make_shared<const engine::animdef::AnimationDef>(std::move(*loaded->animation));
            msg::Tree tree = tree_message(*shared);
            PW_LOG_INFO("server::lancher", "animation cached", ("run_id", run_id),
                        ("frame_count", tree.frame_count), ("scenes", tree.scenes.size()));
            {
                std::lock_guard lock(args.animation->mutex);
                args.animation->value = std::move(shared);
            }
            const BuildProcessMsg tree_message = std::move(tree);
            co_await send(*args.sender, tree_message);
        }
    }

    PW_LOG_INFO("server::lancher", "sending Done message", ("run_id", run_id),
                ("exit_code", support::log::display(show_exit(exit_code))));
    const BuildProcessMsg done = msg::Done{exit_code};
    co_await send(*args.sender, done);
    PW_LOG_INFO("server::lancher", "run_python finished", ("run_id", run_id));
}

} // namespace

std::string_view kind(const BuildProcessMsg& message) {
    return std::visit(Overloaded{
                          [](const msg::Config&) { return "config"; },
                          [](const msg::Output&) { return "output"; },
                          [](const msg::Error&) { return "error"; },
                          [](const msg::Done&) { return "done"; },
                          [](const msg::FileChanged&) { return "file_changed"; },
                          [](const msg::Tree&) { return "tree"; },
                      },
                      message);
}

std::string to_json(const BuildProcessMsg& message) {
    std::string out;
    support::json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(kind(message));
    std::visit(Overloaded{
                   [&](const msg::Config& m) {
                       w.key("fps");
                       w.u64(m.fps);
                   },
                   [&](const msg::Output& m) {
                       w.key("text");
                       w.string(m.text);
                   },
                   [&](const msg::Error& m) {
                       w.key("text");
                       w.string(m.text);
                   },
                   [&](const msg::Done& m) {
                       w.key("exit_code");
                       if (m.exit_code)
                           w.i64(*m.exit_code);
                       else
                           w.null();
                   },
                   [&](const msg::FileChanged& m) {
                       w.key("path");
                       w.string(m.path);
                   },
                   [&](const msg::Tree& m) {
                       write_marked_frames(w, m.key_frames, m.cue_frames);
                       write_notes_and_length(w, m.notes, m.frame_count);
                       w.key("scenes");
                       w.begin_array();
                       for (const auto& scene : m.scenes)
                           write_scene(w, scene);
                       w.end_array();
                   },
               },
               message);
    w.end_object();
    return out;
}

msg::Tree tree_message(const engine::animdef::AnimationDef& animation) {
    msg::Tree tree;
    tree.frame_count =
        animation.frame_count(engine::animdef::FrameSelector{engine::animdef::FrameSelector::Global{}});
    tree.key_frames = animation.key_frames();
    for (auto& scene : animation.scene_infos()) {
        SceneInfoMsg info{
            std::move(scene.name), std::move(scene.key_frames), std::move(scene.cue_frames), scene.flow, {},
            scene.frame_count,     std::move(scene.info)};
        info.notes.reserve(scene.notes.size());
        for (auto& note : scene.notes)
            info.notes.emplace_back(note.frame, note.cue, std::move(note.text));
        tree.scenes.push_back(std::move(info));
    }

    std::uint32_t scene_start = 0;
    std::uint32_t cues_before = 0;
    for (const auto& scene : tree.scenes) {
        for (std::uint32_t cue : scene.cue_frames)
            tree.cue_frames.push_back(cue + scene_start);
        for (const auto& [frame, cue, text] : scene.notes)
            tree.notes.emplace_back(frame + scene_start, cue + cues_before, text);
        scene_start += scene.frame_count;
        cues_before += static_cast<std::uint32_t>(scene.cue_frames.size());
    }
    std::sort(tree.cue_frames.begin(), tree.cue_frames.end());
    tree.cue_frames.erase(std::unique(tree.cue_frames.begin(), tree.cue_frames.end()), tree.cue_frames.end());
    std::stable_sort(tree.notes.begin(), tree.notes.end(),
                     [](const NoteMsg& a, const NoteMsg& b) { return std::get<0>(a) < std::get<0>(b); });
    return tree;
}

support::Result<std::filesystem::path> BuildFiles::create_tree_file(std::uint64_t run_id) {
    std::lock_guard lock(mutex_);
    if (!dir_) {
        auto made = support::TempDir::create("builds");
        if (!made)
            return support::fail("failed to create temp dir: {}", made.error().message());
        dir_ = std::move(*made);
    }
    std::filesystem::path file = dir_->path() / fmt::format("pelliwarp_{}_tree.json", run_id);
    support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return support::fail_errno();
    return file;
}

void BuildFiles::remove() {
    std::lock_guard lock(mutex_);
    dir_.reset();
}

void run_python(RunPythonArgs args) {
    auto& pool = args.tasks.runtime->worker_pool();
    asio::co_spawn(pool, build(std::move(args)), asio::detached);
}

} // namespace server::lancher
