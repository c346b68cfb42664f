// SPDX-License-Identifier: BSD-2-Clause
// The limits a run can use: the texts that the kernel writes for cgroups,
// and the walk up a cgroup hierarchy.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "run_limits.h"
#include "support.h"

namespace {

// A value counts only when the whole text is one decimal number, with or without the newline.
// Empty text, a sign, a trailing unit or a number too large for 64 bits all give no_limit, while
// "0" stays a real limit of zero.
TEST(Limits, MemoryValuesAsTheKernelWritesThem)
{
    const struct {
        const char *text;
        uint64_t value;
    } rows[] = {{"max\n", no_limit},
                {"1048576\n", 1048576},
                {"0\n", 0},
                {"9223372036854771712\n", 9223372036854771712u},
                {"12", 12},
                {"", no_limit},
                {"-1\n", no_limit},
                {"12 kB\n", no_limit},
                {"99999999999999999999999\n", no_limit}};
    for (const auto &row : rows)
        EXPECT_EQ(parse_memory_value(row.text), row.value) << row.text;
}

// A null controller selects the "0::" line, and a named one must equal a whole item of a line's
// comma-separated list: "memory" is found in "cpuacct,memory,cpu" but not in "memorys".
TEST(Limits, CgroupPathsOfEitherHierarchy)
{
    const char *hybrid =
        "9:name=systemd:/\n4:memory:/jobs/build\n1:cpu,cpuacct:/\n0::/user/shell\n";
    const char *joined = "3:cpuacct,memory,cpu:/box\n";
    const char *unified = "0::/\n";
    const struct {
        const char *text;
        const char *controller;
        const char *path; // null: none
    } rows[] = {{hybrid, nullptr, "/user/shell"},
                {hybrid, "memory", "/jobs/build"},
                {hybrid, "cpu", "/"},
                {joined, "memory", "/box"},
                {joined, nullptr, nullptr},
                {unified, nullptr, "/"},
                {unified, "memory", nullptr},
                {"", nullptr, nullptr},
                {"4:memorys:/x\n", "memory", nullptr}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.text) + " " + (row.controller ? row.controller : "v2"));
        char path[64];
        const bool found = cgroup_path(row.text, row.controller, path, sizeof path);
        EXPECT_EQ(found, row.path != nullptr);
        // The buffer starts uninitialised, so it is compared only after a successful lookup.
        if (found && row.path != nullptr) {
            EXPECT_STREQ(path, row.path);
        }
    }
}

// The smallest room left counts, whichever cgroup on the way up sets it.
TEST(Limits, CgroupMemoryLeftBySmallestOnTheWayUp)
{
    const std::string mount = scratch_path("limits-cgroup");
    const std::string inner = mount + "/outer/inner";
    // Parents come first, because mkdir creates one level at a time.
    for (const std::string &dir : {mount, mount + "/outer", inner})
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    const auto set = [](const std::string &dir, const char *limit, const char *usage) {
        write_file(dir + "/memory.max", limit);
        write_file(dir + "/memory.current", usage);
    };
    // Each call reads the files again, so every step below builds on what the earlier ones wrote.
    const auto left = [&] {
        return hierarchy_memory_left(mount.c_str(), "/outer/inner",
                                     {"memory.max", "memory.current", "file"});
    };
    // No directory has its files yet, which counts as unlimited.
    EXPECT_EQ(left(), no_limit);
    set(inner, "max\n", "4096\n");
    set(mount + "/outer", "9223372036854771712\n", "30000\n");
    // The huge number in outer counts as no limit too, not as that number less 30000.
    EXPECT_EQ(left(), no_limit);
    set(mount + "/outer", "100000\n", "30000\n");
    // 100000 - 30000, from outer, as inner is still "max".
    EXPECT_EQ(left(), 70000u);
    set(inner, "50000\n", "20000\n");
    // 50000 - 20000 in inner is less than outer's 70000.
    EXPECT_EQ(left(), 30000u);
    // The page cache is reclaimed when the memory runs short.
    write_file(inner + "/memory.stat", "anon 8192\nfile 15000\nfile_mapped 100\n");
    // 30000 + 15000 of "file"; "file_mapped" is not added.
    EXPECT_EQ(left(), 45000u);
    set(mount, "1000\n", "2000\n");
    // Usage above the limit gives 0 and does not wrap around.
    EXPECT_EQ(left(), 0u);
}

// A key must match a line's whole name, so "fil" does not find "file"; a key that is absent gives
// 0.
TEST(Limits, MemoryStatValues)
{
    const char *stat = "cache 164143104\nrss 2158592\ntotal_cache 9000\nfile 12\n";
    EXPECT_EQ(memory_stat_value(stat, "total_cache"), 9000u);
    EXPECT_EQ(memory_stat_value(stat, "cache"), 164143104u);
    EXPECT_EQ(memory_stat_value(stat, "file"), 12u);
    EXPECT_EQ(memory_stat_value(stat, "fil"), 0u);
    EXPECT_EQ(memory_stat_value("", "file"), 0u);
}

} // namespace
