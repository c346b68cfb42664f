// SPDX-License-Identifier: BSD-2-Clause
// What a run may still take of descriptors and memory: the limits that the
// process runs under, less what it holds already. The extras that threads
// use are sized to fit in it; the one-thread path needs none of it.
#ifndef GLEAN_RUN_LIMITS_H
#define GLEAN_RUN_LIMITS_H

#include <cstddef>
#include <cstdint>

#include "tuning.h"

constexpr uint64_t no_limit = UINT64_MAX;

struct run_limits {
    uint64_t descriptors;   // that may be opened besides the margin, or no_limit
    uint64_t address_space; // bytes that RLIMIT_AS leaves, or no_limit
    uint64_t memory;        // bytes that RLIMIT_AS and the cgroups leave, or no_limit
};

run_limits read_run_limits();

// The descriptors that the jobs of a run may hold open ahead of their
// turn, taken and given back by any thread.
struct descriptor_budget {
    int64_t left;
};

descriptor_budget make_descriptor_budget(uint64_t descriptors);
// Takes one, or returns false when none is left.
bool take_descriptor(descriptor_budget &budget);
void give_descriptor(descriptor_budget &budget);

// The descriptors that RLIMIT_NOFILE leaves, less the margin.
uint64_t descriptors_left();
// The address space that RLIMIT_AS leaves.
uint64_t address_space_left();
// The memory that the process's cgroup and those above it leave, by the
// smallest of them: cgroup v2 memory.max less memory.current, and the v1
// memory controller's limit_in_bytes less usage_in_bytes. The page cache
// counted in the usage is not counted, since the kernel reclaims it.
uint64_t cgroup_memory_left();

// The parsing, on texts as the kernel writes them.
//
// A memory.max or memory.limit_in_bytes: bytes, or no_limit for "max" and
// for anything that is not a number.
uint64_t parse_memory_value(const char *text);
// The path of the process's cgroup in a /proc/self/cgroup text: the v2
// line "0::PATH" when `controller` is null, else the v1 line of that
// controller, "N:a,controller,b:PATH". False when there is none.
bool cgroup_path(const char *text, const char *controller, char *path, size_t size);
// The value of `key` in a memory.stat text ("KEY VALUE" lines), or 0.
uint64_t memory_stat_value(const char *text, const char *key);
// The names of a hierarchy's files: the limit, the usage, and the key of
// the page cache in memory.stat.
struct memory_files {
    const char *limit;
    const char *usage;
    const char *cache_key;
};
// The memory that the cgroup at `path` under the hierarchy mounted at
// `mount`, and every cgroup above it, leave, by the smallest.
uint64_t hierarchy_memory_left(const char *mount, const char *path, const memory_files &files);

#endif
