#pragma once
// The worker threads of the data-parallel jobs (a render command's frames, a PDF's pages, the editor
// service's frame ranges, the player's frame cache): a fixed set of threads started once, on which an owner
// runs the indices of a batch (the calling thread joining in) or posts tasks of its own and waits for them.
// A thread that cannot be started leaves fewer threads; the work still completes on those there are (for a
// batch, on the caller alone). Cancellation stops a batch from handing out further indices; what each
// index or task does with stop marks, deadlines, memory scopes and deep stacks stays with it. Every thread
// is joined by the destructor, which first runs whatever is still queued.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/error.hpp"

namespace support {

class TaskGroup;

class Executor {
public:
    // Starts `threads` threads (the callers of for_each_index come on top). When one cannot be started,
    // the ones started so far are all there is, and start_error tells why.
    explicit Executor(std::size_t threads);
    // Runs the tasks still queued, then ends and joins every thread. Every TaskGroup on this executor must
    // be gone first.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // The threads that started.
    std::size_t threads() const { return threads_.size(); }
    // Why fewer threads started than asked for; none when all did.
    const std::optional<Error>& start_error() const { return start_error_; }

    // Runs job(0) ... job(count - 1), each once, in any order, on the threads and the calling thread, and
    // returns when every index taken has finished. Once `cancel` reads true, or an index throws, no
    // further index is taken; the first exception is thrown again here once the others have finished.
    // Several callers may run batches at once; a job must not start a batch on the same executor.
    void for_each_index(std::size_t count, const std::function<void(std::size_t)>& job,
                        const std::atomic<bool>* cancel = nullptr);

private:
    friend class TaskGroup;
    struct Task {
        std::function<void()> work;
        TaskGroup* group;
    };

    void serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool ending_ = false;
    std::optional<Error> start_error_;
    std::vector<std::thread> threads_;
};

// Tasks an owner posts to an executor and waits for. Tasks run in the order posted, each on the first
// thread free: as many run at once as the executor has threads. On an executor without threads they wait
// for wait(), which runs them on the calling thread.
class TaskGroup {
public:
    explicit TaskGroup(Executor& executor) : executor_(executor) {}
    // Withdraws the tasks not started and waits for the others (an exception they threw is dropped).
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void post(std::function<void()> task);
    // Drops the tasks that have not started yet.
    void withdraw();
    // Waits until every task posted has finished or been withdrawn, then throws again the first exception
    // one of them threw.
    void wait();

private:
    friend class Executor;
    Executor& executor_;
    // Guarded by the executor's mutex.
    std::size_t unfinished_ = 0;
    std::exception_ptr failure_;
    std::condition_variable done_;
};

} // namespace support
