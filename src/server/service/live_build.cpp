#include "server/service/live_build.hpp"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "engine/animdef.hpp"
#include "server/export/scene_builder.hpp"
#include "server/jobs/async.hpp"
#include "server/jobs/net.hpp"
#include "server/jobs/process_async.hpp"
#include "server/jobs/runtime.hpp"
#include "server/service/channels.hpp"
#include "server/service/frame_helper.hpp"
#include "support/files.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace server::service {

namespace {

// How often a message that the client budget cannot hold yet asks again: soon at first, then less often.
constexpr auto first_budget_retry = std::chrono::milliseconds(25);
constexpr auto last_budget_retry = std::chrono::milliseconds(400);

} // namespace

asio::awaitable<bool> send_message(MessageChannel& channel, Budget& budget, Outgoing message) {
    const std::uint64_t more =
        message.json.size() > message.hold.bytes() ? message.json.size() - message.hold.bytes() : 0;
    if (message.hold.bytes() == 0)
        message.hold = budget.empty();
    if (more > budget.total())
        co_return false;
    // Back-pressure: the build waits (and its builder on its pipe) until messages already waiting go.
    std::optional<asio::steady_timer> timer;
    auto retry = first_budget_retry;
    while (!message.hold.try_grow(more)) {
        if (!channel.is_open())
            co_return false;
        if (!timer)
            timer.emplace(co_await asio::this_coro::executor);
        timer->expires_after(retry);
        retry = std::min(retry * 2, last_budget_retry);
        auto [cancelled] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (cancelled)
            co_return false;
    }
    ConnectionEvent event{std::move(message)};
    auto [error] = co_await channel.async_send(boost::system::error_code{}, std::move(event),
                                               asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

asio::awaitable<bool> send_message(MessageChannel& channel, Budget& budget,
                                   const lancher::BuildProcessMsg& message) {
    Outgoing outgoing{lancher::kind(message), lancher::to_json(message), {}};
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto sending = send_message(channel, budget, std::move(outgoing));
    co_return co_await std::move(sending);
}

} // namespace server::service

namespace server::lancher {

namespace {

using support::Overloaded;

// The date a build's document is given when it is made, which no write by its builder can give it.
constexpr timespec unwritten_time{0, 0};

void write_u32_list(support::json::Writer& w, const std::vector<std::uint32_t>& list) {
    w.begin_array();
    for (std::uint32_t value : list)
        w.u64(value);
    w.end_array();
}

// A note as written: [frame, cue index, text].
struct NoteRef {
    std::uint32_t frame;
    std::uint32_t cue;
    const std::string* text;
};

// The bytes a note takes at most as JSON (every character of its text escaped as \u00XX).
std::size_t note_room(const std::string& text) {
    return 32 + 6 * text.size();
}

bool write_notes(support::json::Writer& w, const std::vector<NoteRef>& notes,
                 const std::function<bool(std::size_t)>& room) {
    w.begin_array();
    for (const auto& note : notes) {
        if (!room(note_room(*note.text)))
            return false;
        w.begin_array();
        w.u64(note.frame);
        w.u64(note.cue);
        w.string(*note.text);
        w.end_array();
    }
    w.end_array();
    return true;
}

std::vector<NoteRef> note_refs(const std::vector<engine::animdef::Note>& notes, std::uint32_t frame_offset,
                               std::uint32_t cue_offset) {
    std::vector<NoteRef> refs;
    refs.reserve(notes.size());
    for (const auto& note : notes)
        refs.push_back({note.frame + frame_offset, note.cue + cue_offset, &note.text});
    return refs;
}

// The bytes a list of frame numbers takes at most.
std::size_t list_room(const std::vector<std::uint32_t>& list) {
    return 2 + 11 * list.size();
}

bool write_scene(support::json::Writer& w, const engine::animdef::SingleScene& scene,
                 const std::function<bool(std::size_t)>& room) {
    const std::vector<std::uint32_t> key_frames = scene.key_frames();
    if (!room(128 + 6 * scene.name.size() + list_room(key_frames) + list_room(scene.cues)))
        return false;
    w.begin_object();
    w.key("name");
    w.string(scene.name);
    w.key("key_frames");
    write_u32_list(w, key_frames);
    w.key("cue_frames");
    write_u32_list(w, scene.cues);
    w.key("flow");
    w.boolean(scene.flow);
    w.key("notes");
    if (!write_notes(w, note_refs(scene.notes, 0, 0), room))
        return false;
    w.key("frame_count");
    w.u64(scene.frames);
    w.key("info");
    w.begin_array();
    for (const auto& value : scene.info) {
        if (!room(64))
            return false;
        w.value(value); // objects read from a document hold their keys in ascending order
    }
    w.end_array();
    w.end_object();
    return true;
}

// Sends one message; false when the connection is gone or the send was cancelled (the build stopped).
// Messages are named before each co_await: GCC 12 destroys temporaries of a co_await expression twice.
asio::awaitable<bool> send(const RunPythonArgs& args, const BuildProcessMsg& message) {
    auto sending = service::send_message(*args.sender, *args.budget, message);
    co_return co_await std::move(sending);
}

// One pipe's lines as messages, waiting while the connection's channel is full or the client budget
// cannot hold them. Forwarding stops at a line that is not UTF-8 or when the connection is gone; the
// rest of the pipe is read and dropped.
struct LineForwarder {
    std::shared_ptr<service::MessageChannel> channel;
    std::shared_ptr<service::Budget> budget;
    bool is_stdout;

    asio::awaitable<bool> operator()(std::string line) const {
        if (!support::utf8::is_valid(line))
            co_return false;
        const BuildProcessMsg message = is_stdout ? BuildProcessMsg{msg::Output{std::move(line)}}
                                                  : BuildProcessMsg{msg::Error{std::move(line)}};
        auto sending = service::send_message(*channel, *budget, message);
        co_return co_await std::move(sending);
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

// The built document, read and parsed off the event loop: not read (missing, not written, unreadable or
// not UTF-8: no message to the editor), not loaded (not an animation, or more than the memory budget
// holds: an error to the editor), or loaded.
struct LoadedTree {
    enum class Outcome { not_read, not_loaded, loaded };
    Outcome outcome = Outcome::not_read;
    std::string error;
    std::shared_ptr<const engine::animdef::AnimationDef> animation;
    std::shared_ptr<const service::DocumentText> document; // what helpers parse again
};

LoadedTree not_read(std::string error) {
    return {LoadedTree::Outcome::not_read, std::move(error), nullptr, nullptr};
}

LoadedTree not_loaded(std::string error) {
    return {LoadedTree::Outcome::not_loaded, std::move(error), nullptr, nullptr};
}

// Reads and parses the document in a memory scope of its own: the text is charged before it is read, and
// what parsing it takes (document_cost) before it is parsed; the animation keeps its share for as long
// as it lives.
LoadedTree load_tree(const std::filesystem::path& file) {
    auto fd = support::open_regular_file(file);
    if (!fd)
        return not_read(fd.error().message());
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0)
        return not_read(support::errno_text(errno));
    // The builds' documents are made empty and dated at the epoch before their builder starts: one still
    // so was not written (one the builder emptied is an empty document).
    if (info.st_size == 0 && info.st_mtim.tv_sec == unwritten_time.tv_sec &&
        info.st_mtim.tv_nsec == unwritten_time.tv_nsec)
        return not_read("the builder did not write the tree file");
    std::optional<LoadedTree> loaded;
    auto status = support::run_in_memory_scope("document", [&]() -> support::Status {
        loaded.reset();
        if (::lseek(fd->get(), 0, SEEK_SET) != 0)
            return support::fail_errno();
        auto text_memory = PW_TRY(support::reserve_memory(static_cast<std::uint64_t>(info.st_size)));
        auto text = support::read_all(fd->get());
        if (!text) {
            loaded = not_read(text.error().message());
            return {};
        }
        if (!support::utf8::is_valid(*text)) {
            loaded = not_read("stream did not contain valid UTF-8");
            return {};
        }
        const DocumentCost cost = document_cost(*text);
        auto kept = PW_TRY(support::reserve_memory(cost.kept));
        const std::uint64_t held = kept.bytes() + text_memory.bytes();
        auto reading = PW_TRY(support::reserve_memory(cost.reading > held ? cost.reading - held : 0));
        auto animation = engine::animdef::AnimationDef::from_json(*text);
        if (!animation) {
            loaded = not_loaded(animation.error().message());
            return {};
        }
        // The text stays, with its share of the budget, for the helpers that draw the frames.
        static std::atomic<std::uint64_t> generations{0};
        loaded = LoadedTree{LoadedTree::Outcome::loaded,
                            {},
                            support::share_reserved(std::move(*animation), std::move(kept)),
                            support::share_reserved(service::DocumentText{std::move(*text), ++generations},
                                                    std::move(text_memory))};
        return {};
    });
    if (!status)
        return not_loaded(status.error().message());
    return std::move(*loaded);
}

// Removes the build's document whichever way the build ends.
struct TreeFileRemover {
    std::filesystem::path file;
    ~TreeFileRemover() {
        std::error_code ignored;
        if (!file.empty())
            std::filesystem::remove(file, ignored);
    }
};

// Whether a stop signal already waits for the build (it was replaced or terminated before its builder
// started): then no builder is started at all.
bool stop_waiting(service::StopChannel& kill_rx) {
    bool stopped = false;
    kill_rx.try_receive([&](boost::system::error_code error, service::BuildEvent event) {
        stopped = error || std::holds_alternative<service::StopSignal>(event);
    });
    return stopped || !kill_rx.is_open();
}

// The "tree" message of a loaded animation, charged to the client budget as it is written (waiting a
// while for room); nothing when the budget cannot hold it.
std::optional<service::Outgoing> tree_outgoing(const engine::animdef::AnimationDef& animation,
                                               service::Budget& budget, const jobs::JobScope* scope) {
    const auto keep_waiting = [scope] { return !scope || !scope->stopping(); };
    service::ChargedText text(budget.empty(), [&](service::Budget::Reservation& hold, std::uint64_t more) {
        return hold.grow_waiting(more, service::budget_patience, keep_waiting);
    });
    if (!write_tree(animation, text.text(), [&](std::size_t more) { return text.make_room(more); }))
        return std::nullopt;
    auto [json, hold] = std::move(text).take();
    return service::Outgoing{"tree", std::move(json), std::move(hold)};
}

// After a builder that exited with 0: the document read, and the "tree" (or the error) sent.
asio::awaitable<void> report_document(const RunPythonArgs& args, std::uint64_t run_id,
                                      const std::filesystem::path& tree_file) {
    jobs::Runtime& runtime = *args.tasks.runtime;
    // On the blocking pool: frame batches on the render pool must not hold up a finished build.
    LoadedTree loaded = co_await jobs::on_pool(runtime.blocking_pool(), [&] { return load_tree(tree_file); });
    // Removed before the messages go out: a connection that does not read must not keep it.
    std::error_code ignored;
    std::filesystem::remove(tree_file, ignored);
    if (loaded.outcome == LoadedTree::Outcome::not_read) {
        PW_LOG_WARN("server::lancher", "failed to read tree file", ("run_id", run_id),
                    ("error", loaded.error));
        co_return;
    }
    std::optional<service::Outgoing> tree;
    if (loaded.outcome == LoadedTree::Outcome::loaded) {
        tree = co_await jobs::on_pool(runtime.blocking_pool(), [&] {
            return tree_outgoing(*loaded.animation, *args.budget, args.tasks.scope.get());
        });
        if (!tree)
            loaded = not_loaded(fmt::format("its \"tree\" message is more than the service can hold now ({})",
                                            service::budget_refusal));
    }
    if (loaded.outcome == LoadedTree::Outcome::not_loaded) {
        PW_LOG_WARN("server::lancher", "failed to parse animation", ("run_id", run_id),
                    ("error", loaded.error));
        const BuildProcessMsg failed = msg::Error{fmt::format("failed to parse animation: {}", loaded.error)};
        co_await send(args, failed);
        co_return;
    }
    PW_LOG_INFO("server::lancher", "animation cached", ("run_id", run_id),
                ("frame_count", loaded.animation->frame_count(engine::animdef::FrameSelector{
                                    engine::animdef::FrameSelector::Global{}})),
                ("scenes", loaded.animation->scenes.size()));
    {
        std::lock_guard lock(args.animation->mutex);
        args.animation->value = std::move(loaded.animation);
        args.animation->document = std::move(loaded.document);
    }
    auto sending = service::send_message(*args.sender, *args.budget, std::move(*tree));
    co_await std::move(sending);
}

// Starts the builder and waits for its end or a stop; the exit code when it exited by itself (none when
// it was stopped or could not be started, having reported that).
asio::awaitable<std::optional<int>> run_builder(const RunPythonArgs& args, std::uint64_t run_id,
                                                const std::filesystem::path& tree_file) {
    jobs::JobScope* scope = args.tasks.scope.get();
    jobs::Command command = build_python_cmd(args.path, args.prologue, args.fps, args.debug, tree_file);
    co_await add_builder_path(command, scope);
    // A build replaced (or terminated) before its builder started does not start one.
    if (stop_waiting(*args.kill_rx)) {
        PW_LOG_INFO("server::lancher", "kill signal received, terminating process", ("run_id", run_id),
                    ("kill_result", support::log::display("Ok(())")));
        co_return std::nullopt;
    }
    jobs::AsyncOptions options{.on_stdout_line = LineForwarder{args.sender, args.budget, true},
                               .on_stderr_line = LineForwarder{args.sender, args.budget, false},
                               .scope = scope};
    const auto executor = co_await asio::this_coro::executor;
    auto launching = jobs::AsyncChild::launch(executor, command, std::move(options));
    auto spawned = co_await std::move(launching);
    if (!spawned) {
        PW_LOG_WARN("server::lancher", "failed to spawn python3", ("run_id", run_id),
                    ("error", spawned.error().message()));
        const BuildProcessMsg failed =
            msg::Error{fmt::format("Failed to start python3: {}", spawned.error().message())};
        co_await send(args, failed);
        co_return std::nullopt;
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
        co_return exit_code;
    }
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
    co_return exit_code;
}

asio::awaitable<void> build_steps(const RunPythonArgs& args, std::uint64_t run_id, bool& done_sent) {
    jobs::Runtime& runtime = *args.tasks.runtime;
    // (Lambdas that capture by reference: GCC 12 destroys other temporaries of a co_await twice.)
    auto created =
        co_await jobs::on_pool(runtime.blocking_pool(), [&] { return args.files->create_tree_file(run_id); });
    std::optional<int> exit_code;
    TreeFileRemover remover;
    if (!created) {
        PW_LOG_WARN("server::lancher", "failed to spawn python3", ("run_id", run_id),
                    ("error", created.error().message()));
        const BuildProcessMsg failed =
            msg::Error{fmt::format("Failed to start python3: {}", created.error().message())};
        co_await send(args, failed);
    } else {
        remover.file = *created;
        exit_code = co_await run_builder(args, run_id, *created);
    }
    if (exit_code == 0)
        co_await report_document(args, run_id, *created);

    PW_LOG_INFO("server::lancher", "sending Done message", ("run_id", run_id),
                ("exit_code", support::log::display(show_exit(exit_code))));
    done_sent = true;
    const BuildProcessMsg done = msg::Done{exit_code};
    co_await send(args, done);
}

asio::awaitable<void> build(RunPythonArgs args) {
    // Counted, so that a stopping service waits for the build to unwind; a stopping service starts none.
    std::optional<jobs::JobScope::Job> job = args.tasks.begin_job();
    const std::uint64_t run_id = next_run_id();
    PW_LOG_INFO("server::lancher", "run_python started", ("run_id", run_id), ("path", args.path));
    bool done_sent = false;
    std::optional<std::string> failure;
    if (args.tasks.scope && !job) {
        PW_LOG_WARN("server::lancher", "failed to spawn python3", ("run_id", run_id),
                    ("error", "the service is stopping"));
        failure = "Failed to start python3: the service is stopping";
    } else {
        try {
            auto steps = build_steps(args, run_id, done_sent);
            co_await std::move(steps);
        } catch (const std::exception& error) {
            PW_LOG_WARN("server::lancher", "build failed", ("run_id", run_id), ("error", error.what()));
            failure = fmt::format("build failed: {}", error.what());
        }
    }
    // Whatever went wrong, the editor hears of it and the build ends with "done".
    if (failure && !done_sent) {
        const BuildProcessMsg failed = msg::Error{*failure};
        co_await send(args, failed);
        const BuildProcessMsg done = msg::Done{std::nullopt};
        co_await send(args, done);
    }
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
               },
               message);
    w.end_object();
    return out;
}

bool write_tree(const engine::animdef::AnimationDef& animation, std::string& out,
                const std::function<bool(std::size_t)>& room) {
    // Cue frames and notes across scenes: a scene's numbers move by the frames of the scenes before it,
    // and its cue indices by their cues as listed (duplicates included).
    std::vector<std::uint32_t> cue_frames;
    std::vector<NoteRef> notes;
    std::uint32_t scene_start = 0;
    std::uint32_t cues_before = 0;
    for (const auto& scene : animation.scenes) {
        for (std::uint32_t cue : scene.cues)
            cue_frames.push_back(cue + scene_start);
        for (const auto& note : note_refs(scene.notes, scene_start, cues_before))
            notes.push_back(note);
        scene_start += scene.frames;
        cues_before += static_cast<std::uint32_t>(scene.cues.size());
    }
    std::sort(cue_frames.begin(), cue_frames.end());
    cue_frames.erase(std::unique(cue_frames.begin(), cue_frames.end()), cue_frames.end());
    std::stable_sort(notes.begin(), notes.end(),
                     [](const NoteRef& a, const NoteRef& b) { return a.frame < b.frame; });
    const std::vector<std::uint32_t> key_frames = animation.key_frames();

    if (!room(128 + list_room(key_frames) + list_room(cue_frames)))
        return false;
    support::json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string("tree");
    w.key("key_frames");
    write_u32_list(w, key_frames);
    w.key("cue_frames");
    write_u32_list(w, cue_frames);
    w.key("notes");
    if (!write_notes(w, notes, room))
        return false;
    w.key("frame_count");
    w.u64(animation.frame_count(engine::animdef::FrameSelector{engine::animdef::FrameSelector::Global{}}));
    w.key("scenes");
    w.begin_array();
    for (const auto& scene : animation.scenes) {
        if (!write_scene(w, scene, room))
            return false;
    }
    w.end_array();
    w.end_object();
    return true;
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
    // Dated at the epoch: any write, truncation or replacement by the builder dates it now, so a document
    // the builder emptied is told from one it never touched.
    const timespec times[2] = {{0, UTIME_OMIT}, unwritten_time};
    if (::futimens(fd.get(), times) != 0)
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
