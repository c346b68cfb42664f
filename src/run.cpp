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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "job.h"
#include "operand.h"
#include "output.h"
#include "pool.h"
#include "run_limits.h"
#include "scan.h"
#include "settings.h"
#include "sink.h"
#include "sizing.h"
#include "test_hooks.h"
#include "tuning.h"

namespace {

int scan_operands_in_turn(char *const *paths, int count, const run_options &options)
{
    output_buffer out;
    scan_task task;
    if (!init_direct_task(task, out, options.block_size)) {
        const int error = errno;
        for (int i = 0; i < count; i++)
            output_allocation_failure(out, error);
        return STATUS_FAILED;
    }
    int run_status = STATUS_OK;
    for (int i = 0; i < count; i++) {
        if (scan_operand_on_stdin(task, paths[i]) != STATUS_OK)
            run_status = STATUS_FAILED;
    }
    free_direct_task(task, out);
    return run_status;
}

struct dispatcher {
    run_options options; // with the number of threads chosen
    ordered_sink sink;
    scan_pool pool;
    bool pool_started;
    // The main thread's own task, for the jobs it runs itself until
    // threads pay, or when none can be started.
    scan_task task;
    output_buffer out;
    uint64_t bytes_met;   // the most that the jobs handed out so far read
    uint64_t batch_bytes; // what the short ranges gathered so far read
    uint64_t last_group;
    run_size size;
    descriptor_budget budget; // for the operands opened ahead of their turn
};

void submit(dispatcher &d, scan_job &job, uint64_t group)
{
    job.slot = &sink_open_slot(d.sink, group);
    if (!d.pool_started && d.bytes_met >= d.options.threads_after) {
        d.pool_started = true;
        const size_t threads = threads_at_start(d.size, job.slot->number > 0);
        // The writer starts first, so that every thread is paced from its
        // first task; should no thread start, it writes what this one
        // scans.
        if (threads > 0) {
            if (d.size.writer)
                sink_start_writer(d.sink, d.pool.gate, threads);
            pool_start(d.pool, threads);
        }
    }
    if (d.pool.worker_count > 0)
        pool_submit(d.pool, job);
    else
        run_job(d.task, d.out, d.sink, job);
}

void submit_operand(dispatcher &d, const char *path, bool wait_for_turn)
{
    scan_job job{};
    job.kind = JOB_OPERAND;
    job.path = path;
    job.wait_for_turn = wait_for_turn;
    job.budget = &d.budget;
    submit(d, job, 0);
}

void submit_message(dispatcher &d, const char *path, int error)
{
    scan_job job{};
    job.kind = JOB_MESSAGE;
    job.path = path;
    job.error = error;
    submit(d, job, 0);
}

// How a range is scanned: the units of it that the file holds, which a
// long range is cut over into parts of part_bytes (the last part takes
// the rest of the range, wherever it ends), and the bytes of the file it
// reads. Ranges that the scan reads differently (one that cannot be
// reached, one that is empty or wraps) and minimum lengths that make a
// probe larger than a part are left whole.
struct range_plan {
    int64_t parts;
    int64_t part_units;
    uint64_t bytes;
};

range_plan plan_range(const dispatcher &d, int64_t file_size, int64_t start, int64_t length)
{
    const int64_t width = settings.unit_width;
    const int64_t part_units = static_cast<int64_t>(d.options.part_bytes) / width;
    const int64_t end = offset_add(start, length);
    const bool bounded = end != 0;
    range_plan plan = {1, part_units, 0};
    if (start < 0 || start >= file_size || (bounded && (length <= 0 || start > INT64_MAX - length)))
        return plan;
    int64_t units = (file_size - start) / width;
    if (bounded && length / width < units)
        units = length / width;
    plan.bytes = static_cast<uint64_t>(units) * static_cast<uint64_t>(width);
    if (part_units > 0 && settings.min_length <= max_cut_min_length &&
        units / part_units >= least_parts)
        plan.parts = units / part_units;
    return plan;
}

// Short ranges gather in `batch` until it is full, they read a part's
// worth, or a long range comes.
void submit_batch(dispatcher &d, scan_job &batch)
{
    if (batch.range_count > 0)
        submit(d, batch, 0);
    batch.range_count = 0;
    d.batch_bytes = 0;
}

void dispatch_range(dispatcher &d, scan_job &batch, int64_t file_size, int64_t start,
                    int64_t length)
{
    const range_plan plan = plan_range(d, file_size, start, length);
    d.bytes_met += plan.bytes;
    if (plan.parts == 1) {
        if (batch.range_count == 0)
            batch.input = hold_input(batch.input);
        batch.ranges[batch.range_count++] = {start, length};
        d.batch_bytes += plan.bytes;
        if (batch.range_count == max_job_ranges || d.batch_bytes >= d.options.part_bytes)
            submit_batch(d, batch);
        return;
    }
    submit_batch(d, batch);
    const uint64_t group = ++d.last_group;
    scan_job job = batch;
    job.kind = JOB_PART;
    job.range_count = 1;
    job.ranges[0] = {start, length};
    for (int64_t i = 0; i < plan.parts; i++) {
        job.part = {i * plan.part_units,
                    i + 1 < plan.parts ? (i + 1) * plan.part_units : INT64_MAX};
        job.input = hold_input(batch.input);
        submit(d, job, group);
    }
}

// An object that libelf could not read here goes to the pool whole, on the
// descriptor read here, and its job plans it again at its turn.
void submit_at_turn(dispatcher &d, const scan_job &batch, int64_t file_size)
{
    scan_job job = batch;
    job.kind = JOB_AT_TURN;
    job.input = hold_input(batch.input);
    d.bytes_met += static_cast<uint64_t>(file_size);
    submit(d, job, 0);
}

// Hands out the jobs of a long file by its plan.
void dispatch_by_plan(dispatcher &d, scan_job &batch, int64_t file_size, operand_plan &plan)
{
    switch (plan.kind) {
    case OPERAND_WHOLE:
        dispatch_range(d, batch, file_size, 0, file_size);
        break;
    case OPERAND_UNREADABLE:
        // libelf may have been short of memory that the threads hold.
        submit_at_turn(d, batch, file_size);
        break;
    case OPERAND_SECTIONS:
        // However many sections an object has, its tables are held here
        // only while its ranges are handed out. Planned again at its turn
        // and scanned there on one thread, an object of a few thousand
        // sections held up every slot after it for milliseconds.
        int64_t start;
        int64_t length;
        while (next_loaded_section(plan.sections, start, length))
            dispatch_range(d, batch, file_size, start, length);
        end_plan(plan);
        break;
    }
}

// A file long enough to cut is opened and planned here, in order, and its
// ranges are handed out as jobs on the one descriptor, which is one of the
// budget. With none left, or none left to the process, the file is opened
// and scanned at its turn instead.
void dispatch_long_file(dispatcher &d, const char *path)
{
    if (!take_descriptor(d.budget)) {
        submit_operand(d, path, true);
        return;
    }
    const int fd =
        test_hook_refuses(REQUEST_OPEN) ? -1 : open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        give_descriptor(d.budget);
        if (error == EMFILE || error == ENFILE)
            submit_operand(d, path, true);
        else
            submit_message(d, path, error);
        return;
    }
    struct stat st;
    scan_job batch{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        (batch.input = new_shared_input(fd, d.budget)) == nullptr) {
        close(fd);
        give_descriptor(d.budget);
        submit_operand(d, path, true);
        return;
    }
    batch.kind = JOB_RANGES;
    batch.path = path;
    operand_plan plan = plan_operand(fd);
    dispatch_by_plan(d, batch, st.st_size, plan);
    submit_batch(d, batch);
    release_input(batch.input);
}

