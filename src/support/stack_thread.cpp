#include "support/stack_thread.hpp"

#include <exception>
#include <string>

#include <pthread.h>

#include "support/log.hpp"

namespace support {

namespace {

struct Job {
    const std::function<void()>* work;
    std::string spans;
    std::exception_ptr failure;
};

void* run_job(void* data) {
    auto& job = *static_cast<Job*>(data);
    try {
        log::detail::span_prefix() = std::move(job.spans);
        (*job.work)();
    } catch (...) {
        job.failure = std::current_exception();
    }
    return nullptr;
}

} // namespace

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    Job job{&work, log::detail::span_prefix(), nullptr};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_t thread;
    const bool made = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                      pthread_create(&thread, &attributes, run_job, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!made)
        return false;
    pthread_join(thread, nullptr);
    if (job.failure)
        std::rethrow_exception(job.failure);
    return true;
}

} // namespace support
