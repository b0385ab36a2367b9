/*
 * Follows changes below a directory with inotify and turns them into texts to publish. `start`
 * opens the inotify and wake descriptors, adds watches for the tree while still on the caller's
 * thread, and only then starts the watcher's thread. That thread waits for events, uses each watch
 * descriptor to rebuild the full path, calls the handler, and extends the watches when a directory
 * appears or is moved in. Separately, `changed_paths` filters one such result: directories and
 * traces of the process's own recent saves are dropped, and paths under the root are made relative
 * to it.
 */
#include "server/service/watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "support/files.hpp"
#include "support/utf8.hpp"

namespace server::service {

namespace {

using support::UniqueFd;

// IN_ONLYDIR with IN_DONT_FOLLOW makes adding a watch fail when the path has meanwhile become a
// file or a symbolic link, so a swap after the lstat check does not put a watch on it.
constexpr std::uint32_t watch_mask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR;
constexpr auto save_suppression = std::chrono::seconds(2);

bool is_real_directory(const std::filesystem::path& path) {
    struct stat metadata;
    return ::lstat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

class InotifyWatcher final : public DirectoryWatcher {
public:
    InotifyWatcher(UniqueFd inotify, UniqueFd wake, std::function<void(WatchResult)> handler)
        : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

    ~InotifyWatcher() override {
        // The loop never reads this descriptor, so the write keeps it readable and ends the thread
        // at its next poll. The join must come before the members go away; the handler must
        // therefore not destroy the watcher, as a thread cannot join itself.
        const std::uint64_t one = 1;
        (void)::write(wake_.get(), &one, sizeof one);
        if (thread_.joinable())
            thread_.join();
    }

    // Watches `directory` and every directory below it; files found on the way are appended to `found`.
    support::Status add_tree(const std::filesystem::path& directory,
                             std::vector<std::filesystem::path>* found) {
        // The watch is set before the directory is listed: an entry made during the listing is
        // then seen by the listing, by an event, or by both.
        const int wd = ::inotify_add_watch(inotify_.get(), directory.c_str(), watch_mask);
        if (wd < 0)
            return support::fail("{}", support::errno_text(errno));
        // inotify returns the same descriptor for a directory it already watches, so the
        // assignment replaces the old path after a move inside the tree.
        directories_[wd] = directory;
        std::error_code error;
        std::filesystem::directory_iterator it(directory, error), end;
        if (error)
            return {}; // gone again, or unreadable: nothing below it to watch
        for (; it != end; it.increment(error)) {
            if (error)
                break;
            const std::filesystem::path path = it->path();
            // lstat does not follow links, so a link to a directory counts as a file here, which
            // also keeps link cycles out of the recursion.
            if (is_real_directory(path)) {
                // A directory removed meanwhile is simply not watched.
                if (auto status = add_tree(path, found); !status && found == nullptr)
                    return status;
            } else if (found) {
                found->push_back(path);
            }
        }
        return {};
    }

    void run() {
        thread_ = std::thread([this] { loop(); });
    }

private:
    void loop() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                handler_(support::Error(support::errno_text(errno)));
                return;
            }
            // Checked before the events, so a stop wins and changes still queued are not reported.
            if (fds[1].revents)
                return;
            const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                handler_(support::Error(support::errno_text(errno)));
                return;
            }
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // Records vary in length because `len` counts the name and its padding: with the
                // 16-byte struct and a len of 16, the next event begins 32 bytes on.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle(*event);
            }
        }
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            handler_(support::Error("the change queue overflowed; changes were lost"));
            return;
        }
        // Sent when the kernel drops a watch, for example after its directory was deleted.
        if (event.mask & IN_IGNORED) {
            directories_.erase(event.wd);
            return;
        }
        // An event without a name concerns the watched directory itself and is not reported.
        auto directory = directories_.find(event.wd);
        if (directory == directories_.end() || event.len == 0)
            return;
        const std::filesystem::path path = directory->second / event.name;
        WatchEvent out;
        if (event.mask & IN_CREATE) {
            out.kind = WatchEvent::Kind::created;
            out.paths.push_back(path);
            handler_(std::move(out));
            if (event.mask & IN_ISDIR && is_real_directory(path)) {
                // Files may appear in the new directory before its watch exists: report what is there.
                std::vector<std::filesystem::path> found;
                (void)add_tree(path, &found);
                for (auto& file : found)
                    handler_(WatchEvent{WatchEvent::Kind::created, {std::move(file)}});
            }
            return;
        }
        if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) {
            out.kind = WatchEvent::Kind::modified;
            out.paths.push_back(path);
            handler_(std::move(out));
            // Files inside a directory that is moved in get no events of their own; only watches
            // are added, or given their new path.
            if (event.mask & IN_MOVED_TO && event.mask & IN_ISDIR && is_real_directory(path))
                (void)add_tree(path, nullptr);
        }
    }

    UniqueFd inotify_;
    UniqueFd wake_;
    std::function<void(WatchResult)> handler_;
    std::map<int, std::filesystem::path> directories_; // only the watcher's thread touches it once running
    std::thread thread_;
};

} // namespace

