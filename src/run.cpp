// SPDX-License-Identifier: BSD-2-Clause
// The run flow. On one thread each operand is opened on the standard input
// stream and scanned in turn. On many, operands that are regular files are
// scanned ahead of their turn, a long range is cut into parts scanned at
// once, and the ordered sink puts the output back in order; anything else
// (a FIFO, a device, a file of reported size 0) is opened and read only
// when its turn comes. Output to a terminal stays on one thread, line by
// line.
#include "run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf_ranges.h"
#include "operand.h"
#include "output.h"
#include "pool.h"
#include "scan.h"
#include "settings.h"
#include "sink.h"

run_options default_run_options(int threads)
{
    run_options options;
    options.threads = threads;
    options.chunk_bytes = 512 * 1024;
    options.block_size = default_block_size;
    options.threads_after = 4 * 1024 * 1024;
    options.fails_at = -1;
    return options;
}

int threads_from_environment()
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

namespace {

const size_t serial_output_capacity = 128 * 1024;

// Many slots let small jobs, such as the files of a library tree, run far
// ahead of a slow one; the budget bounds the output that waits in them.
const size_t sink_slots = 128;
const size_t first_slot_capacity = 16 * 1024;
const size_t output_budget = 14 * 1024 * 1024;

int scan_operands_in_turn(char *const *paths, int count, const run_options &options)
{
    output_buffer out = {static_cast<char *>(malloc(serial_output_capacity)), 0,
                         serial_output_capacity, isatty(STDOUT_FILENO) == 1, nullptr, nullptr};
    scan_task task;
    if (out.data == nullptr || !init_scan_task(task, options.block_size, &out)) {
        const int error = errno;
        free(out.data);
        output_buffer none = {nullptr, 0, 0, false, nullptr, nullptr};
        for (int i = 0; i < count; i++)
            output_allocation_failure(none, error);
        return STATUS_FAILED;
    }
    int run_status = STATUS_OK;
    for (int i = 0; i < count; i++) {
        if (scan_operand(task, paths[i], options.fails_at) != STATUS_OK)
            run_status = STATUS_FAILED;
    }
    free_scan_task(task);
    free(out.data);
    return run_status;
}

struct dispatcher {
    const run_options &options;
    ordered_sink sink;
    scan_pool pool;
    bool pool_started;
    // The main thread's own task, for the jobs it runs itself until
    // threads pay, or when none can be started.
    scan_task task;
    output_buffer out;
    uint64_t bytes_met; // the most that the jobs handed out so far read
    uint64_t last_group;
};

void submit(dispatcher &d, scan_job job, uint64_t group)
{
    job.slot = &sink_open_slot(d.sink, group);
    if (!d.pool_started && (job.kind == JOB_CHUNK || d.bytes_met >= d.options.threads_after)) {
        d.pool_started = true;
        pool_start(d.pool, static_cast<size_t>(d.options.threads));
    }
    if (d.pool.worker_count > 0)
        pool_submit(d.pool, job);
    else
        run_job(d.task, d.out, d.sink, job, d.options.fails_at);
}

scan_job operand_job(const char *path, bool wait_for_turn)
{
    scan_job job{};
    job.kind = JOB_OPERAND;
    job.path = path;
    job.wait_for_turn = wait_for_turn;
    return job;
}

scan_job message_job(const char *path, int error)
{
    scan_job job{};
    job.kind = JOB_MESSAGE;
    job.path = path;
    job.error = error;
    return job;
}

// A range is cut into parts of chunk_bytes over the bytes of it that the
// file holds; the last part takes the rest of the range, wherever it ends.
// Ranges that the scan reads differently (one that cannot be reached, one
// that is empty or wraps) and minimum lengths that make a probe larger than
// a part are left whole.
void dispatch_range(dispatcher &d, const char *path, shared_input *input, int64_t file_size,
                    int64_t start, int64_t length)
{
    const int64_t width = settings.unit_width;
    const int64_t chunk_units = static_cast<int64_t>(d.options.chunk_bytes) / width;
    const int64_t probe_limit = static_cast<int64_t>(
        (d.options.chunk_bytes > 1024 * 1024 ? d.options.chunk_bytes : 1024 * 1024) / 4);
    const int64_t end = offset_add(start, length);
    const bool bounded = end != 0;
    int64_t split_units = 0;
    if (chunk_units > 0 && start >= 0 && start < file_size && settings.min_length <= probe_limit &&
        !(bounded && (length <= 0 || start > INT64_MAX - length))) {
        split_units = (file_size - start) / width;
        if (bounded && length / width < split_units)
            split_units = length / width;
    }
    scan_job job{};
    job.path = path;
    job.start = start;
    job.length = length;
    d.bytes_met += static_cast<uint64_t>(split_units) * static_cast<uint64_t>(width);
    const int64_t chunks = chunk_units > 0 ? split_units / chunk_units : 0;
    if (chunks < 2) {
        job.kind = JOB_RANGE;
        job.input = hold_input(input);
        submit(d, job, 0);
        return;
    }
    const uint64_t group = ++d.last_group;
    job.kind = JOB_CHUNK;
    for (int64_t i = 0; i < chunks; i++) {
        job.part = {i * chunk_units, i + 1 < chunks ? (i + 1) * chunk_units : INT64_MAX};
        job.input = hold_input(input);
        submit(d, job, group);
    }
}

// A file long enough to cut is opened and read as ELF here, in order, and
// its ranges are handed out as jobs.
void dispatch_long_file(dispatcher &d, const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        submit(d, message_job(path, errno), 0);
        return;
    }
    struct stat st;
    shared_input *input = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        (input = new_shared_input(fd)) == nullptr) {
        close(fd);
        submit(d, operand_job(path, true), 0);
        return;
    }
    elf_sections sections;
    const elf_layout layout =
        settings.scan_all ? ELF_SCAN_WHOLE : open_elf_sections(fd, sections);
    if (layout == ELF_SCAN_WHOLE) {
        dispatch_range(d, path, input, st.st_size, 0, st.st_size);
    } else if (layout == ELF_UNREADABLE) {
        submit(d, message_job(path, 0), 0);
    } else {
        int64_t start;
        int64_t length;
        while (next_loaded_section(sections, start, length))
            dispatch_range(d, path, input, st.st_size, start, length);
        close_elf_sections(sections);
    }
    release_input(input);
}

