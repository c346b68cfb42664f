// SPDX-License-Identifier: BSD-2-Clause
// Counting the CPUs a run may use: the affinity mask, then the smallest
// cgroup quota of the process's cgroup and every cgroup above it.
#include "cpus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "small_file.h"
#include "test_hooks.h"

int cpu_max_limit(const char *text, int limit)
{
    char quota[32];
    long long period = 0;
    if (sscanf(text, "%31s %lld", quota, &period) == 2 && strcmp(quota, "max") != 0 && period > 0) {
        // Rounded up, so that part of a CPU counts as a whole one: "150000 100000" gives (150000 +
        // 99999) / 100000 = 2.
        const long long cpus = (atoll(quota) + period - 1) / period;
        // A quota of 0, or one in which atoll finds no number, comes out as 0 and leaves the limit
        // as it was rather than lowering it to 0.
        if (cpus > 0 && cpus < limit)
            limit = static_cast<int>(cpus);
    }
    return limit;
}

int cfs_quota_limit(const char *quota_text, const char *period_text, int limit)
{
    long long quota = -1;
    long long period = 0;
    if (sscanf(quota_text, "%lld", &quota) == 1 && sscanf(period_text, "%lld", &period) == 1 &&
        quota > 0 && period > 0) {
        const long long cpus = (quota + period - 1) / period;
        // Both numbers are above 0 here, so the rounding gives at least 1.
        if (cpus < limit)
            limit = static_cast<int>(cpus);
    }
    return limit;
}

static int cgroup_v2_limit(const char *path, int limit)
{
    char file[4096];
    char text[64];
    // A path cut short could name another cgroup's file, so it is not read; the limit then stands,
    // as it does when the file cannot be read.
    if (snprintf(file, sizeof file, "/sys/fs/cgroup%s/cpu.max", path) >=
            static_cast<int>(sizeof file) ||
        !read_small_file(file, text, sizeof text))
        return limit;
    return cpu_max_limit(text, limit);
}

// cgroup v1 keeps the quota and the period in files of their own.
static int cgroup_v1_limit(int limit)
{
    static const char *const dirs[] = {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"};
    for (const char *dir : dirs) {
        char file[128];
        char quota[64];
        char period[64];
        snprintf(file, sizeof file, "%s/cpu.cfs_quota_us", dir);
        if (!read_small_file(file, quota, sizeof quota))
            continue;
        snprintf(file, sizeof file, "%s/cpu.cfs_period_us", dir);
        if (!read_small_file(file, period, sizeof period))
            continue;
        return cfs_quota_limit(quota, period, limit);
    }
    return limit;
}

// The quota of the process's cgroup and of every cgroup above it, of which
// the smallest counts.
static int cgroup_cpu_limit(int limit)
{
    limit = cgroup_v1_limit(limit);
    FILE *f = fopen("/proc/self/cgroup", "re");
    if (f == nullptr)
        return limit;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        // The v2 line begins with hierarchy 0 and an empty controller list; the lines of v1 are
        // passed over.
        if (strncmp(line, "0::", 3) != 0)
            continue;
        char *path = line + 3;
        path[strcspn(path, "\n")] = '\0';
        // For /a/b this reads /a/b, then /a, cutting the path in place at its last slash, and
        // stops at the leading one; the root is read after the loop. Each call is given the limit
        // so far, so it can only go down.
        for (;;) {
            limit = cgroup_v2_limit(strcmp(path, "/") == 0 ? "" : path, limit);
            char *slash = strrchr(path, '/');
            if (slash == nullptr || slash == path)
                break;
            *slash = '\0';
        }
        limit = cgroup_v2_limit("", limit);
    }
    fclose(f);
    return limit;
}

int available_cpus()
{
    int cpus = 0;
#if defined(__linux__)
    cpu_set_t set;
    // This fails where the kernel's mask is larger than cpu_set_t; cpus then stays 0 and the
    // processors online are counted instead.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
#endif
    if (cpus <= 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<int>(online) : 1;
    }
    return cgroup_cpu_limit(cpus);
}

int idle_cpus_of(const char *loadavg, int online, int cpus)
{
    double load[3];
    long runnable = 0;
    long tasks = 0;
    if (sscanf(loadavg, "%lf %lf %lf %ld/%ld", &load[0], &load[1], &load[2], &runnable, &tasks) !=
            5 ||
        runnable < 1 || online < 1)
        return cpus;
    // The caller is one of the runnable tasks and is not counted against itself: with 8 online and
    // 3 runnable, 8 - 2 = 6 are idle, which a `cpus` of 4 caps at 4.
    const long idle = online - (runnable - 1);
    if (idle < 1)
        return 1;
    return idle < cpus ? static_cast<int>(idle) : cpus;
}

// The runnable count is the kernel's at the moment of reading, the
// caller's own thread among them.
int idle_cpus(int cpus)
{
    char text[128];
    const char *file = test_hook_load_file("/proc/loadavg");
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (!read_small_file(file, text, sizeof text))
        return cpus;
    // When the number online is unknown, 1 is passed, so a text that parses leaves no more than 1
    // CPU.
    return idle_cpus_of(text, online > 0 ? static_cast<int>(online) : 1, cpus);
}
