// SPDX-License-Identifier: BSD-2-Clause
// Operands: what an opened operand is, decided once, and the scan of one by
// that answer, by its loaded ELF sections or whole.
#ifndef GLEAN_OPERAND_H
#define GLEAN_OPERAND_H

#include <cstddef>
#include <cstdint>

#include "elf_ranges.h"
#include "tuning.h"

struct descriptor_budget;
struct output_buffer;
struct scan_task;
struct scan_input;

enum operand_kind {
    OPERAND_WHOLE,      // scanned whole: -a is on, or it is not an ELF object
    OPERAND_UNREADABLE, // an ELF object whose file header cannot be read
    OPERAND_SECTIONS,   // an ELF object, scanned by its loaded sections
};

// What an operand is, as the one-thread scan and the dispatcher both walk
// it. For OPERAND_SECTIONS the walk over the sections is open, to be taken
// with next_loaded_section(plan.sections, ...) and closed by end_plan.
struct operand_plan {
    operand_kind kind;
    elf_sections sections;
};

// Reads the operand through `fd` with libelf, once, unless -a is on.
operand_plan plan_operand(int fd);
// An object whose sections libelf holds too many of to keep ahead of its
// turn: some 300 bytes each.
bool plan_is_large(const operand_plan &plan);
void end_plan(operand_plan &plan);
// "PATH: ELF file could not be processed", after the output before it.
void report_unreadable(output_buffer &out, const char *path);

// Takes the turn, then plans the opened operand and scans it by that plan.
// Any failed range fails the operand, and the others are still scanned.
int scan_operand_at_turn(scan_task &task, const scan_input &input, const char *path);
// Opens the operand on the process's standard input stream, which also
// closes the previous operand, and scans it: with positioned reads when it
// is a regular file with content, as a stream otherwise.
int scan_operand_on_stdin(scan_task &task, const char *path);
// Opens the operand on a descriptor of its own and scans it, with
// positioned reads when it is a regular file with content. Anything else is
// opened only at its turn (after `wait_for_turn`, or once it turns out not
// to be such a file), and read as a stream. Ahead of its turn it is opened
// only on a descriptor of `budget`.
int scan_operand_on_own_fd(scan_task &task, const char *path, bool wait_for_turn,
                           descriptor_budget &budget);

#endif
