// SPDX-License-Identifier: BSD-2-Clause
// Operands: opening one for its scan, and what an opened operand is (its
// plan), decided once by plan_operand: scanned whole, by its loaded ELF
// sections, or an ELF object whose header cannot be read.
#ifndef GLEAN_OPERAND_H
#define GLEAN_OPERAND_H

#include <cstddef>
#include <cstdint>

#include "elf_ranges.h"
#include "tuning.h"

struct descriptor_budget;

// An operand opened for its scan.
struct opened_operand {
    int fd;
    // A regular file or a block device with content, read with pread(2);
    // else a stream.
    bool positioned;
    bool device;               // a block device read with pread(2)
    bool holes;                // its holes are looked for (may_have_holes)
    int64_t size;              // what positioned reads reach, or as fstat(2) reports it
    descriptor_budget *budget; // that holds the descriptor, opened ahead of its turn; or null
};

enum open_outcome {
    OPENED,
    OPEN_FAILED,  // errno tells why
    OPEN_AT_TURN, // not ahead of its turn: no descriptor is left for it
};

// Opens the operand for reading. With a budget, ahead of its turn: only on
// a descriptor of the budget, and without blocking, since the operand may
// have become a FIFO since it was looked at and the open must not wait for
// a writer; with no descriptor left in the budget, or none left to the
// process, it is left to its turn. Without one, at its turn, as the
// one-thread path opens it.
open_outcome open_operand(const char *path, descriptor_budget *budget, opened_operand &op);
// Whether `fd` is read with positioned reads, and its size: false when
// fstat(2) fails.
bool measure_operand(int fd, opened_operand &op);
// An operand opened ahead of its turn that turns out to be no regular file
// with content is read as a stream at its turn, with reads that wait.
void read_blocking(const opened_operand &op);
void close_operand(opened_operand &op);

enum operand_kind {
    OPERAND_WHOLE,      // scanned whole: -a is on, or it is not an ELF object
    OPERAND_UNREADABLE, // an ELF object whose file header cannot be read
    OPERAND_SECTIONS,   // an ELF object, scanned by its loaded sections
};

// What an operand is. For OPERAND_SECTIONS the walk over the sections is
// open, to be taken with next_loaded_section(plan.sections, ...) and
// closed by end_plan.
struct operand_plan {
    operand_kind kind;
    elf_sections sections;
};

// Reads the opened operand with libelf, once, unless -a is on.
operand_plan plan_operand(const opened_operand &op);
// Whether the plan may be held ahead of the operand's turn. An object with
// more than large_object_sections sections holds too much of libelf's
// memory, and libelf may have failed to read a header for want of memory
// that the threads hold: either is planned again at its turn.
bool plan_fits_ahead(const operand_plan &plan);
void end_plan(operand_plan &plan);

#endif