support::Result<std::unique_ptr<DirectoryWatcher>>
DirectoryWatcher::start(const std::filesystem::path& root, std::function<void(WatchResult)> handler) {
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify)
        return support::fail("{}", support::errno_text(errno));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return support::fail("{}", support::errno_text(errno));
    auto watcher = std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(handler));
    // Done before the thread exists, so that `directories_` needs no lock.
    PW_CHECK(watcher->add_tree(root, nullptr));
    watcher->run();
    return std::unique_ptr<DirectoryWatcher>(std::move(watcher));
}

std::vector<std::string> changed_paths(const WatchResult& result, RecentSaves& recent_saves,
                                       const std::filesystem::path& root) {
    std::vector<std::string> texts;
    const auto* event = std::get_if<WatchEvent>(&result);
    if (!event || event->kind == WatchEvent::Kind::other)
        return texts;
    for (const std::filesystem::path& reported : event->paths) {
        struct stat metadata;
        if (::stat(reported.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode))
            continue;
        std::error_code error;
        // A file that is already gone, as after IN_MOVED_FROM, cannot be made canonical and keeps
        // its reported path.
        std::filesystem::path path = std::filesystem::canonical(reported, error);
        if (error)
            path = reported;
        // A save writes a temporary file beside its file and renames it over it: the temporary file is a
        // trace of the same save. (It is gone by now, so its directory is made canonical instead.)
        std::vector<std::filesystem::path> saved_as = support::atomic_file_targets(path);
        // The temporary file of a save of this process (the editor's or an export's), still being written
        // or already renamed, is a trace of that save: the save's own event on its file tells of the change.
        if (!saved_as.empty()) {
            struct stat link;
            if (support::atomic_file_in_progress(reported) ||
                (::lstat(reported.c_str(), &link) != 0 && errno == ENOENT))
                continue;
        }
        if (!saved_as.empty()) {
            const std::filesystem::path directory = std::filesystem::canonical(path.parent_path(), error);
            for (auto& target : saved_as)
                target = error ? target : directory / target.filename();
        }
        {
            std::lock_guard lock(recent_saves.mutex);
            const auto now = std::chrono::steady_clock::now();
            // Pruned under the lock before the lookup, so a save exactly 2 seconds old no longer
            // hides a change, while one 1.9 seconds old does.
            std::erase_if(recent_saves.saves,
                          [&](const auto& entry) { return now - entry.second >= save_suppression; });
            const auto recent = [&](const std::filesystem::path& p) {
                return recent_saves.saves.contains(p);
            };
            if (recent(path) || std::ranges::any_of(saved_as, recent))
                continue;
        }
        std::filesystem::path shown = path;
        if (!root.empty()) {
            const auto relative = path.lexically_relative(root);
            // With root /p, /p/a/b.py becomes a/b.py; /q/b.py would give ../q/b.py and so is shown
            // in full.
            if (!relative.empty() && *relative.begin() != "..")
                shown = relative;
        }
        // Paths as reported relative to the watched "." lose their "./".
        std::string text = support::utf8::to_display_text(shown.lexically_normal().native());
        texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace server::service
