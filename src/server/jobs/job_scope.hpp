#pragma once
// The jobs of one running service (live builds and exports) and the child processes they start, so that
// the service can end them together: stopping the scope refuses new jobs, stops every child (which ends
// the job waiting for it) and lets the owner wait until every job has unwound, removing its temporary
// files on the way.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace server::jobs {

class Runtime;

class JobScope : public std::enable_shared_from_this<JobScope> {
public:
    // `spawn_pool`: where the scope's children are made (AsyncChild::launch), off the event loop; null
    // makes them on the calling thread.
    explicit JobScope(boost::asio::thread_pool* spawn_pool = nullptr) : spawn_pool_(spawn_pool) {}
    ~JobScope();
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;

    boost::asio::thread_pool* spawn_pool() const { return spawn_pool_; }

    // A scope for one job inside this one, to stop it alone: stopping this scope stops it, and its jobs
    // count as this scope's too. A stopping scope gives one that is stopped already.
    std::shared_ptr<JobScope> nested();

    // One running job; the scope counts it until it is destroyed.
    class Job {
    public:
        Job(Job&& other) noexcept : scope_(std::exchange(other.scope_, nullptr)) {}
        Job& operator=(Job&&) = delete;
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;
        ~Job();

    private:
        friend class JobScope;
        explicit Job(JobScope* scope) : scope_(scope) {}
        JobScope* scope_; // counted in it and in the scopes it is nested in
    };

    // A new job, or nothing once the scope is stopping.
    std::optional<Job> begin_job();

    // True once stop() was called; long work (rendering) checks it to end early.
    bool stopping() const;

    // Registers the way to stop a started child (it may be called from any thread, once or more). Gives
    // the key for remove_child, or nothing when the scope is stopping: the caller stops the child itself.
    std::optional<std::uint64_t> add_child(std::function<void()> stop);
    void remove_child(std::uint64_t key);

    // Refuses new jobs and children and stops every registered child. Later calls do nothing.
    void stop();

    // Waits until no job is running; false when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    boost::asio::thread_pool* spawn_pool_;
    std::shared_ptr<JobScope> parent_; // the scope this one is nested in
    std::optional<std::uint64_t> key_in_parent_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool stopping_ = false;
    std::size_t jobs_ = 0;
    std::uint64_t next_key_ = 0;
    std::map<std::uint64_t, std::function<void()>> children_;
};

// Where a service task's work goes: its waits stay on the runtime's event loop, file work goes to the
// blocking pool and rendering to the render pool; its jobs and children belong to `scope` when set.
struct TaskContext {
    Runtime* runtime = nullptr;
    std::shared_ptr<JobScope> scope{};

    // A job of the scope, counted until it goes; nothing without a scope or once it is stopping.
    std::optional<JobScope::Job> begin_job() const { return scope ? scope->begin_job() : std::nullopt; }
};

} // namespace server::jobs
