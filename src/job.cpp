// SPDX-License-Identifier: BSD-2-Clause
// Scan jobs. A job runs on a worker thread, or on the main thread until
// threads pay; either way its output goes to its slot, which the sink puts
// in order. On one thread, the job of each operand runs in line, and its
// output goes straight out.
//
// A job in a slot starts ahead of its turn, unless it is one that must wait
// for it. What cannot be done ahead of the turn (an open for want of a
// descriptor, a plan that holds too much of libelf's memory, a probe for
// want of memory, a stream's reads) is left to it: the job takes the turn
// and does it there, as the one-thread path would. The pieces below it are
// told which it is, and never ask.
#include "job.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "operand.h"
#include "output.h"
#include "run_limits.h"
#include "settings.h"
#include "test_hooks.h"
#include "walk.h"

shared_input *new_shared_input(int fd, bool holes, descriptor_budget &budget)
{
    shared_input *input = test_hook_refuses(REQUEST_ALLOCATION)
                              ? nullptr
                              : static_cast<shared_input *>(malloc(sizeof(shared_input)));
    if (input != nullptr) {
        input->fd = fd;
        input->holes = holes;
        input->references = 1;
        input->end_offset = INT64_MAX;
        input->budget = &budget;
    }
    return input;
}

shared_input *hold_input(shared_input *input)
{
    // Relaxed order is enough, since the caller must already hold a reference that keeps the count
    // above zero.
    __atomic_add_fetch(&input->references, 1, __ATOMIC_RELAXED);
    return input;
}

void release_input(shared_input *input)
{
    // Acquire-release order makes every other holder's use of the input happen before the last one
    // closes and frees it.
    if (__atomic_sub_fetch(&input->references, 1, __ATOMIC_ACQ_REL) == 0) {
        close(input->fd);
        give_descriptor(*input->budget);
        free(input);
    }
}

