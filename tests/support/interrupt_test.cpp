// SIGINT, SIGTERM and SIGHUP noted by a scope, and the dispositions around it.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "support/interrupt.hpp"
#include "support/stack_thread.hpp"

namespace {

struct sigaction disposition(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current;
}

TEST(InterruptScope, NotesTheSignalAndPutsTheDispositionsBack) {
    const auto int_before = disposition(SIGINT).sa_handler;
    const auto old_term = std::signal(SIGTERM, SIG_IGN);
    {
        support::InterruptScope scope;
        EXPECT_TRUE(support::InterruptScope::check());
        // Ignored before the scope, ignored in it.
        EXPECT_EQ(disposition(SIGTERM).sa_handler, SIG_IGN);
        ::raise(SIGTERM);
        EXPECT_FALSE(support::InterruptScope::flag());
        ::raise(SIGINT);
        EXPECT_TRUE(support::InterruptScope::flag());
        const auto checked = support::InterruptScope::check();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), "interrupted by SIGINT");
    }
    EXPECT_TRUE(support::InterruptScope::check());
    EXPECT_EQ(disposition(SIGINT).sa_handler, int_before);
    std::signal(SIGTERM, SIG_DFL);
    {
        support::InterruptScope scope;
        ::raise(SIGTERM);
        EXPECT_EQ(support::InterruptScope::check().error().message(), "interrupted by SIGTERM");
    }
    EXPECT_EQ(disposition(SIGTERM).sa_handler, SIG_DFL);
    std::signal(SIGTERM, old_term);
    // A closed terminal ends the work as the other two do.
    const auto hup_before = disposition(SIGHUP).sa_handler;
    {
        support::InterruptScope scope;
        ::raise(SIGHUP);
        EXPECT_EQ(support::InterruptScope::check().error().message(), "interrupted by SIGHUP");
        EXPECT_EQ(support::InterruptScope::caught(), SIGHUP);
    }
    EXPECT_EQ(disposition(SIGHUP).sa_handler, hup_before);
}

// A stop flag counts on the thread whose scope set it, and on the deep-stack thread its work runs on, until
// the scope ends; an inner scope's flag replaces the outer one's for its lifetime.
TEST(StopScope, StopsTheWorkOfItsThread) {
    std::atomic<bool> outer{false}, inner{true};
    EXPECT_FALSE(support::stop_requested());
    {
        const support::StopScope scope(&outer);
        EXPECT_FALSE(support::stop_requested());
        outer = true;
        EXPECT_TRUE(support::stop_requested());
        bool elsewhere = true;
        std::thread([&] { elsewhere = support::stop_requested(); }).join();
        EXPECT_FALSE(elsewhere);
        bool deep = false;
        ASSERT_TRUE(
            support::run_with_stack(support::deep_stack_bytes, [&] { deep = support::stop_requested(); }));
        EXPECT_TRUE(deep);
        outer = false;
        {
            const support::StopScope nested(&inner);
            EXPECT_TRUE(support::stop_requested());
            ASSERT_TRUE(support::run_with_stack(support::deep_stack_bytes,
                                                [&] { deep = support::stop_requested(); }));
            EXPECT_TRUE(deep);
        }
        EXPECT_FALSE(support::stop_requested());
        {
            const support::StopScope none(nullptr);
            EXPECT_FALSE(support::stop_requested());
        }
        EXPECT_EQ(support::StopScope::current(), &outer);
    }
    EXPECT_EQ(support::StopScope::current(), nullptr);
    // The work that ran with a flag leaves none behind on the deep-stack thread.
    bool left = true;
    ASSERT_TRUE(
        support::run_with_stack(support::deep_stack_bytes, [&] { left = support::stop_requested(); }));
    EXPECT_FALSE(left);
}

} // namespace
