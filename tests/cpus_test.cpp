// SPDX-License-Identifier: BSD-2-Clause
// The cgroup CPU quotas, as the kernel writes them in cpu.max (v2) and in
// cpu.cfs_quota_us and cpu.cfs_period_us (v1).
#include <gtest/gtest.h>

#include "cpus.h"

namespace {

TEST(Cpus, CgroupV2Quota)
{
    const struct {
        const char *text;
        int limit;
        int expected;
    } cases[] = {
        {"max 100000\n", 8, 8},
        {"200000 100000\n", 8, 2},
        {"150000 100000\n", 8, 2},
        {"50000 100000\n", 8, 1},
        {"100000 100000", 8, 1},
        {"1600000 100000\n", 8, 8},
        {"300000 100000\n", 2, 2},
        {"0 100000\n", 8, 8},
        {"100000 0\n", 8, 8},
        {"100000\n", 8, 8},
        {"", 8, 8},
        {"garbage", 8, 8},
        {"  250000   100000\n", 8, 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cpu_max_limit(c.text, c.limit), c.expected) << "'" << c.text << "'";
}

TEST(Cpus, CgroupV1Quota)
{
    const struct {
        const char *quota;
        const char *period;
        int limit;
        int expected;
    } cases[] = {
        {"-1\n", "100000\n", 8, 8},     {"200000\n", "100000\n", 8, 2},
        {"250000\n", "100000\n", 8, 3}, {"50000\n", "100000\n", 8, 1},
        {"900000\n", "100000\n", 4, 4}, {"200000\n", "0\n", 8, 8},
        {"0\n", "100000\n", 8, 8},      {"", "100000\n", 8, 8},
        {"200000\n", "", 8, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cfs_quota_limit(c.quota, c.period, c.limit), c.expected)
            << "'" << c.quota << "' '" << c.period << "'";
}

TEST(Cpus, AtLeastOne)
{
    EXPECT_GE(available_cpus(), 1);
}

} // namespace
