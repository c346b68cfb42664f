// SPDX-License-Identifier: BSD-2-Clause
// The pool of scanning threads. Jobs are queued in output order and taken
// in that order, so the job whose output goes out next is always running or
// done, and a thread that waits for its turn waits only on threads that are
// working: the pool cannot stall.
#include "pool.h"

#include <cstdlib>

#include "output.h"
#include "scan.h"
#include "sink.h"
#include "test_hooks.h"

// One thread's own: its window and its output, which points into the slot
// of the job it runs.
struct pool_worker {
    scan_pool *pool;
    pthread_t thread;
    scan_task task;
    output_buffer out;
};

static void *work(void *argument)
{
    pool_worker &worker = *static_cast<pool_worker *>(argument);
    scan_pool &pool = *worker.pool;
    for (bool ended_one = false;; ended_one = true) {
        pacing_admit(pool.gate, ended_one);
        pthread_mutex_lock(&pool.lock);
        while (pool.taken == pool.queued && !pool.stopping)
            pthread_cond_wait(&pool.work_ready, &pool.lock);
        if (pool.taken == pool.queued) {
            pthread_mutex_unlock(&pool.lock);
            return nullptr;
        }
        const scan_job job = pool.queue[pool.taken++ % pool.sink->slot_count];
        pthread_mutex_unlock(&pool.lock);
        run_job(worker.task, worker.out, *pool.sink, job);
    }
}

bool pool_init(scan_pool &pool, ordered_sink &sink, size_t block_size)
{
    pool.sink = &sink;
    pool.block_size = block_size;
    pool.queue = test_hook_refuses(REQUEST_ALLOCATION)
                     ? nullptr
                     : static_cast<scan_job *>(calloc(sink.slot_count, sizeof(scan_job)));
    if (pool.queue == nullptr)
        return false;
    pthread_mutex_init(&pool.lock, nullptr);
    pthread_cond_init(&pool.work_ready, nullptr);
    pool.queued = 0;
    pool.taken = 0;
    pool.stopping = false;
    pool.workers = nullptr;
    pool.worker_count = 0;
    pacing_init(pool.gate);
    return true;
}

size_t pool_start(scan_pool &pool, size_t threads)
{
    pool.workers = test_hook_refuses(REQUEST_ALLOCATION)
                       ? nullptr
                       : static_cast<pool_worker *>(calloc(threads, sizeof(pool_worker)));
    if (pool.workers == nullptr)
        return 0;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, pool_thread_stack);
    while (pool.worker_count < threads) {
        pool_worker &worker = pool.workers[pool.worker_count];
        worker.pool = &pool;
        // The main thread's output has home 0.
        output_set_home(worker.out,
                        1 + static_cast<unsigned>(pool.worker_count) % (sink_homes - 1));
        if (!init_scan_task(worker.task, pool.block_size, &worker.out))
            break;
        if (test_hook_refuses(REQUEST_THREAD) ||
            pthread_create(&worker.thread, &attributes, work, &worker) != 0) {
            free_scan_task(worker.task);
            break;
        }
        pool.worker_count++;
    }
    pthread_attr_destroy(&attributes);
    return pool.worker_count;
}

void pool_submit(scan_pool &pool, const scan_job &job)
{
    pthread_mutex_lock(&pool.lock);
    pool.queue[pool.queued++ % pool.sink->slot_count] = job;
    pthread_cond_signal(&pool.work_ready);
    pthread_mutex_unlock(&pool.lock);
}

void pool_stop(scan_pool &pool)
{
    sink_leave_gate(*pool.sink);
    pacing_stop(pool.gate);
    pthread_mutex_lock(&pool.lock);
    pool.stopping = true;
    pthread_cond_broadcast(&pool.work_ready);
    pthread_mutex_unlock(&pool.lock);
    for (size_t i = 0; i < pool.worker_count; i++) {
        pthread_join(pool.workers[i].thread, nullptr);
        free_scan_task(pool.workers[i].task);
    }
    free(pool.workers);
    free(pool.queue);
    pthread_mutex_destroy(&pool.lock);
    pthread_cond_destroy(&pool.work_ready);
    pacing_destroy(pool.gate);
}
