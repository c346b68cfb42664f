// SPDX-License-Identifier: BSD-2-Clause
// The pool: threads that take scan jobs in output order and run them, each
// into its own slot of the ordered sink.
#ifndef GLEAN_POOL_H
#define GLEAN_POOL_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "job.h"
#include "pacing.h"
#include "tuning.h"

struct ordered_sink;
struct pool_worker;

struct scan_pool {
    ordered_sink *sink;
    size_t block_size;
    pthread_mutex_t lock;
    pthread_cond_t work_ready;
    // A ring of as many jobs as the sink has slots. It never holds more: a
    // job is queued only once its slot is open, and holds it until the job
    // is done, and sink_open_slot waits while every slot is in use.
    scan_job *queue;
    // The jobs are taken without the lock: a thread takes the next by
    // moving `taken` past it while it is below `queued`. The lock is for
    // the threads that find no job and sleep, and for waking them.
    uint64_t queued; // atomic: jobs handed out
    uint64_t taken;  // atomic: jobs taken by threads
    size_t idle;     // atomic: threads that found no job, asleep or about to be
    size_t asleep;   // under the lock: threads in the wait
    size_t woken;    // atomic, changed under the lock: woken and not yet awake
    bool stopping;
    pool_worker *workers;
    size_t worker_count;
    pacing gate; // through which the threads take their jobs
};

bool pool_init(scan_pool &pool, ordered_sink &sink, size_t block_size);
// Starts up to `threads` threads and returns how many started: any that
// cannot be had are done without.
size_t pool_start(scan_pool &pool, size_t threads);
void pool_submit(scan_pool &pool, const scan_job &job);
// Ends the threads once every job is taken and done, and frees the pool.
void pool_stop(scan_pool &pool);

#endif
