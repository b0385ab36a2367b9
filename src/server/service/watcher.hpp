#pragma once
// The project directory watcher: inotify over the project tree, watches added for new directories (whose
// contents are scanned, so files made before the watch count as created), symbolic links to directories
// not followed, a full kernel queue reported as an error.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "server/service/service.hpp"
#include "support/error.hpp"

namespace server::service {

struct WatchEvent {
    enum class Kind { created, modified, other };
    Kind kind = Kind::other;
    std::vector<std::filesystem::path> paths; // as reached from the watched root
};
using WatchResult = std::variant<WatchEvent, support::Error>;

class DirectoryWatcher {
public:
    // Watches `root` recursively; `handler` is called on the watcher's own thread for every result.
    static support::Result<std::unique_ptr<DirectoryWatcher>> start(const std::filesystem::path& root,
                                                                    std::function<void(WatchResult)> handler);
    virtual ~DirectoryWatcher() = default; // stops and joins the thread
};

// The watcher task's handling of one result: the project-relative texts to publish, in the event's order.
// Files the editor saved less than two seconds ago are left out; older entries are dropped.
std::vector<std::string> changed_paths(const WatchResult& result, RecentSaves& recent_saves,
                                       const std::filesystem::path& root);

} // namespace server::service
