// SPDX-License-Identifier: BSD-2-Clause
// The run flow. On one thread each operand's job runs in line, at its
// turn: it is opened, planned and scanned, with its output going straight
// out. On many, the dispatcher hands out the jobs in output order: an
// operand that is a short regular file is one job, which opens it ahead of
// its turn; a long one, or a block device, is opened and planned here, and
// its walk is handed out as batches of short ranges and parts of long ones,
// all reading one shared descriptor; anything else (a FIFO, a character
// device, a file of reported size 0) is one job that opens and reads it at
// its turn. The ordered sink puts the output back in order. Output to a
// terminal stays on one thread, line by line.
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
#include "walk.h"

namespace {

// The one-thread path: the dispatcher with its jobs run in line, each
// operand being the job it would hand out for it, run at its turn.
int scan_operands_in_line(char *const *paths, int count, const run_options &options)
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
        if (scan_operand_in_line(task, paths[i]) != STATUS_OK)
            run_status = STATUS_FAILED;
    }
    free_direct_task(task, out);
    return run_status;
}

// The batches of the JOB_RANGES jobs are a ring beside the sink's slots:
// the job of slot n has entry n % slot_count from its dispatch until the
// slot is written. The entry is used again by slot n + slot_count, which
// sink_open_slot hands out only once slot n has been written, after its
// job is done.
struct dispatcher {
    run_options options;
    run_size size;
    ordered_sink sink;
    scan_pool pool;
    bool pool_started;
    range_batch *batches;
    // The main thread's own task, for the jobs it runs itself until
    // threads pay, or when none can be started.
    scan_task task;
    output_buffer out;
    uint64_t bytes_met; // the most that the jobs handed out so far read
    uint64_t last_group;
    descriptor_budget budget; // for the operands opened ahead of their turn
};

