// SPDX-License-Identifier: BSD-2-Clause
// What a run may take: its threads, the sink's slots and blocks, the
// descriptors it holds ahead of their turn, and the read sizes, decided
// once before the first operand from the environment, the input, the CPUs
// and the limits the process runs under.
#ifndef GLEAN_SIZING_H
#define GLEAN_SIZING_H

#include <cstddef>
#include <cstdint>

#include "tuning.h"

// glean's own environment, read once: GLEAN_THREADS and GLEAN_PROGRESS.
struct run_environment {
    int threads;   // GLEAN_THREADS, or 0 for the default
    bool progress; // the progress line may be drawn: GLEAN_PROGRESS is not 0
};

// A GLEAN_THREADS that is not a number of threads ends the run.
run_environment read_environment();

// How a run is made; default_run_options gives the tunables' values, and
// the tests change them.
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
// up to those of the run's `cpus` that are idle but never fewer than
// least_pool_threads; else the idle ones up to default_thread_limit.
int pool_thread_count(int requested, int cpus);

// What a run on many threads takes. With fewer than least_pool_threads
// threads, the run is made on one thread, and takes none of it.
struct run_size {
    size_t threads;
    size_t slots;
    size_t spare_blocks;  // of the sink, beyond one for each slot
    uint64_t descriptors; // that operands opened ahead of their turn may hold
    bool sized_by_load;   // the default: the threads are counted again as they start
    bool writer;          // the output is a regular file: a writer thread writes it
    int64_t input_size;   // standard input's, when the run reads it with threads
};

bool runs_on_threads(const run_size &size);

// The size of a run over the operands, or over standard input: threads
// where the input is long enough to pay for them and the output is not a
// terminal, fitted to the limits. A run on threads also has the allocator
// limited for them.
run_size size_operands_run(char *const *paths, int count, const run_options &options);
run_size size_input_run(const run_options &options);

// The threads to start now: those of the size, or, when the default's
// threads start after the main thread has run jobs, the CPUs idle by then,
// none if fewer than least_pool_threads are.
size_t threads_at_start(const run_size &size, bool after_jobs);

#endif
