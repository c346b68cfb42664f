// SPDX-License-Identifier: BSD-2-Clause
// The pool of scanning threads. Jobs are queued in output order and taken
// in that order, so the job whose output goes out next is always running or
// done, and a thread that waits for its turn waits only on threads that are
// working: the pool cannot stall.
#include "pool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "operand.h"
#include "settings.h"
#include "sink.h"

shared_input *new_shared_input(int fd)
{
    shared_input *input = static_cast<shared_input *>(malloc(sizeof(shared_input)));
    if (input != nullptr) {
        input->fd = fd;
        input->references = 1;
    }
    return input;
}

shared_input *hold_input(shared_input *input)
{
    __atomic_add_fetch(&input->references, 1, __ATOMIC_RELAXED);
    return input;
}

void release_input(shared_input *input)
{
    if (__atomic_sub_fetch(&input->references, 1, __ATOMIC_ACQ_REL) == 0) {
        close(input->fd);
        free(input);
    }
}

void run_job(scan_task &task, output_buffer &out, ordered_sink &sink, const scan_job &job,
             int64_t fails_at)
{
    output_into_slot(out, sink, *job.slot);
    task.out = &out;
    int status = STATUS_OK;
    bool ends_group = false;
    const scan_input input = {job.input != nullptr ? job.input->fd : -1, true, fails_at};
    switch (job.kind) {
    case JOB_OPERAND:
        status = scan_operand_file(task, job.path, job.wait_for_turn, fails_at);
        break;
    case JOB_RANGES:
        for (int i = 0; i < job.range_count; i++) {
            const byte_range &r = job.ranges[i];
            if (scan_range(task, input, job.path, r.start, r.length) != STATUS_OK)
                status = STATUS_FAILED;
        }
        break;
    case JOB_CHUNK: {
        const byte_range &r = job.ranges[0];
        const scan_result result =
            scan_range_part(task, input, job.path, r.start, r.length, job.part);
        status = result.status;
        ends_group = result.input_ended;
        break;
    }
    case JOB_MESSAGE:
        if (job.error != 0)
            output_warning(out, "'%s': %s", job.path, strerror(job.error));
        else
            output_warning(out, "%s: ELF file could not be processed", job.path);
        status = STATUS_FAILED;
        break;
    }
    output_finish_slot(out, status, ends_group);
    if (job.input != nullptr)
        release_input(job.input);
}

static void *work(void *argument)
{
    pool_worker &worker = *static_cast<pool_worker *>(argument);
    scan_pool &pool = *worker.pool;
    for (;;) {
        pthread_mutex_lock(&pool.lock);
        while (pool.taken == pool.queued && !pool.stopping)
            pthread_cond_wait(&pool.work_ready, &pool.lock);
        if (pool.taken == pool.queued) {
            pthread_mutex_unlock(&pool.lock);
            return nullptr;
        }
        const scan_job job = pool.queue[pool.taken++ % pool.sink->slot_count];
        pthread_mutex_unlock(&pool.lock);
        run_job(worker.task, worker.out, *pool.sink, job, pool.fails_at);
    }
}

static int cgroup_v2_limit(const char *path, int limit)
{
    char file[4096];
    if (snprintf(file, sizeof file, "/sys/fs/cgroup%s/cpu.max", path) >=
        static_cast<int>(sizeof file))
        return limit;
    FILE *f = fopen(file, "re");
    if (f == nullptr)
        return limit;
    char quota[32];
    long long period = 0;
    if (fscanf(f, "%31s %lld", quota, &period) == 2 && strcmp(quota, "max") != 0 && period > 0) {
        const long long cpus = (atoll(quota) + period - 1) / period;
        if (cpus > 0 && cpus < limit)
            limit = static_cast<int>(cpus);
    }
    fclose(f);
    return limit;
}

// cgroup v1 keeps the quota and the period in files of their own.
static int cgroup_v1_limit(int limit)
{
    static const char *const dirs[] = {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"};
    for (const char *dir : dirs) {
        char file[128];
        long long quota = -1;
        long long period = 0;
        snprintf(file, sizeof file, "%s/cpu.cfs_quota_us", dir);
        FILE *f = fopen(file, "re");
        if (f == nullptr)
            continue;
        const bool read_quota = fscanf(f, "%lld", &quota) == 1;
        fclose(f);
        snprintf(file, sizeof file, "%s/cpu.cfs_period_us", dir);
        f = fopen(file, "re");
        if (f == nullptr)
            continue;
        const bool read_period = fscanf(f, "%lld", &period) == 1;
        fclose(f);
        if (read_quota && read_period && quota > 0 && period > 0) {
            const long long cpus = (quota + period - 1) / period;
            if (cpus < limit)
                limit = static_cast<int>(cpus);
        }
        break;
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
        if (strncmp(line, "0::", 3) != 0)
            continue;
        char *path = line + 3;
        path[strcspn(path, "\n")] = '\0';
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
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
#endif
    if (cpus <= 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<int>(online) : 1;
    }
    return cgroup_cpu_limit(cpus);
}

bool pool_init(scan_pool &pool, ordered_sink &sink, size_t block_size, int64_t fails_at)
{
    pool.sink = &sink;
    pool.block_size = block_size;
    pool.fails_at = fails_at;
    pool.queue = static_cast<scan_job *>(calloc(sink.slot_count, sizeof(scan_job)));
    if (pool.queue == nullptr)
        return false;
    pthread_mutex_init(&pool.lock, nullptr);
    pthread_cond_init(&pool.work_ready, nullptr);
    pool.queued = 0;
    pool.taken = 0;
    pool.stopping = false;
    pool.workers = nullptr;
    pool.worker_count = 0;
    return true;
}

// The threads need little stack: the scan keeps its buffers on the heap.
size_t pool_start(scan_pool &pool, size_t threads)
{
    pool.workers = static_cast<pool_worker *>(calloc(threads, sizeof(pool_worker)));
    if (pool.workers == nullptr)
        return 0;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    while (pool.worker_count < threads) {
        pool_worker &worker = pool.workers[pool.worker_count];
        worker.pool = &pool;
        if (!init_scan_task(worker.task, pool.block_size, &worker.out))
            break;
        if (pthread_create(&worker.thread, &attributes, work, &worker) != 0) {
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
}
