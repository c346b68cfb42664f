// SPDX-License-Identifier: BSD-2-Clause
// The pool: threads that take scan jobs in output order and run them, each
// into its own slot of the ordered sink.
#ifndef GLEAN_POOL_H
#define GLEAN_POOL_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "output.h"
#include "scan.h"

struct ordered_sink;
struct sink_slot;

// A descriptor that the jobs of one operand read with pread(2), closed by
// the last of them to let go of it.
struct shared_input {
    int fd;
    int references;
};

shared_input *new_shared_input(int fd);
shared_input *hold_input(shared_input *input);
void release_input(shared_input *input);

enum job_kind {
    JOB_OPERAND, // open an operand and scan it whole or by its sections
    JOB_RANGES,  // scan ranges of an opened operand, one after another
    JOB_CHUNK,   // scan one part of a range
    JOB_MESSAGE, // report an operand that cannot be opened or read as ELF
};

struct byte_range {
    int64_t start;
    int64_t length;
};

// Short ranges, such as the sections of an object, go to the pool many at
// a time.
constexpr int max_job_ranges = 32;

struct scan_job {
    job_kind kind;
    const char *path;
    bool wait_for_turn; // JOB_OPERAND: not a regular file with content
    shared_input *input;
    int range_count;
    byte_range ranges[max_job_ranges]; // JOB_RANGES; JOB_CHUNK has one
    range_part part;
    int error; // JOB_MESSAGE: why the operand could not be opened, or 0
    sink_slot *slot;
};

// One thread's own: its window and its output, which points into the slot
// of the job it runs.
struct pool_worker {
    struct scan_pool *pool;
    pthread_t thread;
    scan_task task;
    output_buffer out;
};

struct scan_pool {
    ordered_sink *sink;
    size_t block_size;
    int64_t fails_at;
    pthread_mutex_t lock;
    pthread_cond_t work_ready;
    scan_job *queue; // as many as the sink has slots, which bounds the jobs
    uint64_t queued;
    uint64_t taken;
    bool stopping;
    pool_worker *workers;
    size_t worker_count;
};

// The CPUs this process may run on: its affinity mask, and a cgroup CPU
// quota where one is set.
int available_cpus();

bool pool_init(scan_pool &pool, ordered_sink &sink, size_t block_size, int64_t fails_at);
// Starts up to `threads` threads and returns how many started: any that
// cannot be had are done without.
size_t pool_start(scan_pool &pool, size_t threads);
void pool_submit(scan_pool &pool, const scan_job &job);
// Ends the threads once every job is taken and done, and frees the pool.
void pool_stop(scan_pool &pool);

// Runs a job on the calling thread with its task and output.
void run_job(scan_task &task, output_buffer &out, ordered_sink &sink, const scan_job &job,
             int64_t fails_at);

#endif
