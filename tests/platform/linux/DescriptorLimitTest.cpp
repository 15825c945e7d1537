/*
 * Lowers the soft limit on open files, checks that raiseDescriptorLimit brings it up to the hard
 * limit and returns that value, then restores the original.
 */
#include "platform/linux/DescriptorLimit.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace velto {
namespace {

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    // The soft limit may not exceed the hard one, so a hard limit below 256 is used instead.
    lowered.rlim_cur = std::min<rlim_t>(original.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const auto raised = raiseDescriptorLimit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    EXPECT_EQ(now.rlim_max, original.rlim_max);
    EXPECT_EQ(raised, std::optional<uint64_t>(now.rlim_cur));
    ::setrlimit(RLIMIT_NOFILE, &original);
}

} // namespace
} // namespace velto
