// SPDX-License-Identifier: BSD-2-Clause
// The per-unit reference implementation of the unit reader and the range
// scanner, kept for the tests to hold the block scanner to.
#ifndef GLEAN_PLAIN_SCAN_H
#define GLEAN_PLAIN_SCAN_H

#include <cstddef>
#include <cstdint>

#include "cli.h"
#include "elf_ranges.h"
#include "job.h"
#include "operand.h"
#include "output.h"
#include "run.h"
#include "scan.h"
#include "settings.h"
#include "test_hooks.h"
#include "units.h"
#include "write.h"

// What read_unit returns at end of input (and also for any unit whose low
// byte is 0xFF: the two are told apart by the stream's end-of-file state).
constexpr int64_t UNIT_END = -1;

// One unit from the standard input stream, or UNIT_END.
int64_t read_unit();
// Whether the UNIT_END just returned means the input is over.
bool input_ended();
int plain_scan_range(const char *name, int64_t start, int64_t length);

// The program's scanner over standard input, straight to standard output,
// reading blocks of scan_block_size bytes.
extern size_t scan_block_size;
int block_scan_range(const char *name, int64_t start, int64_t length);
// The program's one-thread scan of an operand, opened on standard input.
int scan_operand_path(const char *path);

#endif
