/*
 * Counts running jobs and keeps stop callbacks in a tree of scopes. A job counts in its own scope
 * and each one around it, so waiting on an outer scope covers the inner ones, while stop() travels
 * down through the registered callbacks.
 */
#include "server/jobs/job_scope.hpp"

#include <vector>

namespace server::jobs {

JobScope::Job::~Job() {
    // A moved-from job holds null and gives back no count.
    for (JobScope* scope = scope_; scope; scope = scope->parent_.get()) {
        std::lock_guard lock(scope->mutex_);
        if (--scope->jobs_ == 0)
            scope->idle_.notify_all();
    }
}

JobScope::~JobScope() {
    if (parent_ && key_in_parent_)
        parent_->remove_child(*key_in_parent_);
}

std::shared_ptr<JobScope> JobScope::nested() {
    auto inner = std::make_shared<JobScope>(spawn_pool_);
    inner->parent_ = shared_from_this();
    // The capture is weak because the inner scope already owns its parent; a strong one would make
    // a cycle.
    inner->key_in_parent_ = add_child([weak = std::weak_ptr<JobScope>(inner)] {
        if (auto scope = weak.lock())
            scope->stop();
    });
    if (!inner->key_in_parent_)
        inner->stop();
    return inner;
}

std::optional<JobScope::Job> JobScope::begin_job() {
    // Counted here and in every scope around, outermost first, so that a scope being stopped refuses it.
    std::vector<JobScope*> chain;
    for (JobScope* scope = this; scope; scope = scope->parent_.get())
        chain.push_back(scope);
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // The locks are held until the counts are raised, so stop() cannot slip in between check
        // and count. One fixed order avoids deadlock.
        locks.emplace_back((*it)->mutex_);
        if ((*it)->stopping_)
            return std::nullopt;
    }
    for (JobScope* scope : chain)
        ++scope->jobs_;
    return Job(this);
}

bool JobScope::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::optional<std::uint64_t> JobScope::add_child(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return std::nullopt;
    const std::uint64_t key = next_key_++;
    children_.emplace(key, std::move(stop));
    return key;
}

void JobScope::remove_child(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    children_.erase(key);
}

void JobScope::stop() {
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        for (auto& [key, stop] : children_)
            stops.push_back(stop);
    }
    // Outside the lock: a stop may lead to remove_child on another thread.
    for (const auto& stop : stops)
        stop();
}

bool JobScope::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Waiting does not refuse new jobs; after stop() the count can only fall.
    return idle_.wait_for(lock, limit, [&] { return jobs_ == 0; });
}

} // namespace server::jobs