namespace {

// Keeps the least offset at which a scan met the end of its input.
void note_end(shared_input *input, const scan_result &result)
{
    if (!result.input_ended || result.position < 0)
        return;
    int64_t seen = __atomic_load_n(&input->end_offset, __ATOMIC_RELAXED);
    while (result.position < seen &&
           !__atomic_compare_exchange_n(&input->end_offset, &seen, result.position, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Where a job stands against its turn.
struct job_turn {
    output_buffer *out;
    bool ahead;
};

// Takes the turn, once everything before the job's output is written, and
// goes on at it. False when the output turned out void (only the parts of
// a range can have theirs made void), and nothing more is to be done.
bool take_turn(job_turn &turn)
{
    turn.ahead = false;
    return output_take_turn(*turn.out);
}

// A job ahead of its turn may have been given it since, by a diagnostic or
// by a slot that filled.
bool still_ahead(job_turn &turn)
{
    if (turn.ahead && output_may_write(*turn.out))
        turn.ahead = false;
    return turn.ahead;
}

// Scans the ranges one after another; one that cannot be scanned ahead of
// the turn is scanned at it, and so are those after it.
scan_result scan_ranges(scan_task &task, job_turn &turn, const scan_input &input, const char *path,
                        const byte_range *ranges, int count)
{
    scan_result all = {STATUS_OK, false, INT64_MAX, false};
    for (int done = 0; done < count;) {
        int scanned = 0;
        const scan_result result = scan_range_list(task, input, path, ranges + done, count - done,
                                                   still_ahead(turn), scanned);
        add_scan_result(all, result);
        done += scanned;
        if (result.needs_turn && !take_turn(turn))
            break;
    }
    return all;
}

// "PATH: ELF file could not be processed", after the output before it.
void report_unreadable(output_buffer &out, const char *path)
{
    output_warning(out, "%s: ELF file could not be processed", path);
}

// Scans an opened operand by the walk of its plan, one piece after
// another, each as it comes.
int scan_walk(scan_task &task, job_turn &turn, const scan_input &input, const char *path,
              range_walk &walk)
{
    int status = STATUS_OK;
    walk_piece piece;
    while (next_piece(walk, piece)) {
        if (piece.kind == PIECE_UNREADABLE) {
            report_unreadable(*task.out, path);
            status = STATUS_FAILED;
        } else if (scan_ranges(task, turn, input, path, piece.ranges, piece.count).status !=
                   STATUS_OK) {
            status = STATUS_FAILED;
        }
    }
    return status;
}

// Plans the opened operand and scans it by the plan, whole ranges one after
// another. A plan that does not fit ahead of the turn is made again at it.
int scan_opened(scan_task &task, job_turn &turn, const opened_operand &op, bool positioned,
                const char *path)
{
    const scan_input input = {op.fd, positioned, op.holes, 0};
    operand_plan plan = plan_operand(op);
    if (!plan_fits_ahead(plan) && still_ahead(turn)) {
        end_plan(plan);
        (void)take_turn(turn);
        plan = plan_operand(op);
    }
    range_walk walk;
    start_walk(walk, plan, {0, op.size}, op.size, part_bytes, false, -1);
    const int status = scan_walk(task, turn, input, path, walk);
    end_walk(walk);
    return status;
}

// Opens the operand, ahead of its turn where it can, and scans it.
int scan_operand(scan_task &task, job_turn &turn, const char *path, descriptor_budget *budget)
{
    opened_operand op;
    open_outcome opened = open_operand(path, turn.ahead ? budget : nullptr, op);
    if (opened == OPEN_AT_TURN) {
        (void)take_turn(turn);
        opened = open_operand(path, nullptr, op);
    }
    if (opened == OPEN_FAILED) {
        output_warning(*task.out, "'%s': %s", path, strerror(errno));
        return STATUS_FAILED;
    }
    if (!op.positioned && turn.ahead) {
        (void)take_turn(turn);
        read_blocking(op);
    }
    const int status = scan_opened(task, turn, op, op.positioned, path);
    close_operand(op);
    return status;
}

// A long operand whose plan did not fit ahead of its turn on the
// dispatcher's descriptor is planned again at its turn on that descriptor,
// whatever the file has become by then.
int scan_at_turn(scan_task &task, job_turn &turn, const scan_job &job)
{
    opened_operand op = {job.input->fd, false, false, false, 0, nullptr};
    if (!measure_operand(op.fd, op))
        return STATUS_FAILED;
    return scan_opened(task, turn, op, true, job.path);
}

struct job_end {
    int status;
    bool ends_group;
};

job_end run_part(scan_task &task, job_turn &turn, const scan_job &job)
{
    const scan_input input = {job.input->fd, true, job.input->holes, job.piece.data_until};
    const byte_range &r = job.piece.range;
    scan_result result = scan_range_part(task, input, job.path, r.start, r.length, job.piece.part,
                                         still_ahead(turn));
    if (result.needs_turn)
        result = take_turn(turn) ? scan_range_part(task, input, job.path, r.start, r.length,
                                                   job.piece.part, false)
                                 : scan_result{STATUS_OK, false, -1, false};
    note_end(job.input, result);
    return {result.status, result.input_ended};
}

job_end run_ranges(scan_task &task, job_turn &turn, const scan_job &job)
{
    const scan_input input = {job.input->fd, true, job.input->holes, 0};
    const scan_result result =
        scan_ranges(task, turn, input, job.path, job.batch->ranges, job.batch->count);
    note_end(job.input, result);
    return {result.status, false};
}

int report(output_buffer &out, const scan_job &job)
{
    output_warning(out, "'%s': %s", job.path, strerror(job.error));
    return STATUS_FAILED;
}

job_end do_job(scan_task &task, job_turn &turn, const scan_job &job)
{
    switch (job.kind) {
    case JOB_OPERAND:
        return {scan_operand(task, turn, job.path, job.operand.budget), false};
    case JOB_AT_TURN:
        return {scan_at_turn(task, turn, job), false};
    case JOB_RANGES:
        return run_ranges(task, turn, job);
    case JOB_PART:
        return run_part(task, turn, job);
    case JOB_MESSAGE:
        return {report(*task.out, job), false};
    }
    return {STATUS_FAILED, false};
}

bool starts_at_turn(const scan_job &job)
{
    return job.kind == JOB_AT_TURN || (job.kind == JOB_OPERAND && job.operand.at_turn);
}

} // namespace

void run_job(scan_task &task, output_buffer &out, ordered_sink &sink, const scan_job &job)
{
    check_settings_frozen();
    output_into_slot(out, sink, *job.slot);
    task.out = &out;
    if (job.kind == JOB_OPERAND || job.kind == JOB_AT_TURN)
        test_hook_before_job_reads(job.path);
    job_turn turn = {&out, true};
    if (starts_at_turn(job))
        (void)take_turn(turn);
    const job_end end = do_job(task, turn, job);
    output_finish_slot(out, end.status, end.ends_group);
    if (job.input != nullptr)
        release_input(job.input);
}

int scan_operand_in_line(scan_task &task, const char *path)
{
    job_turn turn = {task.out, false};
    return scan_operand(task, turn, path, nullptr);
}
