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

// Takes the next job, when one is handed out and not yet taken. The job is
// read once it is the caller's: its place in the ring is not handed out
// again before its slot is written, which this thread's run of it precedes.
static bool take_job(scan_pool &pool, scan_job &job)
{
    uint64_t taken = __atomic_load_n(&pool.taken, __ATOMIC_RELAXED);
    do {
        if (taken == __atomic_load_n(&pool.queued, __ATOMIC_SEQ_CST))
            return false;
    } while (!__atomic_compare_exchange_n(&pool.taken, &taken, taken + 1, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    job = pool.queue[taken % pool.sink->slot_count];
    return true;
}

static bool jobs_left(const scan_pool &pool)
{
    return __atomic_load_n(&pool.taken, __ATOMIC_RELAXED) <
           __atomic_load_n(&pool.queued, __ATOMIC_SEQ_CST);
}

// Wakes a thread for the jobs handed out, unless one is being woken: the
// thread woken wakes the next while jobs are left, so that the dispatcher
// wakes one thread, not one for each job. Waking a thread costs the waker
// far more than handing out a job, and a dispatcher that woke one for each
// job fell behind the threads, which then slept the more.
static void wake_for_jobs(scan_pool &pool)
{
    if (__atomic_load_n(&pool.idle, __ATOMIC_SEQ_CST) == 0 ||
        __atomic_load_n(&pool.woken, __ATOMIC_SEQ_CST) > 0)
        return;
    pthread_mutex_lock(&pool.lock);
    if (pool.asleep > pool.woken) {
        __atomic_store_n(&pool.woken, pool.woken + 1, __ATOMIC_SEQ_CST);
        pthread_cond_signal(&pool.work_ready);
    }
    pthread_mutex_unlock(&pool.lock);
}

// The next job, sleeping while there is none; false once the pool stops.
// A thread counts itself idle before it looks for a job the last time, and
// the dispatcher hands a job out before it looks for idle threads, so one
// of them sees the other.
static bool await_job(scan_pool &pool, scan_job &job)
{
    if (take_job(pool, job))
        return true;
    pthread_mutex_lock(&pool.lock);
    __atomic_add_fetch(&pool.idle, 1, __ATOMIC_SEQ_CST);
    bool woken = false;
    bool taken = false;
    while (!(taken = take_job(pool, job)) && !pool.stopping) {
        pool.asleep++;
        pthread_cond_wait(&pool.work_ready, &pool.lock);
        pool.asleep--;
        if (pool.woken > 0)
            __atomic_store_n(&pool.woken, pool.woken - 1, __ATOMIC_SEQ_CST);
        woken = true;
    }
    __atomic_sub_fetch(&pool.idle, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&pool.lock);
    if (taken && woken && jobs_left(pool))
        wake_for_jobs(pool);
    return taken;
}

static void *work(void *argument)
{
    pool_worker &worker = *static_cast<pool_worker *>(argument);
    scan_pool &pool = *worker.pool;
    scan_job job;
    for (bool ended_one = false;; ended_one = true) {
        pacing_admit(pool.gate, ended_one);
        if (!await_job(pool, job))
            return nullptr;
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
    pool.idle = 0;
    pool.asleep = 0;
    pool.woken = 0;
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

// Only the dispatcher hands jobs out.
void pool_submit(scan_pool &pool, const scan_job &job)
{
    const uint64_t queued = __atomic_load_n(&pool.queued, __ATOMIC_RELAXED);
    pool.queue[queued % pool.sink->slot_count] = job;
    __atomic_store_n(&pool.queued, queued + 1, __ATOMIC_SEQ_CST);
    wake_for_jobs(pool);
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
