// SPDX-License-Identifier: BSD-2-Clause
// The cgroup CPU quotas, as the kernel writes them in cpu.max (v2) and in
// cpu.cfs_quota_us and cpu.cfs_period_us (v1); the idle CPUs that size the
// default pool, from a load file the test writes.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "cpus.h"
#include "run.h"
#include "support.h"
#include "test_hooks.h"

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

TEST(Cpus, IdleFromTheRunnableCount)
{
    const struct {
        const char *text;
        int online;
        int cpus;
        int expected;
    } cases[] = {
        {"0.10 0.20 0.30 1/300 4242\n", 15, 8, 8},
        {"0.10 0.20 0.30 1/300 4242\n", 4, 8, 4},
        {"14.9 14.0 12.0 16/900 4242\n", 15, 8, 1},
        {"30.0 30.0 30.0 40/900 1\n", 15, 8, 1},
        {"9.00 9.00 9.00 10/900 4242\n", 15, 8, 6},
        {"3.00 2.00 1.00 4/900 1\n", 15, 2, 2},
        {"1.00 1.00 1.00 0/900 1\n", 15, 8, 8},
        {"", 15, 8, 8},
        {"garbage", 15, 8, 8},
        {"1.00 1.00 1.00 7", 15, 8, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(idle_cpus_of(c.text, c.online, c.cpus), c.expected) << "'" << c.text << "'";
}

// The pool's size under a load the test sets: GLEAN_THREADS is met up to
// the CPUs the run may use that the load leaves idle, never below the
// fewest a pool has, and the default takes the idle processors alone.
TEST(Cpus, PoolSizeOnABusyMachine)
{
    const long online_count = sysconf(_SC_NPROCESSORS_ONLN);
    const int online = online_count > 0 ? static_cast<int>(online_count) : 1;
    const int idle_limit = online < default_thread_limit ? online : default_thread_limit;
    const std::string file = scratch_path("loadavg");
    const struct {
        std::string text;
        int requested;
        int cpus;
        int expected;
    } cases[] = {
        {"0.00 0.00 0.00 1/100 1\n", 0, 15, idle_limit},
        {"0.00 0.00 0.00 1/100 1\n", 0, 3, online < 3 ? online : 3},
        {"9.00 9.00 9.00 " + std::to_string(online + 1) + "/100 1\n", 0, 15, 1},
        {"9.00 9.00 9.00 " + std::to_string(online + 1) + "/100 1\n", 5, 15, 2},
        {"9.00 9.00 9.00 " + std::to_string(online + 1) + "/100 1\n", 1, 15, 1},
        // Three CPUs idle, where the machine has more than three.
        {"3.00 3.00 3.00 " + std::to_string(online > 3 ? online - 2 : 1) + "/100 1\n", 8, 15,
         online > 3   ? 3
         : online < 2 ? 2
                      : online},
        {"0.00 0.00 0.00 1/100 1\n", 12, 2, 2},
        {"0.00 0.00 0.00 1/100 1\n", 12, 1, 2},
        {"0.00 0.00 0.00 1/100 1\n", 1, 8, 1},
        {"0.00 0.00 0.00 1/100 1\n", 3, 8, online < 3 ? 2 : 3},
    };
    for (const auto &c : cases) {
        write_file(file, c.text);
        test_hooks.load_file = file.c_str();
        EXPECT_EQ(pool_thread_count(c.requested, c.cpus), c.expected)
            << "'" << c.text << "', " << c.requested << " asked for, " << c.cpus << " CPUs";
    }
    // Without a count the run may use, the default is the CPUs it may use.
    test_hooks.load_file = "/nonexistent/loadavg";
    EXPECT_EQ(pool_thread_count(0, 3), 3);
    EXPECT_EQ(pool_thread_count(0, 40), default_thread_limit);
    test_hooks.load_file = nullptr;
}

TEST(Cpus, AtLeastOne)
{
    EXPECT_GE(available_cpus(), 1);
}

} // namespace
