// SIGINT, SIGTERM and SIGHUP noted by a scope, and the dispositions around it.

#include <gtest/gtest.h>

#include <csignal>

#include "support/interrupt.hpp"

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

} // namespace
