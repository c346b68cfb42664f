// SPDX-License-Identifier: BSD-2-Clause
// Scan jobs. A job runs on a worker thread, or on the main thread until
// threads pay; either way its output goes to its slot, which the sink puts
// in order.
#include "job.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "operand.h"
#include "output.h"
#include "run_limits.h"
#include "settings.h"
#include "test_hooks.h"

shared_input *new_shared_input(int fd, descriptor_budget &budget)
{
    shared_input *input = test_hook_refuses(REQUEST_ALLOCATION)
                              ? nullptr
                              : static_cast<shared_input *>(malloc(sizeof(shared_input)));
    if (input != nullptr) {
        input->fd = fd;
        input->references = 1;
        input->end_offset = INT64_MAX;
        input->budget = &budget;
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
        give_descriptor(*input->budget);
        free(input);
    }
}

// Keeps the least offset at which a scan met the end of its input.
static void note_end(shared_input *input, const scan_result &result)
{
    if (!result.input_ended || result.position < 0)
        return;
    int64_t seen = __atomic_load_n(&input->end_offset, __ATOMIC_RELAXED);
    while (result.position < seen &&
           !__atomic_compare_exchange_n(&input->end_offset, &seen, result.position, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

static int scan_ranges(scan_task &task, const scan_input &input, const scan_job &job)
{
    const scan_result result = scan_range_list(task, input, job.path, job.ranges, job.range_count);
    note_end(job.input, result);
    return result.status;
}

static int report(output_buffer &out, const scan_job &job)
{
    if (job.error != 0)
        output_warning(out, "'%s': %s", job.path, strerror(job.error));
    else
        report_unreadable(out, job.path);
    return STATUS_FAILED;
}

void run_job(scan_task &task, output_buffer &out, ordered_sink &sink, const scan_job &job)
{
    check_settings_frozen();
    output_into_slot(out, sink, *job.slot);
    task.out = &out;
    if (job.kind == JOB_OPERAND || job.kind == JOB_AT_TURN)
        test_hook_before_job_reads(job.path);
    int status = STATUS_OK;
    bool ends_group = false;
    const scan_input input = {job.input != nullptr ? job.input->fd : -1, true};
    switch (job.kind) {
    case JOB_OPERAND:
        status = scan_operand_on_own_fd(task, job.path, job.wait_for_turn, *job.budget);
        break;
    case JOB_AT_TURN:
        status = scan_operand_at_turn(task, input, job.path);
        break;
    case JOB_RANGES:
        status = scan_ranges(task, input, job);
        break;
    case JOB_PART: {
        const byte_range &r = job.ranges[0];
        const scan_result result =
            scan_range_part(task, input, job.path, r.start, r.length, job.part);
        note_end(job.input, result);
        status = result.status;
        ends_group = result.input_ended;
        break;
    }
    case JOB_MESSAGE:
        status = report(out, job);
        break;
    }
    output_finish_slot(out, status, ends_group);
    if (job.input != nullptr)
        release_input(job.input);
}
