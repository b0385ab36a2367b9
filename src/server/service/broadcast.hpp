#pragma once
// A broadcast of values to every subscriber, which the service uses for project-file and file changes.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace server::service {

// A broadcast with a bounded history per subscriber: a subscriber that falls more than `capacity` values
// behind loses the oldest ones. Sending never waits; the subscriber's `notify` is called (on the
// sender's thread, outside the lock) after each value it receives.
template <class T> class Broadcast {
public:
    class Receiver {
    public:
        std::optional<T> try_receive() {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                return std::nullopt;
            T value = std::move(queue_.front());
            queue_.pop_front();
            return value;
        }

    private:
        friend class Broadcast;
        std::mutex mutex_;
        std::deque<T> queue_;
        std::function<void()> notify_;
    };

    explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

    std::shared_ptr<Receiver> subscribe(std::function<void()> notify) {
        auto receiver = std::make_shared<Receiver>();
        receiver->notify_ = std::move(notify);
        std::lock_guard lock(mutex_);
        receivers_.push_back(receiver);
        return receiver;
    }

    // The number of subscribers reached (0: nobody is subscribed, the value is dropped).
    std::size_t send(const T& value) {
        std::vector<std::shared_ptr<Receiver>> live;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(receivers_, [](const auto& weak) { return weak.expired(); });
            for (const auto& weak : receivers_) {
                if (auto receiver = weak.lock())
                    live.push_back(std::move(receiver));
            }
        }
        for (const auto& receiver : live) {
            {
                std::lock_guard lock(receiver->mutex_);
                if (receiver->queue_.size() == capacity_)
                    receiver->queue_.pop_front();
                receiver->queue_.push_back(value);
            }
            if (receiver->notify_)
                receiver->notify_();
        }
        return live.size();
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Receiver>> receivers_;
};

} // namespace server::service