void dispatch_operand(dispatcher &d, const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        submit_operand(d, path, true);
        return;
    }
    if (static_cast<uint64_t>(st.st_size) < least_parts * d.options.part_bytes) {
        d.bytes_met += static_cast<uint64_t>(st.st_size);
        submit_operand(d, path, false);
    } else {
        dispatch_long_file(d, path);
    }
}

bool init_dispatcher(dispatcher &d)
{
    d.pool_started = false;
    d.bytes_met = 0;
    d.batch_bytes = 0;
    d.last_group = 0;
    d.out = output_buffer{};
    if (!sink_init(d.sink, d.size.slots, sink_block_size, d.size.spare_blocks))
        return false;
    if (!pool_init(d.pool, d.sink, d.options.pool_block_size)) {
        sink_destroy(d.sink);
        return false;
    }
    if (!init_scan_task(d.task, d.options.pool_block_size, &d.out)) {
        pool_stop(d.pool);
        sink_destroy(d.sink);
        return false;
    }
    return true;
}

// Readies the dispatcher for a run of that size on many threads, and
// freezes the settings; false when the run is made on one thread, or the
// dispatcher cannot be had.
bool start_dispatcher(dispatcher &d, const run_options &options, const run_size &size)
{
    d.options = options;
    d.size = size;
    if (!runs_on_threads(size))
        return false;
    d.budget = make_descriptor_budget(size.descriptors);
    if (!init_dispatcher(d))
        return false;
    freeze_settings();
    return true;
}

