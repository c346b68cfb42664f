// SPDX-License-Identifier: BSD-2-Clause
// The CPUs this process may run on: its affinity mask, and a cgroup CPU
// quota where one is set.
#ifndef GLEAN_CPUS_H
#define GLEAN_CPUS_H

int available_cpus();

// Of `cpus`, those that no other task wants now: the processors online
// less the tasks that /proc/loadavg counts as runnable, the caller aside,
// and at least 1. `cpus` when the count cannot be read.
int idle_cpus(int cpus);
// The same from a /proc/loadavg text ("1.00 0.50 0.25 RUNNABLE/TASKS
// LAST_PID") and the processors online.
int idle_cpus_of(const char *loadavg, int online, int cpus);

// The quota of a cgroup v2 `cpu.max` text ("QUOTA PERIOD", or "max" for
// none) as whole CPUs, rounded up, when it is below `limit`; else `limit`.
int cpu_max_limit(const char *text, int limit);
// The same for cgroup v1, whose quota and period (cpu.cfs_quota_us and
// cpu.cfs_period_us) are texts of their own; a quota of -1 is none.
int cfs_quota_limit(const char *quota, const char *period, int limit);

#endif
