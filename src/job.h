// SPDX-License-Identifier: BSD-2-Clause
// Scan jobs: what the dispatcher hands out, each into a slot of the ordered
// sink, and what each kind of job does on the thread that runs it. Whether
// a job runs ahead of its turn or at it is decided here alone, and passed
// down to what it calls.
#ifndef GLEAN_JOB_H
#define GLEAN_JOB_H

#include <cstddef>
#include <cstdint>

#include "scan.h"
#include "tuning.h"

struct descriptor_budget;
struct ordered_sink;
struct output_buffer;
struct sink_slot;

// A descriptor that the jobs of one operand read with pread(2), opened
// ahead of its turn on one of the run's budget, and closed by the last of
// them to let go of it, which gives that back.
struct shared_input {
    int fd;
    bool holes; // its holes are looked for, with SEEK_DATA
    int references;
    // The least offset at which a scan of it met the end of input (or a read
    // error), INT64_MAX while none has: where a stream read one range after
    // another would have stopped.
    int64_t end_offset;
    descriptor_budget *budget;
};

// Null when it cannot be allocated.
shared_input *new_shared_input(int fd, bool holes, descriptor_budget &budget);
shared_input *hold_input(shared_input *input);
void release_input(shared_input *input);

enum job_kind {
    JOB_OPERAND, // open an operand and scan it whole or by its sections
    JOB_AT_TURN, // plan an opened operand at its turn and scan it by the plan
    JOB_RANGES,  // scan short ranges of an opened operand, one after another
    JOB_PART,    // scan one part of a range
    JOB_MESSAGE, // report an operand that cannot be opened
};

// The short ranges of a JOB_RANGES job.
struct range_batch {
    int count;
    byte_range ranges[max_job_ranges];
};

// What a JOB_OPERAND needs: whether it waits for its turn (it was not a
// regular file with content when looked at), and the budget for an open
// ahead of it.
struct operand_job {
    bool at_turn;
    descriptor_budget *budget;
};

struct part_job {
    byte_range range;
    range_part part;
    int64_t data_until; // as walk_piece has it
};

struct scan_job {
    job_kind kind;
    const char *path;
    sink_slot *slot;
    shared_input *input; // JOB_AT_TURN, JOB_RANGES, JOB_PART: held by the job
    union {
        operand_job operand;      // JOB_OPERAND
        const range_batch *batch; // JOB_RANGES
        part_job piece;           // JOB_PART
        int error;                // JOB_MESSAGE: why the operand could not be opened
    };
};

// Runs a job on the calling thread with its task and output, into the
// job's slot, and lets go of its input.
void run_job(scan_task &task, output_buffer &out, ordered_sink &sink, const scan_job &job);

// The one-thread path's job for an operand, run in line: it is opened and
// scanned at its turn, into the task's output, which goes straight out.
// Returns its status.
int scan_operand_in_line(scan_task &task, const char *path);

#endif
