// SPDX-License-Identifier: BSD-2-Clause
// Scan jobs: what the dispatcher hands out, each into a slot of the ordered
// sink, and what each kind of job does on the thread that runs it.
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
    int references;
    // The least offset at which a scan of it met the end of input (or a read
    // error), INT64_MAX while none has: where a stream read one range after
    // another would have stopped.
    int64_t end_offset;
    descriptor_budget *budget;
};

// Null when it cannot be allocated.
shared_input *new_shared_input(int fd, descriptor_budget &budget);
shared_input *hold_input(shared_input *input);
void release_input(shared_input *input);

enum job_kind {
    JOB_OPERAND, // open an operand and scan it whole or by its sections
    JOB_AT_TURN, // plan an opened operand at its turn and scan it by the plan
    JOB_RANGES,  // scan ranges of an opened operand, one after another
    JOB_PART,    // scan one part of a range
    JOB_MESSAGE, // report an operand that cannot be opened or read as ELF
};

struct scan_job {
    job_kind kind;
    const char *path;
    bool wait_for_turn;  // JOB_OPERAND: not a regular file with content
    shared_input *input; // JOB_AT_TURN, JOB_RANGES, JOB_PART: held by the job
    int range_count;
    byte_range ranges[max_job_ranges]; // JOB_RANGES; JOB_PART has one
    range_part part;
    int error; // JOB_MESSAGE: why the operand could not be opened, or 0
    sink_slot *slot;
    descriptor_budget *budget; // JOB_OPERAND: for an open ahead of its turn
};

// Runs a job on the calling thread with its task and output, into the
// job's slot, and lets go of its input.
void run_job(scan_task &task, output_buffer &out, ordered_sink &sink, const scan_job &job);

#endif