// Until the jobs handed out have met threads_after bytes, the main thread
// runs them itself; then the pool starts, with the threads that are worth
// starting by then.
void hand_out(dispatcher &d, scan_job &job)
{
    if (!d.pool_started && d.bytes_met >= d.options.threads_after) {
        d.pool_started = true;
        const size_t threads = threads_at_start(d.size, job.slot->number > 0);
        // The writer starts first, so that every thread is paced from its
        // first job; should no thread start, it writes what this one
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

void submit(dispatcher &d, scan_job &job, uint64_t group)
{
    job.slot = &sink_open_slot(d.sink, group);
    hand_out(d, job);
}

void submit_batch(dispatcher &d, scan_job &job, const byte_range *ranges, int count)
{
    job.slot = &sink_open_slot(d.sink, 0);
    range_batch &batch = d.batches[job.slot->number % d.sink.slot_count];
    batch.count = count;
    memcpy(batch.ranges, ranges, static_cast<size_t>(count) * sizeof *ranges);
    job.batch = &batch;
    hand_out(d, job);
}

void submit_operand(dispatcher &d, const char *path, bool at_turn)
{
    scan_job job{};
    job.kind = JOB_OPERAND;
    job.path = path;
    job.operand.at_turn = at_turn;
    job.operand.budget = &d.budget;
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

// Hands out the pieces of an opened operand's walk as jobs on its shared
// input. The parts of one range are a group: should the input end in one
// of them, the output of those after it is void.
void dispatch_walk(dispatcher &d, range_walk &walk, shared_input *input, const char *path)
{
    const uint64_t met_before = d.bytes_met;
    walk_piece piece;
    while (next_piece(walk, piece)) {
        d.bytes_met = met_before + walk.bytes_met;
        scan_job job{};
        job.path = path;
        job.input = hold_input(input);
        switch (piece.kind) {
        case PIECE_BATCH:
            job.kind = JOB_RANGES;
            submit_batch(d, job, piece.ranges, piece.count);
            break;
        case PIECE_PART:
            job.kind = JOB_PART;
            job.piece.range = piece.range;
            job.piece.part = piece.part;
            job.piece.data_until = piece.data_until;
            if (piece.first_part)
                d.last_group++;
            submit(d, job, d.last_group);
            break;
        case PIECE_UNREADABLE:
            // libelf may have been short of memory that the threads hold:
            // the job plans it again at its turn.
            job.kind = JOB_AT_TURN;
            submit(d, job, 0);
            break;
        }
    }
}

// A file long enough to cut is opened and planned here, in order, and its
// walk is handed out on the one descriptor, which is one of the budget.
// However many sections an object has, its tables are held here only while
// its ranges are handed out. With no descriptor left, or none left to the
// process, the file is opened and scanned at its turn instead.
void dispatch_long_file(dispatcher &d, const char *path)
{
    opened_operand op;
    switch (open_operand(path, &d.budget, op)) {
    case OPEN_AT_TURN:
        submit_operand(d, path, true);
        return;
    case OPEN_FAILED:
        submit_message(d, path, errno);
        return;
    case OPENED:
        break;
    }
    shared_input *input = op.positioned ? new_shared_input(op.fd, op.holes, d.budget) : nullptr;
    if (input == nullptr) {
        close_operand(op);
        submit_operand(d, path, true);
        return;
    }
    range_walk walk;
    start_walk(walk, plan_operand(op), {0, op.size}, op.size, d.options.part_bytes, true,
               op.holes ? op.fd : -1);
    dispatch_walk(d, walk, input, path);
    end_walk(walk);
    release_input(input);
}

void dispatch_operand(dispatcher &d, const char *path)
{
    struct stat st;
    const bool known = stat(path, &st) == 0;
    if (known && S_ISBLK(st.st_mode)) {
        dispatch_long_file(d, path);
        return;
    }
    if (!known || !S_ISREG(st.st_mode) || st.st_size == 0) {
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

// Readies the dispatcher for a run of that size on many threads, and
// freezes the settings; false when the run is made on one thread, or the
// dispatcher cannot be had.
bool start_dispatcher(dispatcher &d, const run_options &options, const run_size &size)
{
    d.options = options;
    d.size = size;
    d.pool_started = false;
    d.bytes_met = 0;
    d.last_group = 0;
    d.out = output_buffer{};
    if (!runs_on_threads(size))
        return false;
    d.budget = make_descriptor_budget(size.descriptors);
    d.batches = test_hook_refuses(REQUEST_ALLOCATION)
                    ? nullptr
                    : static_cast<range_batch *>(calloc(size.slots, sizeof(range_batch)));
    if (d.batches == nullptr)
        return false;
    if (sink_init(d.sink, size.slots, sink_block_size, size.spare_blocks)) {
        if (pool_init(d.pool, d.sink, options.pool_block_size)) {
            if (init_scan_task(d.task, options.pool_block_size, &d.out)) {
                freeze_settings();
                return true;
            }
            pool_stop(d.pool);
        }
        sink_destroy(d.sink);
    }
    free(d.batches);
    return false;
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
    free(d.batches);
    const bool failed = d.sink.failed;
    if (d.options.exits_after && !left)
        sink_leave_blocks(d.sink);
    sink_destroy(d.sink);
    return failed ? STATUS_FAILED : STATUS_OK;
}

// Standard input, duplicated for positioned reads: the duplicate shares the
// offset, which the run then leaves where the one-thread scan would. Null
// when no descriptor is left for it.
shared_input *duplicate_standard_input(dispatcher &d)
{
    if (!take_descriptor(d.budget))
        return nullptr;
    const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    shared_input *input = fd >= 0 ? new_shared_input(fd, false, d.budget) : nullptr;
    if (input == nullptr) {
        if (fd >= 0)
            close(fd);
        give_descriptor(d.budget);
    }
    return input;
}

} // namespace

// Once the pool has no thread, none having been worth starting or none to
// be had, the jobs so far are done, and the operands left go on the
// one-thread path, which costs less than jobs in slots.
int scan_operands(char *const *paths, int count, const run_options &options)
{
    dispatcher d;
    if (!start_dispatcher(d, options, size_operands_run(paths, count, options)))
        return scan_operands_in_line(paths, count, options);
    int i = 0;
    while (i < count && !(d.pool_started && d.pool.worker_count == 0))
        dispatch_operand(d, paths[i++]);
    int status = finish_dispatcher(d, i < count);
    if (i < count && scan_operands_in_line(paths + i, count - i, options) != STATUS_OK)
        status = STATUS_FAILED;
    return status;
}

// The one-thread scan reads standard input as a stream from offset 0 until
// the end of input, so the offset is left where the input ended or failed,
// or, should the scan not begin, where it stood: the parts leave it there
// too.
int scan_standard_input(const char *name, const run_options &options)
{
    dispatcher d;
    if (!start_dispatcher(d, options, size_input_run(options)))
        return scan_stdin_range(name, 0, 0, options.block_size);
    shared_input *input = duplicate_standard_input(d);
    if (input == nullptr) {
        finish_dispatcher(d, true);
        return scan_stdin_range(name, 0, 0, options.block_size);
    }
    range_walk walk;
    const operand_plan whole = {OPERAND_WHOLE, {}};
    start_walk(walk, whole, {0, 0}, d.size.input_size, options.part_bytes, true, -1);
    dispatch_walk(d, walk, input, name);
    end_walk(walk);
    const int status = finish_dispatcher(d, false);
    if (input->end_offset != INT64_MAX)
        (void)lseek(STDIN_FILENO, input->end_offset, SEEK_SET);
    release_input(input);
    return status;
}

int scan_stdin_range(const char *name, int64_t start, int64_t length, size_t block_size)
{
    output_buffer out;
    scan_task task;
    if (!init_direct_task(task, out, block_size)) {
        output_allocation_failure(out, errno);
        return STATUS_FAILED;
    }
    const scan_input input = {STDIN_FILENO, false, false, 0};
    const int status = scan_range(task, input, name, start, length);
    free_direct_task(task, out);
    return status;
}
