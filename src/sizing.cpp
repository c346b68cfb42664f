// SPDX-License-Identifier: BSD-2-Clause
// What a run may take, decided once before its first operand. Every extra
// that threads need is sized here to what the input pays for and the
// limits leave; a run that gets too little of it is made on one thread.
#include "sizing.h"

#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include "cpus.h"
#include "extent.h"
#include "job.h"
#include "run_limits.h"
#include "settings.h"
#include "sink.h"

// GLEAN_THREADS when it is set, else 0 for the default.
static int threads_from_environment()
{
    const char *text = getenv("GLEAN_THREADS");
    if (text == nullptr || *text == '\0')
        return 0;
    long value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || value > max_threads) {
            value = 0;
            break;
        }
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > max_threads)
        errx(STATUS_FAILED, "GLEAN_THREADS should be a number of threads from 1 to %d, not '%s'",
             max_threads, text);
    return static_cast<int>(value);
}

run_environment read_environment()
{
    run_environment env;
    env.threads = threads_from_environment();
    const char *progress = getenv("GLEAN_PROGRESS");
    env.progress = progress == nullptr || strcmp(progress, "0") != 0;
    return env;
}

run_options default_run_options(int threads)
{
    run_options options;
    options.threads = threads;
    options.part_bytes = part_bytes;
    options.block_size = default_block_size;
    options.pool_block_size = default_pool_block_size;
    options.threads_after = threads_after_bytes;
    options.bytes_per_thread = bytes_per_thread;
    options.exits_after = false;
    return options;
}

// GLEAN_THREADS is met up to the CPUs that the run may use and other work
// leaves idle: a thread beyond them holds its job while it waits for a CPU,
// and every job after it waits for that job's turn. It gets at least the
// fewest a pool has, even on one CPU or a busy machine. The default takes
// the idle processors too, but with none the run is made on one thread, as
// with GLEAN_THREADS=1.
int pool_thread_count(int requested, int cpus)
{
    if (requested > 0) {
        const int least = static_cast<int>(least_pool_threads);
        const int idle = idle_cpus(requested < cpus ? requested : cpus);
        return idle > least ? idle : requested < least ? requested : least;
    }
    return idle_cpus(cpus < default_thread_limit ? cpus : default_thread_limit);
}

bool runs_on_threads(const run_size &size)
{
    return size.threads >= least_pool_threads;
}