void dispatch_operand(dispatcher &d, const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        submit(d, operand_job(path, true), 0);
        return;
    }
    if (static_cast<uint64_t>(st.st_size) < 2 * d.options.chunk_bytes) {
        d.bytes_met += static_cast<uint64_t>(st.st_size);
        submit(d, operand_job(path, false), 0);
    } else {
        dispatch_long_file(d, path);
    }
}

bool init_dispatcher(dispatcher &d)
{
    // A slot can grow to hold a part's output as text gives it, line for
    // line, and the budget lets a few dozen do so at once.
    const size_t most = d.options.chunk_bytes + 64 * 1024;
    d.pool_started = false;
    d.bytes_met = 0;
    d.last_group = 0;
    d.out = {nullptr, 0, 0, false, nullptr, nullptr};
    if (!sink_init(d.sink, sink_slots, first_slot_capacity, most, output_budget))
        return false;
    if (!pool_init(d.pool, d.sink, d.options.block_size, d.options.fails_at)) {
        sink_destroy(d.sink);
        return false;
    }
    if (!init_scan_task(d.task, d.options.block_size, &d.out)) {
        pool_stop(d.pool);
        sink_destroy(d.sink);
        return false;
    }
    return true;
}

// One operand that is not long enough to cut gains nothing from threads.
bool worth_threads(char *const *paths, int count, const run_options &options)
{
    if (options.threads == 1 || isatty(STDOUT_FILENO) == 1)
        return false;
    if (count > 1)
        return true;
    struct stat st;
    return stat(paths[0], &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) >= 2 * options.chunk_bytes;
}

} // namespace

int scan_operands(char *const *paths, int count, const run_options &options)
{
    if (!worth_threads(paths, count, options))
        return scan_operands_in_turn(paths, count, options);
    run_options chosen = options;
    if (chosen.threads == 0) {
        const int cpus = available_cpus();
        chosen.threads = cpus < default_thread_limit ? cpus : default_thread_limit;
        if (chosen.threads == 1)
            return scan_operands_in_turn(paths, count, options);
    }
    dispatcher d = {chosen, {}, {}, false, {}, {}, 0, 0};
    if (!init_dispatcher(d))
        return scan_operands_in_turn(paths, count, options);
    for (int i = 0; i < count; i++)
        dispatch_operand(d, paths[i]);
    sink_drain(d.sink);
    pool_stop(d.pool);
    free_scan_task(d.task);
    const bool failed = d.sink.failed;
    sink_destroy(d.sink);
    return failed ? STATUS_FAILED : STATUS_OK;
}