// Waits for every job handed out, stops the threads and returns the run's
// status. When the process exits next, with nothing `left` for the
// one-thread path, the sink's blocks are left to the exit.
int finish_dispatcher(dispatcher &d, bool left)
{
    sink_drain(d.sink);
    pool_stop(d.pool);
    thaw_settings();
    free_scan_task(d.task);
    const bool failed = d.sink.failed;
    if (d.options.exits_after && !left)
        sink_leave_blocks(d.sink);
    sink_destroy(d.sink);
    return failed ? STATUS_FAILED : STATUS_OK;
}

} // namespace

int scan_operands(char *const *paths, int count, const run_options &options)
{
    dispatcher d = {options, {}, {}, false, {}, {}, 0, 0, 0, {}, {}};
    if (!start_dispatcher(d, options, size_operands_run(paths, count, options)))
        return scan_operands_in_turn(paths, count, options);
    // Once the pool has no thread, none having been worth starting or
    // none to be had, the jobs so far are done, and the operands left go
    // on the one-thread path, which costs less than jobs in slots.
    int i = 0;
    while (i < count && !(d.pool_started && d.pool.worker_count == 0))
        dispatch_operand(d, paths[i++]);
    int status = finish_dispatcher(d, i < count);
    if (i < count && scan_operands_in_turn(paths + i, count - i, options) != STATUS_OK)
        status = STATUS_FAILED;
    return status;
}

// The one-thread scan reads standard input from offset 0 until the end of
// input, so the offset is left where the input ended or failed, or, should
// the scan not begin, where it stood: the parts leave it there too.
int scan_standard_input(const char *name, const run_options &options)
{
    dispatcher d = {options, {}, {}, false, {}, {}, 0, 0, 0, {}, {}};
    if (!start_dispatcher(d, options, size_input_run(options)))
        return scan_stdin_range(name, 0, 0, options.block_size);
    scan_job batch{};
    if (take_descriptor(d.budget)) {
        const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0 && (batch.input = new_shared_input(fd, d.budget)) == nullptr)
            close(fd);
        if (batch.input == nullptr)
            give_descriptor(d.budget);
    }
    if (batch.input == nullptr) {
        finish_dispatcher(d, true);
        return scan_stdin_range(name, 0, 0, options.block_size);
    }
    shared_input *input = hold_input(batch.input);
    batch.kind = JOB_RANGES;
    batch.path = name;
    dispatch_range(d, batch, d.size.input_size, 0, 0);
    submit_batch(d, batch);
    release_input(batch.input);
    const int status = finish_dispatcher(d, false);
    if (input->end_offset != INT64_MAX)
        (void)lseek(STDIN_FILENO, input->end_offset, SEEK_SET);
    release_input(input);
    return status;
}
