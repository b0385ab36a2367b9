#include "server/jobs/job_scope.hpp"

#include <vector>

namespace server::jobs {

JobScope::Job::~Job() {
    if (!scope_)
        return;
    std::lock_guard lock(scope_->mutex_);
    if (--scope_->jobs_ == 0)
        scope_->idle_.notify_all();
}

std::optional<JobScope::Job> JobScope::begin_job() {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return std::nullopt;
    ++jobs_;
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
    return idle_.wait_for(lock, limit, [&] { return jobs_ == 0; });
}

} // namespace server::jobs