namespace {

const run_size one_thread = {0, 0, 0, 0, false, false, 0};

// The spare blocks of the sink for `threads`: each may have output waiting
// for as many parts as spare_parts_per_thread says, and no slot holds more
// than max_slot_blocks.
size_t spare_blocks_for(size_t threads, size_t slots)
{
    const size_t wanted = threads * spare_parts_per_thread * part_bytes / sink_block_size;
    const size_t most = slots * (max_slot_blocks - 1);
    return wanted < most ? wanted : most;
}

// What the sink takes beyond its spare blocks: a block for each slot, the
// slot, and the job it holds with its batch.
uint64_t sink_bytes(size_t slots)
{
    return slots * (sink_block_size + sizeof(sink_slot) + sizeof(scan_job) + sizeof(range_batch));
}

// Of the memory the limits leave, the one-thread path keeps its share. The
// threads and the sink take the rest, each thread its stack, its buffers,
// what the allocator keeps for it and its spare blocks; with not even the
// fewest threads and the small sink in it, none are started.
run_size fit_to_memory(uint64_t memory, size_t threads, size_t block_size)
{
    run_size size = one_thread;
    size.slots = sink_slots;
    size.threads = threads;
    if (memory != no_limit) {
        const uint64_t kept = one_thread_memory_bytes + memory / one_thread_memory_share;
        const uint64_t room = memory > kept ? memory - kept : 0;
        const uint64_t per_thread = pool_thread_stack + thread_buffer_blocks * block_size +
                                    heap_kept + spare_parts_per_thread * part_bytes;
        if (sink_bytes(size.slots) + least_pool_threads * per_thread > room)
            size.slots = small_sink_slots;
        if (sink_bytes(size.slots) + least_pool_threads * per_thread > room)
            return one_thread;
        const uint64_t fit = (room - sink_bytes(size.slots)) / per_thread;
        size.threads = fit < threads ? static_cast<size_t>(fit) : threads;
    }
    size.spare_blocks = spare_blocks_for(size.threads, size.slots);
    return size;
}

void limit_allocator(const run_limits &limits)
{
#if defined(M_MMAP_THRESHOLD)
    // glibc raises its mmap threshold each time a large block is freed, and
    // then keeps later large blocks in the heap of each thread that freed
    // them: libelf's section tables would pile up there, once per thread.
    // A fixed threshold bounds what each heap keeps. Below it, the tables
    // of an object of a few thousand sections come from memory that the
    // tables before them used, rather than be mapped afresh for each object
    // and unmapped with every thread's TLB flushed.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(heap_kept));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(heap_kept));
#endif
#if defined(M_ARENA_MAX)
    // Each arena of a thread of its own reserves 64 MiB of address space,
    // more than a tight RLIMIT_AS leaves the threads: they share one.
    if (limits.address_space != no_limit)
        mallopt(M_ARENA_MAX, 1);
#else
    (void)limits;
#endif
}

// The threads that the default gives an input of `bytes`: one for each
// bytes_per_thread, and one for what is left.
size_t threads_for_input(uint64_t bytes, const run_options &options)
{
    const uint64_t kept_busy =
        options.bytes_per_thread > 0 ? 1 + bytes / options.bytes_per_thread : UINT64_MAX;
    if (kept_busy < least_pool_threads)
        return 1;
    const int threads = pool_thread_count(0, available_cpus());
    return kept_busy < static_cast<uint64_t>(threads) ? static_cast<size_t>(kept_busy)
                                                      : static_cast<size_t>(threads);
}

// Buffered writes into one file go fastest from one thread: moved from
// thread to thread, each write costs the kernel more.
bool output_is_a_file()
{
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

// The size of a run on threads over `bytes` of input, within the limits
// the process has.
run_size size_run(const run_options &options, uint64_t bytes)
{
    const size_t threads =
        options.threads == 0
            ? threads_for_input(bytes, options)
            : static_cast<size_t>(pool_thread_count(options.threads, available_cpus()));
    if (threads < least_pool_threads)
        return one_thread;
    const run_limits limits = read_run_limits();
    run_size size = fit_to_memory(limits.memory, threads, options.pool_block_size);
    if (!runs_on_threads(size))
        return one_thread;
    limit_allocator(limits);
    size.descriptors = limits.descriptors;
    size.sized_by_load = options.threads == 0;
    size.writer = output_is_a_file();
    return size;
}

// The bytes of the regular files and block devices among the operands,
// counted until they reach `enough`.
uint64_t operand_bytes(char *const *paths, int count, uint64_t enough)
{
    uint64_t bytes = 0;
    for (int i = 0; i < count && bytes < enough; i++) {
        const int64_t size = positioned_size_of(paths[i]);
        if (size > 0)
            bytes += static_cast<uint64_t>(size);
    }
    return bytes;
}

// On one thread, or with output to a terminal, which gets its lines as
// they are found, no thread is started.
bool threads_allowed(const run_options &options)
{
    return options.threads != 1 && isatty(STDOUT_FILENO) != 1;
}

// One input gains nothing from threads unless a part of it is left once
// threads_after bytes of it are met, when the threads start: before, its
// parts go through the sink on this thread, which costs more than the
// one-thread path.
bool long_enough_for_threads(uint64_t size, const run_options &options)
{
    return size >= options.threads_after + least_parts * options.part_bytes;
}

} // namespace

// Many operands may pay for threads whatever one of them holds: of them,
// only enough bytes are counted to tell how many threads the default
// takes, and none when the number is set.
run_size size_operands_run(char *const *paths, int count, const run_options &options)
{
    if (!threads_allowed(options))
        return one_thread;
    if (count == 1) {
        const uint64_t bytes = operand_bytes(paths, 1, UINT64_MAX);
        return long_enough_for_threads(bytes, options) ? size_run(options, bytes) : one_thread;
    }
    if (options.threads > 1)
        return size_run(options, 0);
    return size_run(options,
                    operand_bytes(paths, count, default_thread_limit * options.bytes_per_thread));
}

// Standard input that is a regular file, long enough for threads and open
// for reading, is read with positioned reads on a descriptor of its own;
// anything else is read as a stream, on one thread.
run_size size_input_run(const run_options &options)
{
    if (!threads_allowed(options))
        return one_thread;
    struct stat st;
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY || fstat(STDIN_FILENO, &st) != 0 ||
        !S_ISREG(st.st_mode) ||
        !long_enough_for_threads(static_cast<uint64_t>(st.st_size), options))
        return one_thread;
    run_size size = size_run(options, static_cast<uint64_t>(st.st_size));
    size.input_size = st.st_size;
    return size;
}

// A run that began in a lull, as each of a batch of runs started together
// may, would otherwise take processors that other work has taken since.
size_t threads_at_start(const run_size &size, bool after_jobs)
{
    if (!size.sized_by_load || !after_jobs)
        return size.threads;
    const int idle = idle_cpus(static_cast<int>(size.threads));
    return static_cast<size_t>(idle) < least_pool_threads ? 0 : static_cast<size_t>(idle);
}
