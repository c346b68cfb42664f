// SPDX-License-Identifier: BSD-2-Clause
// Operands: opening one and scanning it, by its loaded ELF sections or
// whole.
#ifndef GLEAN_OPERAND_H
#define GLEAN_OPERAND_H

#include <cstddef>
#include <cstdint>

struct scan_task;
struct scan_input;

// Objects with more sections than this are scanned only at their turn.
constexpr size_t large_object_sections = 2048;

// Scans an operand from offset 0 over its size as fstat reports it.
int scan_whole_file(scan_task &task, const scan_input &input, const char *name);
// Scans an opened operand: by its loaded sections when it is an ELF object
// and -a is off, otherwise whole. Any failed range fails the operand, and
// the others are still scanned.
int scan_opened_operand(scan_task &task, const scan_input &input, const char *path);
// Opens the operand on the process's standard input stream, which also
// closes the previous operand, and scans it.
int scan_operand(scan_task &task, const char *path, int64_t fails_at);
// Opens the operand on a descriptor of its own and scans it, with
// positioned reads when it is a regular file with content. Anything else is
// opened only at its turn (after `wait_for_turn`, or once it turns out not
// to be such a file), and read as a stream.
int scan_operand_file(scan_task &task, const char *path, bool wait_for_turn, int64_t fails_at);

#endif
