// SPDX-License-Identifier: BSD-2-Clause
// The run flow: the operands scanned one after another on one thread, or
// ahead of their turn on many, with the same output either way.
#ifndef GLEAN_RUN_H
#define GLEAN_RUN_H

#include <cstddef>
#include <cstdint>

#include "tuning.h"

struct run_options {
    int threads;               // 1: the one-thread path, with no thread started;
                               // 0: the idle CPUs available, up to default_thread_limit
    size_t part_bytes;         // the size of the parts a long range is cut into
    size_t block_size;         // bytes asked of each read on one thread
    size_t pool_block_size;    // and on many
    uint64_t threads_after;    // bytes of operands met before threads pay
    uint64_t bytes_per_thread; // by default, a thread for each this many bytes
    bool exits_after;          // the process exits when the run ends, and frees
                               // the sink's blocks faster than the run would
};

run_options default_run_options(int threads);
// The threads a pool starts: `requested` (GLEAN_THREADS) when it is not 0,
// else those of the run's `cpus` that are idle, up to default_thread_limit.
int pool_thread_count(int requested, int cpus);
// GLEAN_THREADS when it is set, else 0 for the default. A value that is not
// a number of threads ends the run.
int threads_from_environment();

// Scans each operand in order and returns the run's status: 1 when any
// operand failed.
int scan_operands(char *const *paths, int count, const run_options &options);
// Scans standard input once, from offset 0 to the end of input, under
// `name`, and returns the scan's status.
int scan_standard_input(const char *name, const run_options &options);

#endif
