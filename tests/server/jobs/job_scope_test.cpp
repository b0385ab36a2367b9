#include "server/jobs/job_scope.hpp"

#include <gtest/gtest.h>

namespace {

using server::jobs::JobScope;
using namespace std::chrono_literals;

// A scope nested in another (one export of a service) stops alone or with its parent, and its jobs keep
// the parent from being idle; a stopping parent gives only stopped scopes.
TEST(JobScope, NestedScopesStopAloneOrWithTheirParent) {
    auto service = std::make_shared<JobScope>();
    auto first = service->nested();
    auto second = service->nested();
    auto job = first->begin_job();
    ASSERT_TRUE(job);
    EXPECT_FALSE(service->wait_idle(10ms));

    // One stops alone: its children are stopped, the others go on.
    int stopped = 0;
    ASSERT_TRUE(second->add_child([&] { ++stopped; }));
    second->stop();
    EXPECT_EQ(stopped, 1);
    EXPECT_TRUE(second->stopping());
    EXPECT_FALSE(second->begin_job());
    EXPECT_FALSE(service->stopping());
    EXPECT_FALSE(first->stopping());

    // The parent stops them all, and refuses what would start in them.
    ASSERT_TRUE(first->add_child([&] { ++stopped; }));
    service->stop();
    EXPECT_EQ(stopped, 2);
    EXPECT_TRUE(first->stopping());
    EXPECT_FALSE(first->begin_job());
    EXPECT_TRUE(service->nested()->stopping());
    job.reset();
    EXPECT_TRUE(service->wait_idle(10ms));
}

} // namespace
